// Training the three models of a locale from examples, with fixed settings
// and seeds: the fastText intent classifier and dictation detector (one
// thread, so that the same examples give the same model) and the slot
// tagger.
#ifndef VELMORA_AGENTS_NLU_TRAINING_MODEL_TRAINING_H
#define VELMORA_AGENTS_NLU_TRAINING_MODEL_TRAINING_H

#include <string>
#include <vector>

#include "annotated_text.h"

namespace velmora {
namespace nlu {

struct TrainingOptions {
  bool quantize = true;  // the shipped model; cross-validation may skip it
};

// Writes <out_prefix>.intents.ftz, <out_prefix>.slots and
// <out_prefix>.dictation.bin (and scratch text files, removed afterwards).
// requests: unlabelled commands (normalised texts), for the detector only.
// False with *error.
bool TrainModels(const std::vector<Example> &examples, const std::vector<std::string> &requests,
                 const std::string &out_prefix, const TrainingOptions &options, std::string *error);

}  // namespace nlu
}  // namespace velmora

#endif
