// The intent classifier: a fastText supervised model over the normalised
// words of an utterance (word and character n-grams), read from the bytes of
// its model file. Labels are "__label__<intent>".
#ifndef VELMORA_AGENTS_NLU_INTENT_CLASSIFIER_H
#define VELMORA_AGENTS_NLU_INTENT_CLASSIFIER_H

#include <memory>
#include <string>
#include <vector>

namespace fasttext {
class FastText;
}

namespace velmora {
namespace nlu {

constexpr char kIntentLabelPrefix[] = "__label__";

class IntentClassifier {
 public:
  struct Guess {
    std::string intent;
    double probability = 0.0;
  };

  ~IntentClassifier();
  IntentClassifier(const IntentClassifier &) = delete;
  IntentClassifier &operator=(const IntentClassifier &) = delete;

  // Null with *error when the bytes are not a supervised fastText model with
  // our label prefix.
  static std::unique_ptr<IntentClassifier> Load(const std::string &model_bytes, std::string *error);

  // The k most probable intents of a normalised text, most probable first;
  // empty when the text has no word at all.
  std::vector<Guess> Predict(const std::string &normalized, int k) const;
  // True when one of the words was seen in training.
  bool KnowsAnyWord(const std::vector<std::string> &words) const;
  std::vector<std::string> intents() const;

 private:
  explicit IntentClassifier(std::unique_ptr<fasttext::FastText> model);
  std::unique_ptr<fasttext::FastText> model_;
};

}  // namespace nlu
}  // namespace velmora

#endif
