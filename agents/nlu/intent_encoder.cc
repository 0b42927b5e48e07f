// The intent encoder file: safetensors with the fine-tuned top layers
// ("encoder.layer.<i>.<tensor>", for i from "first_layer" to the last), the
// head ("head.weight": classes x hidden, "head.bias") and the metadata
// "format" ("velmora-intent-encoder 1"), "encoder" and "snapshot" (the hub
// model under it), "first_layer", "classes" (one a line) and "weight".
#include "intent_encoder.h"

#include <cstdlib>
#include <sstream>

#include "safetensors.h"
#include "sentence_encoder.h"
#include "transformer.h"

namespace velmora {
namespace nlu {

namespace {

class FineTunedEncoder : public IntentEncoder {
 public:
  FineTunedEncoder(std::shared_ptr<const SentenceEncoder> base, size_t first_layer,
                   std::vector<TransformerLayer> tuned, torch::Tensor head_w, torch::Tensor head_b,
                   std::vector<std::string> classes, double weight)
      : base_(std::move(base)),
        first_layer_(first_layer),
        tuned_(std::move(tuned)),
        head_w_(std::move(head_w)),
        head_b_(std::move(head_b)),
        classes_(std::move(classes)),
        weight_(weight) {}

  const std::vector<std::string> &classes() const override { return classes_; }
  double weight() const override { return weight_; }

  std::vector<float> Probabilities(const std::string &text) const override {
    torch::InferenceMode guard;
    torch::Tensor ids, mask;
    PadBatch({base_->tokenizer().Encode(text, SentenceEncoder::kMaxTokens)}, &ids, &mask);
    const Transformer &model = base_->transformer();
    const torch::Tensor bias = Transformer::AttentionBias(mask);
    torch::Tensor x = model.Run(model.Embed(ids), bias, 0, first_layer_);
    for (const TransformerLayer &layer : tuned_) x = model.Step(layer, x, bias);
    torch::Tensor p = torch::softmax(torch::linear(MeanPool(x, mask), head_w_, head_b_), -1)[0].contiguous();
    return std::vector<float>(p.data_ptr<float>(), p.data_ptr<float>() + p.numel());
  }

 private:
  std::shared_ptr<const SentenceEncoder> base_;
  size_t first_layer_;
  std::vector<TransformerLayer> tuned_;
  torch::Tensor head_w_, head_b_;
  std::vector<std::string> classes_;
  double weight_;
};

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace

std::unique_ptr<const IntentEncoder> LoadIntentEncoder(std::string bytes, const std::string &name,
                                                       std::string *error) {
  std::string why;
  std::shared_ptr<neural::SafetensorsFile> file = neural::SafetensorsFile::FromBytes(std::move(bytes), name, &why);
  if (!file) {
    *error = why;
    return nullptr;
  }
  auto fail = [error, &name](const std::string &what) {
    *error = name + ": " + what;
    return nullptr;
  };
  const auto &meta = file->metadata();
  auto value = [&meta](const char *key) {
    auto it = meta.find(key);
    return it == meta.end() ? std::string() : it->second;
  };
  if (value("format") != kIntentEncoderFormat) return fail("not an intent encoder file");
  const std::vector<std::string> classes = Lines(value("classes"));
  const std::string first_text = value("first_layer"), weight_text = value("weight");
  char *end = nullptr;
  const long first_layer = strtol(first_text.c_str(), &end, 10);
  if (first_text.empty() || *end != '\0' || first_layer < 0) return fail("no valid \"first_layer\"");
  const double weight = strtod(weight_text.c_str(), &end);
  if (weight_text.empty() || *end != '\0' || !(weight >= 0.0 && weight <= 1.0))
    return fail("no \"weight\" in [0, 1]");
  if (classes.size() < 2) return fail("fewer than two classes");
  std::shared_ptr<const SentenceEncoder> base = SentenceEncoder::Shared(value("encoder"), &why, value("snapshot"));
  if (!base) return fail("the sentence encoder " + value("encoder") + " " + value("snapshot") + ": " + why);
  const Transformer &model = base->transformer();
  if (static_cast<size_t>(first_layer) >= model.layers.size())
    return fail("\"first_layer\" " + first_text + " is past the encoder's " + std::to_string(model.layers.size()) +
                " layers");
  std::vector<TransformerLayer> tuned;
  torch::Tensor head_w, head_b;
  try {
    for (size_t i = static_cast<size_t>(first_layer); i < model.layers.size(); ++i) {
      TransformerLayer layer = model.layers[i];
      const std::string prefix = "encoder.layer." + std::to_string(i) + ".";
      for (auto &[tensor_name, tensor] : layer.Named()) *tensor = file->Get(prefix + tensor_name, tensor->sizes().vec());
      tuned.push_back(std::move(layer));
    }
    const int64_t count = static_cast<int64_t>(classes.size());
    head_w = file->Get("head.weight", {count, model.hidden});
    head_b = file->Get("head.bias", {count});
  } catch (const std::exception &e) {
    return fail(e.what());
  }
  return std::make_unique<FineTunedEncoder>(std::move(base), static_cast<size_t>(first_layer), std::move(tuned),
                                            std::move(head_w), std::move(head_b), classes, weight);
}

}  // namespace nlu
}  // namespace velmora
