// The build without a sentence encoder: no neural runtime in the process.
#include "intent_encoder.h"
#include "sentence_vectors.h"

namespace velmora {
namespace nlu {

bool SentenceVectorsBuiltIn() { return false; }

void SetUpSentenceVectors(const char *) {}

std::shared_ptr<const SentenceVectors> LoadSentenceVectors(const std::string &model, const std::string &,
                                                           std::string *error) {
  *error = "this build has no sentence encoder for " + model + " (configure with -DVELMORA_NLU_ENCODER=" + model + ")";
  return nullptr;
}

std::unique_ptr<const IntentEncoder> LoadIntentEncoder(std::string, const std::string &name, std::string *error) {
  *error = name + ": this build has no sentence encoder (configure with -DVELMORA_NLU_ENCODER=<hub repo>)";
  return nullptr;
}

}  // namespace nlu
}  // namespace velmora
