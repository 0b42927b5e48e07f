// The intent classifier of a trained locale: it picks the intent of a
// request, or "not a command", with one logistic regression per intent (one
// against the rest) over TF-IDF features of the normalised words: the words
// and word pairs, and the character n-grams of 2 to 5 of each word with its
// boundaries, each group scaled to unit length. An intent's probability is
// its regression's, divided by the sum over all intents. A classifier may
// also weigh a sentence vector of a pretrained encoder (named in the file),
// each of its dimensions one more feature.
//
// The model file: the line "velmora-linear-classifier 1", then lines
// "classes N" and "features M"; N class names a line; M lines
// "<idf> <feature>" (a feature is "w <word or word pair>" or "c <n-gram>");
// optionally the lines "encoder <repo> <snapshot>" and "embedding D" (then
// M counts D features more, the sentence vector's, after the named ones);
// then, binary, N little-endian float32 biases, M little-endian float32
// weight steps, one a feature, and M x N signed bytes (feature-major): a
// weight is its byte times its feature's step.
#ifndef VELMORA_AGENTS_NLU_LINEAR_CLASSIFIER_H
#define VELMORA_AGENTS_NLU_LINEAR_CLASSIFIER_H

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora {
namespace nlu {

// The sentence encoder a classifier was trained with.
struct ClassifierEncoder {
  std::string repo, snapshot;
  size_t dimension = 0;  // 0: no sentence vector
};

class LinearClassifier {
 public:
  struct Guess {
    std::string intent;
    double probability = 0.0;
  };
  using SparseVector = std::vector<std::pair<int, float>>;  // (feature, value), features ascending

  // The features of the training texts (each a list of normalised words):
  // every word and word pair, and every character n-gram seen in at least two
  // texts.
  class Features {
   public:
    static Features Collect(const std::vector<std::vector<std::string>> &texts);
    SparseVector Of(const std::vector<std::string> &words) const;
    size_t size() const { return idf_.size(); }

   private:
    friend class LinearClassifier;
    void Add(std::string name, float idf);
    std::vector<float> idf_;
    std::unordered_map<std::string, int> index_;
  };

  using Encoder = ClassifierEncoder;

  // weights: (features.size() + encoder.dimension) x classes.size(),
  // feature-major, the sentence vector's rows last.
  LinearClassifier(std::vector<std::string> classes, Features features, std::vector<float> biases,
                   const std::vector<float> &weights, Encoder encoder = Encoder());

  // Null with *error when the bytes are not a model in the form above.
  static std::unique_ptr<LinearClassifier> Load(const std::string &model_bytes, std::string *error);
  std::string Serialize() const;

  // The k most probable intents of the words of a normalised text, most
  // probable first; empty when there is no word at all. embedding: the
  // text's sentence vector, encoder().dimension floats (ignored when the
  // classifier has none; its part counts as zero when it has the wrong size).
  std::vector<Guess> Predict(const std::vector<std::string> &words, int k,
                             const std::vector<float> &embedding = {}) const;
  const Encoder &encoder() const { return encoder_; }
  // True when one of the words was seen in training.
  bool KnowsAnyWord(const std::vector<std::string> &words) const;
  const std::vector<std::string> &intents() const { return classes_; }

 private:
  LinearClassifier() = default;
  std::vector<std::string> classes_;
  Features features_;
  Encoder encoder_;
  std::vector<float> biases_;
  std::vector<float> row_scales_;
  std::vector<int8_t> weights_;
};

}  // namespace nlu
}  // namespace velmora

#endif
