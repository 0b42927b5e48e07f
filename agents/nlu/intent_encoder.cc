// The intent encoder file: safetensors with the fine-tuned top layers
// ("encoder.layer.<i>.<tensor>", for i from "first_layer" to "layers" - 1;
// the hub model's layers from "layers" on are not run; without "layers",
// all of them are the model's), the
// head ("head.weight": classes x hidden, "head.bias") and the metadata
// "format" ("velmora-intent-encoder 1"), "encoder" and "snapshot" (the hub
// model under it), "first_layer", "classes" (one a line) and "weight". A
// file with a tag head also has "tag_head.weight" (tags x hidden),
// "tag_head.bias" and the metadata "tags" (one a line) and "tag_weight".
#include "intent_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "safetensors.h"
#include "sentence_encoder.h"
#include "transformer.h"

namespace velmora {
namespace nlu {

namespace {

// The tag head's answer needs no more than the layers' output.
struct TagHead {
  // Undefined tensors unless the file has tags, so nothing may use them before checking that tags
  // is non-empty.
  torch::Tensor w, b;
  std::vector<std::string> tags;
  double weight = 0.0;
};

// Layers 0 to first_layer_ - 1 run from the shared hub model, then tuned_ replaces the ones above.
// Both heads read the same final output, so one pass serves intents and tags.
class FineTunedEncoder : public IntentEncoder {
 public:
  FineTunedEncoder(std::shared_ptr<const SentenceEncoder> base, size_t first_layer,
                   std::vector<TransformerLayer> tuned, torch::Tensor head_w, torch::Tensor head_b,
                   std::vector<std::string> classes, double weight, TagHead tag_head)
      : base_(std::move(base)),
        first_layer_(first_layer),
        tuned_(std::move(tuned)),
        head_w_(std::move(head_w)),
        head_b_(std::move(head_b)),
        classes_(std::move(classes)),
        weight_(weight),
        tag_head_(std::move(tag_head)) {}

  const std::vector<std::string> &classes() const override { return classes_; }
  double weight() const override { return weight_; }
  const std::vector<std::string> &tags() const override { return tag_head_.tags; }
  double tag_weight() const override { return tag_head_.weight; }

  // Const and without scratch members: all working tensors are local to the call.
  Reading Read(const std::string &text) const override {
    // No gradients are recorded, since the weights are only read here.
    torch::InferenceMode guard;
    std::vector<size_t> starts;
    torch::Tensor ids, mask;
    // A batch of one, which is why the results below are taken at index 0. Encode also fills
    // starts with the position of each word's first piece.
    PadBatch({base_->tokenizer().Encode(text, SentenceEncoder::kMaxTokens, &starts)}, &ids, &mask);
    const Transformer &model = base_->transformer();
    const torch::Tensor bias = Transformer::AttentionBias(mask);
    torch::Tensor x = model.Run(model.Embed(ids), bias, 0, first_layer_);
    // tuned_[k] stands for layer first_layer_ + k, so the vector's order is the order of
    // execution.
    for (const TransformerLayer &layer : tuned_) x = model.Step(layer, x, bias);
    Reading out;
    // contiguous() matters because the next line reads the probabilities as one flat run of
    // floats.
    torch::Tensor p = torch::softmax(torch::linear(MeanPool(x, mask), head_w_, head_b_), -1)[0].contiguous();
    out.intents.assign(p.data_ptr<float>(), p.data_ptr<float>() + p.numel());
    // Without tags the head's tensors are undefined, and without starts there is no row to select;
    // word_tags then stays empty.
    if (!tag_head_.tags.empty() && !starts.empty()) {
      // index_select wants integer tensor indices, hence the copy from size_t to int64_t.
      std::vector<int64_t> at(starts.begin(), starts.end());
      torch::Tensor words = x[0].index_select(0, torch::tensor(at, torch::kLong));
      torch::Tensor logp = torch::log_softmax(torch::linear(words, tag_head_.w, tag_head_.b), -1).contiguous();
      const float *row = logp.data_ptr<float>();
      const size_t count = tag_head_.tags.size();
      // Rows lie one after another: with 5 tags, word 2 begins at float 10. This relies on the
      // contiguous() above and on tags and head rows having equal counts.
      for (size_t i = 0; i < at.size(); ++i, row += count) out.word_tags.emplace_back(row, row + count);
    }
    return out;
  }

 private:
  // Shared ownership keeps the hub model's lower layers alive as long as this encoder.
  std::shared_ptr<const SentenceEncoder> base_;
  size_t first_layer_;
  std::vector<TransformerLayer> tuned_;
  torch::Tensor head_w_, head_b_;
  std::vector<std::string> classes_;
  double weight_;
  TagHead tag_head_;
};

// Order is kept because a line's position is its row in the head. Empty lines are dropped, so a
// final newline adds no class.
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
  // Prefixes the file's name and yields a null pointer, so each check can report and return in one
  // statement.
  auto fail = [error, &name](const std::string &what) {
    *error = name + ": " + what;
    return nullptr;
  };
  const auto &meta = file->metadata();
  // A missing key and an empty value look the same to the checks below.
  auto value = [&meta](const char *key) {
    auto it = meta.find(key);
    return it == meta.end() ? std::string() : it->second;
  };
  if (value("format") != kIntentEncoderFormat) return fail("not an intent encoder file");
  const std::vector<std::string> classes = Lines(value("classes"));
  const std::string first_text = value("first_layer"), weight_text = value("weight");
  char *end = nullptr;
  const long first_layer = strtol(first_text.c_str(), &end, 10);
  // strtol turns empty text into 0 with end at the terminator, so emptiness needs its own test;
  // "4x" stops at the x and is refused.
  if (first_text.empty() || *end != '\0' || first_layer < 0) return fail("no valid \"first_layer\"");
  const double weight = strtod(weight_text.c_str(), &end);
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (weight_text.empty() || *end != '\0' || !(weight >= 0.0 && weight <= 1.0))
    return fail("no \"weight\" in [0, 1]");
  if (classes.size() < 2) return fail("fewer than two classes");
  TagHead tag_head;
  tag_head.tags = Lines(value("tags"));
  const std::string tag_weight_text = value("tag_weight");
  const std::vector<std::string> names = file->Names();
  // The tags decide whether the head is loaded, so without this check its tensors would be
  // silently ignored.
  if (tag_head.tags.empty() && std::find(names.begin(), names.end(), "tag_head.weight") != names.end())
    return fail("a tag head without \"tags\"");
  if (!tag_head.tags.empty()) {
    tag_head.weight = strtod(tag_weight_text.c_str(), &end);
    // Unlike "weight" this is a factor on log probabilities rather than a share, so it may exceed
    // 1 but must be finite.
    if (tag_weight_text.empty() || *end != '\0' || !(tag_head.weight >= 0.0 && std::isfinite(tag_head.weight)))
      return fail("no \"tag_weight\" of at least 0");
  }
  std::shared_ptr<const SentenceEncoder> base = SentenceEncoder::Shared(value("encoder"), &why, value("snapshot"));
  if (!base) return fail("the sentence encoder " + value("encoder") + " " + value("snapshot") + ": " + why);
  const Transformer &model = base->transformer();
  size_t layers = model.layers.size();
  const std::string layers_text = value("layers");
  if (!layers_text.empty()) {
    const long count = strtol(layers_text.c_str(), &end, 10);
    // With 12 hub layers, "layers" 8 and "first_layer" 6, layers 6 and 7 come from the file and 8
    // to 11 are not run.
    if (*end != '\0' || count < 1 || static_cast<size_t>(count) > model.layers.size())
      return fail("\"layers\" " + layers_text + " is not 1 to the encoder's " + std::to_string(model.layers.size()));
    layers = static_cast<size_t>(count);
  }
  // Guarantees at least one fine-tuned layer.
  if (static_cast<size_t>(first_layer) >= layers)
    return fail("\"first_layer\" " + first_text + " is past the encoder's " + std::to_string(layers) + " layers");
  std::vector<TransformerLayer> tuned;
  torch::Tensor head_w, head_b;
  try {
    for (size_t i = static_cast<size_t>(first_layer); i < layers; ++i) {
      // Works on a copy, because the hub model is shared and must keep its own weights.
      TransformerLayer layer = model.layers[i];
      const std::string prefix = "encoder.layer." + std::to_string(i) + ".";
      // Assigning through the pointer rebinds the copy's tensor handle instead of writing into the
      // hub's storage. The hub tensor's own shape is the one asked of the file.
      for (auto &[tensor_name, tensor] : layer.Named()) *tensor = file->Get(prefix + tensor_name, tensor->sizes().vec());
      tuned.push_back(std::move(layer));
    }
    const int64_t count = static_cast<int64_t>(classes.size());
    // One row a class, so row i belongs to line i of "classes".
    head_w = file->Get("head.weight", {count, model.hidden});
    head_b = file->Get("head.bias", {count});
    if (!tag_head.tags.empty()) {
      const int64_t tags = static_cast<int64_t>(tag_head.tags.size());
      tag_head.w = file->Get("tag_head.weight", {tags, model.hidden});
      tag_head.b = file->Get("tag_head.bias", {tags});
    }
  } catch (const std::exception &e) {
    // Torch errors derive from std::exception, so a failed tensor read becomes a null result with
    // a message.
    return fail(e.what());
  }
  return std::make_unique<FineTunedEncoder>(std::move(base), static_cast<size_t>(first_layer), std::move(tuned),
                                            std::move(head_w), std::move(head_b), classes, weight, std::move(tag_head));
}

}  // namespace nlu
}  // namespace velmora
