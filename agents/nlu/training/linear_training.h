// Training the linear intent classifier with liblinear: L2-regularised
// logistic regression, one class against the rest, solved by its trust
// region Newton method (no random steps: the same examples give the same
// model).
#ifndef VELMORA_AGENTS_NLU_TRAINING_LINEAR_TRAINING_H
#define VELMORA_AGENTS_NLU_TRAINING_LINEAR_TRAINING_H

#include <memory>
#include <string>
#include <vector>

#include "linear_classifier.h"

namespace velmora {
namespace nlu {

struct LabelledText {
  std::string label;
  std::vector<std::string> words;  // normalised
  const std::vector<float> *embedding = nullptr;  // the text's sentence vector, when the classifier has one
};

// The sentence encoder's part of a classifier: its name, and the weight its
// vector gets beside the unit-length word and character groups.
struct EmbeddingFeatures {
  LinearClassifier::Encoder encoder;  // dimension 0: none
  double scale = 1.0;
};

// cost: liblinear's C, the weight of the training errors against the
// regularisation. Null with *error when liblinear refuses the problem.
// With embedding.encoder.dimension > 0 every example needs its vector.
std::unique_ptr<LinearClassifier> TrainLinearClassifier(const std::vector<LabelledText> &examples, double cost,
                                                        std::string *error, const EmbeddingFeatures &embedding = {});

}  // namespace nlu
}  // namespace velmora

#endif
