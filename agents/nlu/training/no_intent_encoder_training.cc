// The build without a sentence encoder has nothing to fine-tune.
#include "intent_encoder_training.h"

namespace velmora {
namespace nlu {

bool TrainIntentEncoder(const std::string &encoder, const std::string &, const std::vector<IntentText> &,
                        const IntentEncoderSettings &, std::string *, std::string *error, const IntentEncoderEpoch &) {
  *error = "this build has no sentence encoder for " + encoder + " (configure with -DVELMORA_NLU_ENCODER=" + encoder + ")";
  return false;
}

}  // namespace nlu
}  // namespace velmora
