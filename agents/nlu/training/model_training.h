// Training the three models of a locale from examples, with fixed settings
// and seeds, so that the same examples give the same models: the linear
// intent classifier, the fastText dictation detector (one thread) and the
// slot tagger.
#ifndef VELMORA_AGENTS_NLU_TRAINING_MODEL_TRAINING_H
#define VELMORA_AGENTS_NLU_TRAINING_MODEL_TRAINING_H

#include <string>
#include <vector>

#include "annotated_text.h"

namespace velmora {
namespace nlu {

struct TrainingOptions {
  // Unlabelled requests the first classifier gives an intent with at least
  // this probability are trained on in a second round; above 1, none.
  double self_training_confidence = 0.8;
};

// Writes <out_prefix>.intents, <out_prefix>.slots and
// <out_prefix>.dictation.bin (and scratch text files, removed afterwards).
// requests: unlabelled commands (normalised texts), for the detector and the
// classifier's second round.
// False with *error.
bool TrainModels(const std::vector<Example> &examples, const std::vector<std::string> &requests,
                 const std::string &out_prefix, const TrainingOptions &options, std::string *error);

}  // namespace nlu
}  // namespace velmora

#endif
