/*
 * Wraps a supervised fastText classifier loaded from bytes in memory. Load() checks the header,
 * the kind of model and the label prefix before it hands out a detector, so Predict() and labels()
 * can strip kFastTextLabelPrefix from the class names they return. A refused model comes back as
 * null with a message, while an exception during prediction gives an empty list.
 */
#include "dictation_detector.h"

#include <fasttext/fasttext.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <utility>

namespace velmora {
namespace nlu {

namespace {

constexpr int32_t kFastTextMagic = 793712314;
constexpr int32_t kFastTextVersion = 12;

}  // namespace

DictationDetector::DictationDetector(std::unique_ptr<fasttext::FastText> model) : model_(std::move(model)) {}
DictationDetector::~DictationDetector() = default;

std::unique_ptr<DictationDetector> DictationDetector::Load(const std::string &model_bytes, std::string *error) {
  // The file starts with fastText's magic number and format version, which
  // loadModel(std::istream &) expects to have been read already.
  int32_t header[2];
  if (model_bytes.size() < sizeof header) {
    *error = "not a fastText model";
    return nullptr;
  }
  memcpy(header, model_bytes.data(), sizeof header);
  if (header[0] != kFastTextMagic || header[1] != kFastTextVersion) {
    *error = "not a fastText model of format " + std::to_string(kFastTextVersion);
    return nullptr;
  }
  auto model = std::make_unique<fasttext::FastText>();
  try {
    std::istringstream in(model_bytes.substr(sizeof header));
    model->loadModel(in);
  } catch (const std::exception &e) {
    *error = std::string("not a fastText model: ") + e.what();
    return nullptr;
  }
  fasttext::Args args = model->getArgs();
  if (args.model != fasttext::model_name::sup || args.label != kFastTextLabelPrefix ||
      model->getDictionary()->nlabels() < 1) {
    *error = "not a supervised fastText model with class labels";
    return nullptr;
  }
  return std::unique_ptr<DictationDetector>(new DictationDetector(std::move(model)));
}

std::vector<DictationDetector::Guess> DictationDetector::Predict(const std::string &normalized, int k) const {
  std::vector<Guess> guesses;
  std::vector<std::pair<fasttext::real, std::string>> predictions;
  // fastText reads one line, and the newline ends it with the end-of-sentence token that lines
  // also have in training.
  std::istringstream in(normalized + "\n");
  try {
    // The 0.0f threshold drops no class for a low probability, so k is what limits the list.
    model_->predictLine(in, predictions, k, 0.0f);
  } catch (const std::exception &) {
    return guesses;
  }
  // sizeof counts the closing NUL, hence the - 1.
  const size_t prefix = sizeof kFastTextLabelPrefix - 1;
  for (auto &[probability, label] : predictions)
    guesses.push_back({label.substr(label.compare(0, prefix, kFastTextLabelPrefix) == 0 ? prefix : 0), probability});
  return guesses;
}

std::vector<std::string> DictationDetector::labels() const {
  std::vector<std::string> out;
  auto dict = model_->getDictionary();
  const size_t prefix = sizeof kFastTextLabelPrefix - 1;
  // Cuts the prefix without comparing it, unlike Predict(): Load() has refused models with another
  // label prefix.
  for (int32_t i = 0; i < dict->nlabels(); ++i) out.push_back(dict->getLabel(i).substr(prefix));
  return out;
}

}  // namespace nlu
}  // namespace velmora
