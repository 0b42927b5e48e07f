/*
 * Wraps a fastText model held in memory. Load checks the header, the model type and the label
 * prefix before an object can exist, so the other methods work on a loaded supervised model.
 * Predict and intents remove the label prefix, so callers see bare intent names.
 */
#include "intent_classifier.h"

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

IntentClassifier::IntentClassifier(std::unique_ptr<fasttext::FastText> model) : model_(std::move(model)) {}
// Defined here because the header only forward-declares FastText, and unique_ptr needs the
// complete type to delete it.
IntentClassifier::~IntentClassifier() = default;

std::unique_ptr<IntentClassifier> IntentClassifier::Load(const std::string &model_bytes, std::string *error) {
  // The file starts with fastText's magic number and format version, which
  // loadModel(std::istream &) expects to have been read already.
  int32_t header[2];
  // Guards the memcpy below against input shorter than the two header integers.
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
  // The prefix must match because intents() cuts it off by length, without looking.
  if (args.model != fasttext::model_name::sup || args.label != kIntentLabelPrefix ||
      model->getDictionary()->nlabels() < 1) {
    *error = "not a supervised fastText model with intent labels";
    return nullptr;
  }
  // The constructor is private, which std::make_unique cannot reach.
  return std::unique_ptr<IntentClassifier>(new IntentClassifier(std::move(model)));
}

std::vector<IntentClassifier::Guess> IntentClassifier::Predict(const std::string &normalized, int k) const {
  std::vector<Guess> guesses;
  std::vector<std::pair<fasttext::real, std::string>> predictions;
  std::istringstream in(normalized + "\n");
  try {
    // With a threshold of 0, k alone limits the number of guesses.
    model_->predictLine(in, predictions, k, 0.0f);
  } catch (const std::exception &) {
    // A failed prediction looks the same to the caller as a text without guesses.
    return guesses;
  }
  // sizeof counts the terminating NUL, so 10 - 1 gives the 9 characters of the prefix, and
  // "__label__play" becomes "play".
  const size_t prefix = sizeof kIntentLabelPrefix - 1;
  for (auto &[probability, label] : predictions)
    guesses.push_back({label.substr(label.compare(0, prefix, kIntentLabelPrefix) == 0 ? prefix : 0), probability});
  return guesses;
}

bool IntentClassifier::KnowsAnyWord(const std::vector<std::string> &words) const {
  auto dict = model_->getDictionary();
  for (const std::string &w : words)
    if (dict->getId(w) >= 0) return true;
  return false;
}

std::vector<std::string> IntentClassifier::intents() const {
  std::vector<std::string> out;
  auto dict = model_->getDictionary();
  const size_t prefix = sizeof kIntentLabelPrefix - 1;
  for (int32_t i = 0; i < dict->nlabels(); ++i) out.push_back(dict->getLabel(i).substr(prefix));
  return out;
}

}  // namespace nlu
}  // namespace velmora
