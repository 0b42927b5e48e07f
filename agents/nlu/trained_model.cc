#include "trained_model.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "annotated_text.h"
#include "text_normalizer.h"

namespace velmora {
namespace nlu {

namespace {
constexpr double kNeverLogProbability = -30.0;

// Hangul letters written on their own, not in a syllable: the compatibility
// jamo of chat ("ㅋㅋㅋ", "ㅠㅠ") and the conjoining ones.
bool IsLoneHangulLetter(char32_t c) { return (c >= 0x3131 && c <= 0x318E) || (c >= 0x1100 && c <= 0x11FF); }
bool IsHangulSyllable(char32_t c) { return c >= 0xAC00 && c <= 0xD7A3; }

// Letters on their own ("x", "a b", "ㅋㅋㅋ") are too little text for a
// request: no request of the corpora is made of them alone, and the
// encoder's softmax, which has no class for text that means nothing, would
// still give them an intent as confidently as a short command. A Hangul
// syllable is a word's worth of text ("불 꺼" is a request), but one
// syllable alone ("아", "음") is too little as well.
bool LettersAlone(const std::vector<std::string> &words) {
  if (words.size() == 1) {
    const std::u32string cs = DecodeUtf8(words[0]);
    if (cs.size() == 1 && IsHangulSyllable(cs[0])) return true;
  }
  return std::all_of(words.begin(), words.end(), [](const std::string &w) {
    const std::u32string cs = DecodeUtf8(w);
    return (cs.size() < 2 && (cs.empty() || !IsHangulSyllable(cs[0]))) ||
           std::all_of(cs.begin(), cs.end(), IsLoneHangulLetter);
  });
}
}  // namespace

TrainedModel::TrainedModel(std::string locale, std::unique_ptr<LinearClassifier> classifier,
                           std::unique_ptr<SlotTagger> tagger, std::unique_ptr<DictationDetector> detector,
                           double dictation_threshold, std::shared_ptr<const SentenceVectors> encoder,
                           std::unique_ptr<const IntentEncoder> intent_encoder)
    : locale_(std::move(locale)),
      classifier_(std::move(classifier)),
      tagger_(std::move(tagger)),
      detector_(std::move(detector)),
      dictation_threshold_(dictation_threshold),
      encoder_(std::move(encoder)),
      intent_encoder_(std::move(intent_encoder)) {
  if (!intent_encoder_ || intent_encoder_->tags().empty()) return;
  const std::vector<std::string> &head_tags = intent_encoder_->tags();
  for (const std::string &tag : tagger_->tags())
    tag_head_index_.push_back(
        static_cast<size_t>(std::find(head_tags.begin(), head_tags.end(), tag) - head_tags.begin()));
}

std::optional<Match> TrainedModel::Best(const std::string &utterance, size_t max_words) const {
  // The models are trained on Latin-script text: another script is no
  // command of theirs, whatever its character n-grams happen to hit.
  if (!IsLatinScript(utterance)) return std::nullopt;
  std::string text = Normalize(utterance);
  std::vector<std::string> words = SplitSpaces(text);
  if (words.empty() || words.size() > max_words) return std::nullopt;
  if (!classifier_->KnowsAnyWord(words)) return std::nullopt;
  if (LettersAlone(words)) return std::nullopt;
  // The encoder reads the same normalised words: case, punctuation and
  // spacing as a recogniser writes them change nothing.
  const std::vector<float> embedding =
      encoder_ && classifier_->encoder().dimension > 0 ? encoder_->Encode(text) : std::vector<float>();
  std::vector<LinearClassifier::Guess> guesses;
  IntentEncoder::Reading reading;
  if (intent_encoder_) {
    // The two models' probabilities of each intent, weighed.
    const int every = static_cast<int>(classifier_->intents().size());
    std::vector<LinearClassifier::Guess> linear = classifier_->Predict(words, every, embedding);
    reading = intent_encoder_->Read(text);
    const std::vector<float> &tuned = reading.intents;
    const std::vector<std::string> &classes = intent_encoder_->classes();
    const double w = intent_encoder_->weight();
    for (LinearClassifier::Guess &g : linear) {
      const size_t i = static_cast<size_t>(std::lower_bound(classes.begin(), classes.end(), g.intent) - classes.begin());
      const double p = i < classes.size() && classes[i] == g.intent ? tuned[i] : 0.0;
      g.probability = (1.0 - w) * g.probability + w * p;
    }
    auto best = std::max_element(linear.begin(), linear.end(),
                                 [](const auto &a, const auto &b) { return a.probability < b.probability; });
    if (best != linear.end()) guesses.push_back(*best);
  } else {
    guesses = classifier_->Predict(words, 1, embedding);
  }
  if (guesses.empty() || guesses.front().intent == kNotACommand) return std::nullopt;
  // The tag head's word scores in the tagger's order of tags; a tag the
  // head does not know is as good as never.
  std::vector<std::vector<float>> added;
  const double tag_weight = intent_encoder_ ? intent_encoder_->tag_weight() : 0.0;
  if (!tag_head_index_.empty() && tag_weight > 0.0)
    for (const std::vector<float> &logp : reading.word_tags) {
      std::vector<float> &scores = added.emplace_back(tag_head_index_.size());
      for (size_t t = 0; t < tag_head_index_.size(); ++t)
        scores[t] = static_cast<float>(
            tag_weight * (tag_head_index_[t] < logp.size() ? logp[tag_head_index_[t]] : kNeverLogProbability));
    }
  const std::vector<std::string> tags = tagger_->Tag(words, guesses.front().intent, added.empty() ? nullptr : &added);
  // Asked only of a command: dictated text is the rarer case to catch. A
  // message being sent is dictated text by nature ("text mike i'm on my
  // way"), so the detector judges the words around it.
  const std::string message_tag_end = std::string("-") + kMessageSlot;  // B-message, I-message
  std::string judged;
  for (size_t i = 0; i < words.size(); ++i)
    if (i >= tags.size() || tags[i].size() < 2 || tags[i].compare(1, std::string::npos, message_tag_end) != 0)
      judged += (judged.empty() ? "" : " ") + words[i];
  for (const DictationDetector::Guess &g : detector_->Predict(judged.empty() ? text : judged, 2))
    if (g.label == kNotACommand && g.probability >= dictation_threshold_) return std::nullopt;
  Match match;
  match.intent = guesses.front().intent;
  match.confidence = std::round(std::min(1.0, guesses.front().probability) * 100.0) / 100.0;
  match.locale = locale_;
  // One value per slot type, the first: the answer is a JSON object.
  for (auto &[type, value] : SlotsOf(words, tags)) {
    bool seen = false;
    for (const auto &slot : match.slots) seen = seen || slot.first == type;
    if (!seen) match.slots.emplace_back(type, std::move(value));
  }
  return match;
}

std::optional<Match> TrainedModel::BestOfIntentEncoder(const std::string &utterance, size_t max_words) const {
  if (!intent_encoder_) return std::nullopt;
  const std::string text = Normalize(utterance);
  const std::vector<std::string> words = SplitSpaces(text);
  if (words.empty() || words.size() > max_words || LettersAlone(words)) return std::nullopt;
  const std::vector<float> p = intent_encoder_->Probabilities(text);
  const std::vector<std::string> &classes = intent_encoder_->classes();
  if (p.size() != classes.size()) return std::nullopt;
  const size_t best = static_cast<size_t>(std::max_element(p.begin(), p.end()) - p.begin());
  if (best == p.size() || classes[best] == kNotACommand) return std::nullopt;
  Match match;
  match.intent = classes[best];
  match.confidence = std::round(std::min(1.0f, p[best]) * 100.0) / 100.0;
  match.locale = locale_;
  return match;
}

std::vector<std::string> TrainedModel::intents() const {
  std::vector<std::string> out;
  for (const std::string &intent : classifier_->intents())
    if (intent != kNotACommand) out.push_back(intent);
  return out;
}

}  // namespace nlu
}  // namespace velmora
