// The dictation detector: a fastText supervised model of two classes,
// "command" and "not_a_command" (dictated text), over the normalised words of
// an utterance, read from the bytes of its model file. It only tells whether
// a text is dictated; the intent classifier (linear_classifier.h) picks the
// intent. Labels in the file are "__label__<class>".
#ifndef VELMORA_AGENTS_NLU_DICTATION_DETECTOR_H
#define VELMORA_AGENTS_NLU_DICTATION_DETECTOR_H

#include <memory>
#include <string>
#include <vector>

namespace fasttext {
class FastText;
}

namespace velmora {
namespace nlu {

constexpr char kFastTextLabelPrefix[] = "__label__";

class DictationDetector {
 public:
  struct Guess {
    std::string label;  // a class, without the prefix
    double probability = 0.0;
  };

  ~DictationDetector();
  DictationDetector(const DictationDetector &) = delete;
  DictationDetector &operator=(const DictationDetector &) = delete;

  // Null with *error when the bytes are not a supervised fastText model with
  // our label prefix.
  static std::unique_ptr<DictationDetector> Load(const std::string &model_bytes, std::string *error);

  // The k most probable classes of a normalised text, most probable first;
  // empty when the text has no word at all.
  std::vector<Guess> Predict(const std::string &normalized, int k) const;
  std::vector<std::string> labels() const;

 private:
  explicit DictationDetector(std::unique_ptr<fasttext::FastText> model);
  std::unique_ptr<fasttext::FastText> model_;
};

}  // namespace nlu
}  // namespace velmora

#endif
