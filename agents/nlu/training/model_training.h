// Training the three models of a locale from examples, with fixed settings
// and seeds, so that the same examples give the same models: the linear
// intent classifier, the fastText dictation detector (one thread) and the
// slot tagger.
#ifndef VELMORA_AGENTS_NLU_TRAINING_MODEL_TRAINING_H
#define VELMORA_AGENTS_NLU_TRAINING_MODEL_TRAINING_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "annotated_text.h"
#include "intent_encoder_training.h"
#include "sentence_vectors.h"

namespace velmora {
namespace nlu {

struct TrainingOptions {
  // Unlabelled requests the first classifier gives an intent with at least
  // this probability are trained on in a second round; above 1, none.
  double self_training_confidence = 0.8;
  // The sentence encoder whose vectors the intent classifier weighs beside
  // the words (null: words alone), the weight of its vector, and the vectors
  // computed so far, by text (kept across the folds of a cross-validation).
  std::shared_ptr<const SentenceVectors> encoder;
  double embedding_scale = 1.0;
  std::shared_ptr<std::map<std::string, std::vector<float>>> embeddings =
      std::make_shared<std::map<std::string, std::vector<float>>>();
  // The hub model fine-tuned on the labelled examples beside the classifier
  // (empty: none), its revision and settings, and what to do with the file
  // after each epoch (for measuring it).
  std::string intent_encoder, intent_encoder_revision = "main";
  IntentEncoderSettings intent_encoder_settings;
  IntentEncoderEpoch after_epoch;
};

// Computes the sentence vectors of the examples' and requests' texts that
// options.embeddings lacks (none without an encoder).
void AddEmbeddings(const std::vector<Example> &examples, const std::vector<std::string> &requests,
                   const TrainingOptions &options);

// Writes <out_prefix>.intents, <out_prefix>.slots and
// <out_prefix>.dictation.bin (and scratch text files, removed afterwards),
// and <out_prefix>.encoder with options.intent_encoder, last.
// requests: unlabelled commands (normalised texts), for the detector and the
// classifier's second round.
// False with *error.
bool TrainModels(const std::vector<Example> &examples, const std::vector<std::string> &requests,
                 const std::string &out_prefix, const TrainingOptions &options, std::string *error);

}  // namespace nlu
}  // namespace velmora

#endif
