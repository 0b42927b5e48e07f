// A locale understood by trained models: the intent classifier picks the
// intent (or "not a command"), the dictation detector, which only tells
// commands from dictated text, may overrule it, the slot tagger marks the slots among
// the words, and the intent classifier's probability is the confidence.
#ifndef VELMORA_AGENTS_NLU_TRAINED_MODEL_H
#define VELMORA_AGENTS_NLU_TRAINED_MODEL_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictation_detector.h"
#include "intent_encoder.h"
#include "linear_classifier.h"
#include "match.h"
#include "sentence_vectors.h"
#include "slot_tagger.h"

namespace velmora {
namespace nlu {

// The class the classifier is trained to give to dictated text (messages,
// notes, prose): never reported as an intent.
constexpr char kNotACommand[] = "not_a_command";
// The other class of the dictation detector.
constexpr char kCommand[] = "command";
// The slot that holds a dictated message inside a command.
constexpr char kMessageSlot[] = "message";

class TrainedModel {
 public:
  // detector (not null): the dictation detector; a text it gives at least
  // dictation_threshold of being dictated is not a command.
  // encoder: the one the classifier was trained with (null when it has none).
  // intent_encoder: the fine-tuned encoder whose intent probabilities are
  // weighed with the classifier's (null: the classifier's alone); its
  // classes are the classifier's. Its tag head's log probabilities, if it
  // has one, times its tag weight are added to the tagger's scores.
  TrainedModel(std::string locale, std::unique_ptr<LinearClassifier> classifier, std::unique_ptr<SlotTagger> tagger,
               std::unique_ptr<DictationDetector> detector, double dictation_threshold,
               std::shared_ptr<const SentenceVectors> encoder = nullptr,
               std::unique_ptr<const IntentEncoder> intent_encoder = nullptr);

  // The most probable intent with its slots; nothing when the most probable
  // class is "not a command", the detector takes the text for dictation, the
  // text is not in Latin script, has no word the classifier was trained
  // on, or has no word of more than one character. Utterances longer than
  // max_words are never commands.
  std::optional<Match> Best(const std::string &utterance, size_t max_words) const;
  // The intent encoder's answer alone, for text in a script the word models
  // were not trained on: its most probable intent, with that probability
  // as the confidence, and no slots (the tagger reads the words it was
  // trained on). Nothing without an intent encoder, when "not a command" is
  // the most probable class, for text of no word or more than max_words, or
  // of letters alone (words of one letter, Hangul letters outside a
  // syllable as "ㅋㅋㅋ", or one Hangul syllable alone as "아").
  std::optional<Match> BestOfIntentEncoder(const std::string &utterance, size_t max_words) const;
  std::vector<std::string> intents() const;  // without kNotACommand

 private:
  std::string locale_;
  std::unique_ptr<LinearClassifier> classifier_;
  std::unique_ptr<SlotTagger> tagger_;
  std::unique_ptr<DictationDetector> detector_;
  double dictation_threshold_;
  std::shared_ptr<const SentenceVectors> encoder_;
  std::unique_ptr<const IntentEncoder> intent_encoder_;
  // For each of the tagger's tags, its index among the tag head's (its
  // size when the head has no such tag).
  std::vector<size_t> tag_head_index_;
};

}  // namespace nlu
}  // namespace velmora

#endif
