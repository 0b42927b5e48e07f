#include "sentence_encoder.h"

#include <torch/torch.h>

#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "hub_cache.h"
#include "safetensors.h"

namespace velmora {
namespace nlu {

namespace {

bool ReadFile(const std::string &path, std::string *out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  *out = buffer.str();
  return static_cast<bool>(in) || in.eof();
}

struct Layer {
  torch::Tensor q_w, q_b, k_w, k_b, v_w, v_b, o_w, o_b, ln1_w, ln1_b, up_w, up_b, down_w, down_b, ln2_w, ln2_b;
};

}  // namespace

struct SentenceEncoder::Weights {
  std::shared_ptr<neural::SafetensorsFile> file;
  int64_t hidden = 0, heads = 0, positions = 0;
  double eps = 1e-12;
  torch::Tensor words, position, type, ln_w, ln_b;
  std::vector<Layer> layers;

  // Last layer's token vectors of a padded batch (batch x tokens x hidden).
  torch::Tensor Forward(const torch::Tensor &ids, const torch::Tensor &mask) const {
    const int64_t batch = ids.size(0), tokens = ids.size(1), head_size = hidden / heads;
    namespace F = torch::nn::functional;
    torch::Tensor x = words.index_select(0, ids.reshape({-1})).reshape({batch, tokens, hidden}) +
                      position.narrow(0, 0, tokens).unsqueeze(0) + type[0];
    x = torch::layer_norm(x, {hidden}, ln_w, ln_b, eps);
    // Padding is never attended to.
    torch::Tensor bias = (1.0 - mask.to(torch::kFloat)).mul(-1e4).reshape({batch, 1, 1, tokens});
    const double scale = 1.0 / std::sqrt(static_cast<double>(head_size));
    auto split = [&](const torch::Tensor &t) { return t.reshape({batch, tokens, heads, head_size}).transpose(1, 2); };
    for (const Layer &l : layers) {
      torch::Tensor q = split(torch::linear(x, l.q_w, l.q_b)), k = split(torch::linear(x, l.k_w, l.k_b)),
                    v = split(torch::linear(x, l.v_w, l.v_b));
      torch::Tensor attention = torch::softmax(torch::matmul(q, k.transpose(-1, -2)).mul(scale) + bias, -1);
      torch::Tensor context = torch::matmul(attention, v).transpose(1, 2).reshape({batch, tokens, hidden});
      x = torch::layer_norm(x + torch::linear(context, l.o_w, l.o_b), {hidden}, l.ln1_w, l.ln1_b, eps);
      torch::Tensor up = torch::gelu(torch::linear(x, l.up_w, l.up_b));
      x = torch::layer_norm(x + torch::linear(up, l.down_w, l.down_b), {hidden}, l.ln2_w, l.ln2_b, eps);
    }
    return x;
  }
};

SentenceEncoder::~SentenceEncoder() = default;

const std::vector<std::string> &SentenceEncoder::RequiredFiles() {
  static const std::vector<std::string> files = {"config.json", "tokenizer.json", "model.safetensors",
                                                 "1_Pooling/config.json"};
  return files;
}

std::shared_ptr<const SentenceEncoder> SentenceEncoder::Shared(const std::string &model, std::string *error,
                                                              const std::string &revision) {
  static std::mutex lock;
  static std::map<std::pair<std::string, std::string>, std::weak_ptr<const SentenceEncoder>> loaded;
  std::lock_guard<std::mutex> hold(lock);
  std::weak_ptr<const SentenceEncoder> &slot = loaded[{model, revision}];
  if (std::shared_ptr<const SentenceEncoder> encoder = slot.lock()) return encoder;
  std::shared_ptr<const SentenceEncoder> encoder = Load(model, error, revision);
  slot = encoder;
  return encoder;
}

std::unique_ptr<SentenceEncoder> SentenceEncoder::Load(const std::string &model, std::string *error,
                                                       const std::string &revision) {
  std::string folder = neural::FindModel(model, RequiredFiles(), error, revision);
  if (folder.empty()) return nullptr;
  auto fail = [error, &folder](const std::string &why) {
    *error = folder + ": " + why;
    return nullptr;
  };
  std::string text;
  if (!ReadFile(folder + "/1_Pooling/config.json", &text)) return fail("1_Pooling/config.json cannot be read");
  nlohmann::json pooling = nlohmann::json::parse(text, nullptr, false);
  if (!pooling.is_object() || pooling.value("pooling_mode_mean_tokens", false) != true ||
      pooling.value("pooling_mode_cls_token", false) || pooling.value("pooling_mode_max_tokens", false))
    return fail("the model's pooling is not the mean of its token vectors");
  if (!ReadFile(folder + "/config.json", &text)) return fail("config.json cannot be read");
  nlohmann::json config = nlohmann::json::parse(text, nullptr, false);
  if (!config.is_object() || config.value("model_type", "") != "bert" ||
      config.value("position_embedding_type", "absolute") != "absolute" || config.value("hidden_act", "") != "gelu")
    return fail("config.json is not that of a BERT model with absolute positions and gelu");
  auto weights = std::make_unique<Weights>();
  const int64_t layers = config.value("num_hidden_layers", 0), inner = config.value("intermediate_size", 0);
  weights->hidden = config.value("hidden_size", 0);
  weights->heads = config.value("num_attention_heads", 0);
  weights->eps = config.value("layer_norm_eps", 1e-12);
  if (layers < 1 || layers > 48 || weights->hidden < 1 || weights->heads < 1 || weights->hidden % weights->heads ||
      inner < 1)
    return fail("config.json has no valid sizes");
  if (!ReadFile(folder + "/tokenizer.json", &text)) return fail("tokenizer.json cannot be read");
  std::unique_ptr<SentenceEncoder> encoder(new SentenceEncoder());
  std::string why;
  encoder->tokenizer_ = UnigramTokenizer::Parse(text, &why);
  if (!encoder->tokenizer_) return fail("tokenizer.json: " + why);
  std::string().swap(text);
  weights->file = neural::SafetensorsFile::Open(folder + "/model.safetensors", &why);
  if (!weights->file) return fail(why);
  try {
    const neural::SafetensorsFile &f = *weights->file;
    const int64_t h = weights->hidden;
    weights->words = f.Get("embeddings.word_embeddings.weight");
    if (weights->words.dim() != 2 || weights->words.size(1) != h ||
        weights->words.size(0) < static_cast<int64_t>(encoder->tokenizer_->size()))
      return fail("the word embeddings do not fit the tokenizer");
    weights->position = f.Get("embeddings.position_embeddings.weight");
    if (weights->position.dim() != 2 || weights->position.size(1) != h ||
        weights->position.size(0) < static_cast<int64_t>(kMaxTokens))
      return fail("the position embeddings are too few");
    weights->type = f.Get("embeddings.token_type_embeddings.weight");
    if (weights->type.dim() != 2 || weights->type.size(0) < 1 || weights->type.size(1) != h)
      return fail("no valid token type embeddings");
    weights->ln_w = f.Get("embeddings.LayerNorm.weight", {h});
    weights->ln_b = f.Get("embeddings.LayerNorm.bias", {h});
    for (int64_t i = 0; i < layers; ++i) {
      const std::string p = "encoder.layer." + std::to_string(i) + ".";
      Layer l;
      l.q_w = f.Get(p + "attention.self.query.weight", {h, h});
      l.q_b = f.Get(p + "attention.self.query.bias", {h});
      l.k_w = f.Get(p + "attention.self.key.weight", {h, h});
      l.k_b = f.Get(p + "attention.self.key.bias", {h});
      l.v_w = f.Get(p + "attention.self.value.weight", {h, h});
      l.v_b = f.Get(p + "attention.self.value.bias", {h});
      l.o_w = f.Get(p + "attention.output.dense.weight", {h, h});
      l.o_b = f.Get(p + "attention.output.dense.bias", {h});
      l.ln1_w = f.Get(p + "attention.output.LayerNorm.weight", {h});
      l.ln1_b = f.Get(p + "attention.output.LayerNorm.bias", {h});
      l.up_w = f.Get(p + "intermediate.dense.weight", {inner, h});
      l.up_b = f.Get(p + "intermediate.dense.bias", {inner});
      l.down_w = f.Get(p + "output.dense.weight", {h, inner});
      l.down_b = f.Get(p + "output.dense.bias", {h});
      l.ln2_w = f.Get(p + "output.LayerNorm.weight", {h});
      l.ln2_b = f.Get(p + "output.LayerNorm.bias", {h});
      weights->layers.push_back(std::move(l));
    }
  } catch (const std::exception &e) {
    return fail(e.what());
  }
  encoder->weights_ = std::move(weights);
  const size_t slash = folder.find_last_of('/');
  encoder->snapshot_ = slash == std::string::npos ? folder : folder.substr(slash + 1);
  encoder->name_ = model;
  return encoder;
}

size_t SentenceEncoder::dimension() const { return static_cast<size_t>(weights_->hidden); }

std::vector<std::vector<float>> SentenceEncoder::Encode(const std::vector<std::string> &texts,
                                                        size_t batch_size) const {
  torch::InferenceMode guard;
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  const size_t dim = dimension();
  for (size_t first = 0; first < texts.size(); first += std::max<size_t>(1, batch_size)) {
    const size_t count = std::min(std::max<size_t>(1, batch_size), texts.size() - first);
    std::vector<std::vector<int64_t>> ids(count);
    size_t longest = 0;
    for (size_t i = 0; i < count; ++i) {
      ids[i] = tokenizer_->Encode(texts[first + i], kMaxTokens);
      longest = std::max(longest, ids[i].size());
    }
    torch::Tensor id_tensor = torch::zeros({static_cast<int64_t>(count), static_cast<int64_t>(longest)}, torch::kLong);
    torch::Tensor mask = torch::zeros({static_cast<int64_t>(count), static_cast<int64_t>(longest)}, torch::kLong);
    for (size_t i = 0; i < count; ++i) {
      id_tensor[static_cast<int64_t>(i)].narrow(0, 0, static_cast<int64_t>(ids[i].size()))
          .copy_(torch::tensor(ids[i], torch::kLong));
      mask[static_cast<int64_t>(i)].narrow(0, 0, static_cast<int64_t>(ids[i].size())).fill_(1);
    }
    torch::Tensor tokens = weights_->Forward(id_tensor, mask);
    torch::Tensor m = mask.to(torch::kFloat).unsqueeze(-1);
    torch::Tensor mean = (tokens * m).sum(1) / m.sum(1).clamp_min(1e-9);
    mean = mean / mean.norm(2, -1, true).clamp_min(1e-12);
    mean = mean.contiguous();
    const float *data = mean.data_ptr<float>();
    for (size_t i = 0; i < count; ++i) out.emplace_back(data + i * dim, data + (i + 1) * dim);
  }
  return out;
}

std::vector<float> SentenceEncoder::Encode(const std::string &text) const {
  return std::move(Encode(std::vector<std::string>{text}, 1).front());
}

std::vector<std::vector<float>> SentenceEncoder::TokenVectors(const std::string &text) const {
  torch::InferenceMode guard;
  std::vector<int64_t> ids = tokenizer_->Encode(text, kMaxTokens);
  torch::Tensor id_tensor = torch::tensor(ids, torch::kLong).unsqueeze(0);
  torch::Tensor tokens = weights_->Forward(id_tensor, torch::ones_like(id_tensor))[0].contiguous();
  std::vector<std::vector<float>> out;
  const float *data = tokens.data_ptr<float>();
  for (size_t i = 0; i < ids.size(); ++i) out.emplace_back(data + i * dimension(), data + (i + 1) * dimension());
  return out;
}

}  // namespace nlu
}  // namespace velmora
