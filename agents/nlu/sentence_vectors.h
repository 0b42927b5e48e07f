// What the trained models see of a pretrained sentence encoder: the
// unit-length sentence vector of a text. The encoder itself (libtorch and
// the transformer, sentence_encoder.h) is built into the agent only with
// -DVELMORA_NLU_ENCODER; without it the agent neither links nor loads the
// neural runtime, and a model file that names an encoder is refused.
#ifndef VELMORA_AGENTS_NLU_SENTENCE_VECTORS_H
#define VELMORA_AGENTS_NLU_SENTENCE_VECTORS_H

#include <memory>
#include <string>
#include <vector>

namespace velmora {
namespace nlu {

class SentenceVectors {
 public:
  virtual ~SentenceVectors() = default;

  // The unit-length sentence vectors of texts (one a text, dimension()
  // floats each), batch_size texts at a time.
  virtual std::vector<std::vector<float>> Encode(const std::vector<std::string> &texts,
                                                 size_t batch_size = 32) const = 0;
  std::vector<float> Encode(const std::string &text) const {
    return std::move(Encode(std::vector<std::string>{text}, 1).front());
  }
  virtual size_t dimension() const = 0;
  // The hub repo (or folder) it was loaded from, and the snapshot folder's
  // name (the hub's commit id): which model made a trained file.
  virtual const std::string &name() const = 0;
  virtual const std::string &snapshot() const = 0;
};

// True when this build has the encoder (-DVELMORA_NLU_ENCODER).
bool SentenceVectorsBuiltIn();

// Sets up the neural runtime for this process (thread pools; see
// torch_runtime.h) when the encoder is built in; logs under tag.
void SetUpSentenceVectors(const char *tag);

// The encoder of model (a hub repo looked up in the local cache at revision,
// a branch or a snapshot id, or a snapshot folder), one for the process per
// model and revision while anyone holds it. Null with *error when it is not
// found, is not a model of this kind, or the build has no encoder.
std::shared_ptr<const SentenceVectors> LoadSentenceVectors(const std::string &model, const std::string &revision,
                                                           std::string *error);

}  // namespace nlu
}  // namespace velmora

#endif
