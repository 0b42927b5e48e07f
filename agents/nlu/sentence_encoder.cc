/*
 * Turns texts into unit-length sentence vectors with a BERT model run on libtorch. Load() checks
 * the configuration files, parses the tokenizer, then takes the tensors from model.safetensors; a
 * failed step returns null with *error set. Shared() wraps Load() in a process-wide table, and
 * LoadSentenceVectors() goes through it. Encode() tokenizes a batch, pads it, runs the
 * transformer's layers, averages the token vectors under the mask and scales the result. The
 * tokenizer and weights are filled in by Load() and only read afterwards.
 */
#include "sentence_encoder.h"

#include <torch/torch.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "hub_cache.h"
#include "safetensors.h"
#include "torch_runtime.h"
#include "transformer.h"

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

}  // namespace

// Complete only in this source file, so the header needs no libtorch types. Members are destroyed
// in reverse order, so the model's tensors go before the file they were taken from.
struct SentenceEncoder::Weights {
  std::shared_ptr<neural::SafetensorsFile> file;
  Transformer model;
};

// Defined here because the unique_ptr to Weights needs the complete type to delete it.
SentenceEncoder::~SentenceEncoder() = default;

const std::vector<std::string> &SentenceEncoder::RequiredFiles() {
  static const std::vector<std::string> files = {"config.json", "tokenizer.json", "model.safetensors",
                                                 "1_Pooling/config.json"};
  return files;
}

std::shared_ptr<const SentenceEncoder> SentenceEncoder::Shared(const std::string &model, std::string *error,
                                                              const std::string &revision) {
  // Held across the whole Load(), so two threads asking for the same model load it once; a request
  // for another model waits meanwhile.
  static std::mutex lock;
  // Weak pointers let an encoder be freed when its last holder drops it; the expired entry stays
  // and the next call loads again.
  static std::map<std::pair<std::string, std::string>, std::weak_ptr<const SentenceEncoder>> loaded;
  std::lock_guard<std::mutex> hold(lock);
  std::weak_ptr<const SentenceEncoder> &slot = loaded[{model, revision}];
  if (std::shared_ptr<const SentenceEncoder> encoder = slot.lock()) return encoder;
  std::shared_ptr<const SentenceEncoder> encoder = Load(model, error, revision);
  // After a failed load this stores an empty pointer, so the failure is not remembered and the
  // next call tries again.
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
  // With exceptions turned off, malformed JSON gives a discarded value, which the is_object() test
  // below rejects.
  nlohmann::json pooling = nlohmann::json::parse(text, nullptr, false);
  // Encode() can only pool by the mean, so a model made for another pooling is refused rather than
  // given wrong vectors.
  if (!pooling.is_object() || pooling.value("pooling_mode_mean_tokens", false) != true ||
      pooling.value("pooling_mode_cls_token", false) || pooling.value("pooling_mode_max_tokens", false))
    return fail("the model's pooling is not the mean of its token vectors");
  if (!ReadFile(folder + "/config.json", &text)) return fail("config.json cannot be read");
  nlohmann::json config = nlohmann::json::parse(text, nullptr, false);
  // A missing position_embedding_type counts as absolute, while a missing model_type or hidden_act
  // is refused.
  if (!config.is_object() || config.value("model_type", "") != "bert" ||
      config.value("position_embedding_type", "absolute") != "absolute" || config.value("hidden_act", "") != "gelu")
    return fail("config.json is not that of a BERT model with absolute positions and gelu");
  auto weights = std::make_unique<Weights>();
  Transformer &m = weights->model;
  const int64_t layers = config.value("num_hidden_layers", 0), inner = config.value("intermediate_size", 0);
  m.hidden = config.value("hidden_size", 0);
  m.heads = config.value("num_attention_heads", 0);
  m.eps = config.value("layer_norm_eps", 1e-12);
  // Missing sizes default to 0 and fail here. The heads test comes before the remainder, which
  // would otherwise divide by zero. Hidden size 384 with 12 heads gives 32 per head and passes;
  // with 10 heads 4 are left over and it fails.
  if (layers < 1 || layers > 48 || m.hidden < 1 || m.heads < 1 || m.hidden % m.heads ||
      inner < 1)
    return fail("config.json has no valid sizes");
  if (!ReadFile(folder + "/tokenizer.json", &text)) return fail("tokenizer.json cannot be read");
  std::unique_ptr<SentenceEncoder> encoder(new SentenceEncoder());
  std::string why;
  encoder->tokenizer_ = UnigramTokenizer::Parse(text, &why);
  if (!encoder->tokenizer_) return fail("tokenizer.json: " + why);
  // Swapping with an empty string releases the tokenizer text's memory before the weights are
  // opened; clear() could keep it allocated.
  std::string().swap(text);
  weights->file = neural::SafetensorsFile::Open(folder + "/model.safetensors", &why);
  if (!weights->file) return fail(why);
  // Exceptions raised while tensors are fetched or checked end in the catch below and become an
  // ordinary error with null.
  try {
    const neural::SafetensorsFile &f = *weights->file;
    const int64_t h = m.hidden;
    // Token ids index the rows of this table, so it may have more rows than the tokenizer has
    // entries but not fewer.
    m.words = f.Get("embeddings.word_embeddings.weight");
    if (m.words.dim() != 2 || m.words.size(1) != h ||
        m.words.size(0) < static_cast<int64_t>(encoder->tokenizer_->size()))
      return fail("the word embeddings do not fit the tokenizer");
    // Encode() cuts texts at kMaxTokens, so that many positions are enough.
    m.position = f.Get("embeddings.position_embeddings.weight");
    if (m.position.dim() != 2 || m.position.size(1) != h ||
        m.position.size(0) < static_cast<int64_t>(kMaxTokens))
      return fail("the position embeddings are too few");
    m.type = f.Get("embeddings.token_type_embeddings.weight");
    if (m.type.dim() != 2 || m.type.size(0) < 1 || m.type.size(1) != h)
      return fail("no valid token type embeddings");
    m.ln_w = f.Get("embeddings.LayerNorm.weight", {h});
    m.ln_b = f.Get("embeddings.LayerNorm.bias", {h});
    for (int64_t i = 0; i < layers; ++i) {
      const std::string p = "encoder.layer." + std::to_string(i) + ".";
      TransformerLayer l;
      // Each tensor's expected shape follows from its name. With h = 384 and inner = 1536,
      // intermediate.dense.weight is {1536, 384}, its bias {1536} and output.dense.weight {384,
      // 1536}. Other matrices are {384, 384}; biases and LayerNorm weights are vectors of 384.
      for (auto &[name, tensor] : l.Named()) {
        const bool inner_rows = name == "intermediate.dense.weight" || name == "intermediate.dense.bias";
        const bool inner_cols = name == "output.dense.weight";
        const bool matrix = name.size() > 7 && name.compare(name.size() - 7, 7, ".weight") == 0 &&
                            name.find("LayerNorm") == std::string::npos;
        std::vector<int64_t> shape = {inner_rows ? inner : h};
        if (matrix) shape.push_back(inner_cols ? inner : h);
        *tensor = f.Get(p + name, shape);
      }
      m.layers.push_back(std::move(l));
    }
  } catch (const std::exception &e) {
    return fail(e.what());
  }
  encoder->weights_ = std::move(weights);
  // The last path component names the snapshot: "a/b/c1" gives "c1".
  const size_t slash = folder.find_last_of('/');
  encoder->snapshot_ = slash == std::string::npos ? folder : folder.substr(slash + 1);
  encoder->name_ = model;
  return encoder;
}

size_t SentenceEncoder::dimension() const { return static_cast<size_t>(weights_->model.hidden); }

const Transformer &SentenceEncoder::transformer() const { return weights_->model; }

// Pads on the right to the longest row, with mask 1 on real tokens and 0 on padding. Rows of 3 and
// 5 ids give 2 x 5 tensors, the first mask row being 1 1 1 0 0. The indexed and narrowed tensors
// are views, so writing to them fills the batch itself.
void PadBatch(const std::vector<std::vector<int64_t>> &ids, torch::Tensor *id_tensor, torch::Tensor *mask) {
  size_t longest = 0;
  for (const auto &one : ids) longest = std::max(longest, one.size());
  const int64_t count = static_cast<int64_t>(ids.size());
  *id_tensor = torch::zeros({count, static_cast<int64_t>(longest)}, torch::kLong);
  *mask = torch::zeros({count, static_cast<int64_t>(longest)}, torch::kLong);
  for (int64_t i = 0; i < count; ++i) {
    const auto &one = ids[static_cast<size_t>(i)];
    const int64_t n = static_cast<int64_t>(one.size());
    (*id_tensor)[i].narrow(0, 0, n).copy_(torch::tensor(one, torch::kLong));
    (*mask)[i].narrow(0, 0, n).fill_(1);
  }
}

std::vector<std::vector<float>> SentenceEncoder::Encode(const std::vector<std::string> &texts,
                                                        size_t batch_size) const {
  // No gradients are recorded for anything computed while this guard lives.
  torch::InferenceMode guard;
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  const size_t dim = dimension();
  // A batch size of 0 is taken as 1, or the loop would not advance. 70 texts at 32 a batch run as
  // 32, 32 and 6.
  for (size_t first = 0; first < texts.size(); first += std::max<size_t>(1, batch_size)) {
    const size_t count = std::min(std::max<size_t>(1, batch_size), texts.size() - first);
    std::vector<std::vector<int64_t>> ids(count);
    for (size_t i = 0; i < count; ++i) ids[i] = tokenizer_->Encode(texts[first + i], kMaxTokens);
    torch::Tensor id_tensor, mask;
    PadBatch(ids, &id_tensor, &mask);
    const Transformer &model = weights_->model;
    torch::Tensor tokens =
        model.Run(model.Embed(id_tensor), Transformer::AttentionBias(mask), 0, model.layers.size());
    torch::Tensor mean = MeanPool(tokens, mask);
    // The lower bound on the norm keeps an all-zero mean from being divided by zero.
    mean = mean / mean.norm(2, -1, true).clamp_min(1e-12);
    // The pointer arithmetic below needs the rows to lie one after another in memory.
    mean = mean.contiguous();
    const float *data = mean.data_ptr<float>();
    for (size_t i = 0; i < count; ++i) out.emplace_back(data + i * dim, data + (i + 1) * dim);
  }
  return out;
}

std::vector<std::vector<float>> SentenceEncoder::TokenVectors(const std::string &text) const {
  torch::InferenceMode guard;
  std::vector<int64_t> ids = tokenizer_->Encode(text, kMaxTokens);
  // A single text needs no padding, so it becomes a batch of one with a mask of ones; the [0]
  // below takes that batch dimension off again. The vectors are neither pooled nor scaled.
  torch::Tensor id_tensor = torch::tensor(ids, torch::kLong).unsqueeze(0);
  const Transformer &model = weights_->model;
  torch::Tensor tokens =
      model.Run(model.Embed(id_tensor), Transformer::AttentionBias(torch::ones_like(id_tensor)), 0, model.layers.size())[0]
          .contiguous();
  std::vector<std::vector<float>> out;
  const float *data = tokens.data_ptr<float>();
  for (size_t i = 0; i < ids.size(); ++i) out.emplace_back(data + i * dimension(), data + (i + 1) * dimension());
  return out;
}

bool SentenceVectorsBuiltIn() { return true; }

void SetUpSentenceVectors(const char *tag) { neural::SetUpInference(tag); }

// The order of revision and error differs from that of Shared().
std::shared_ptr<const SentenceVectors> LoadSentenceVectors(const std::string &model, const std::string &revision,
                                                           std::string *error) {
  return SentenceEncoder::Shared(model, error, revision);
}

}  // namespace nlu
}  // namespace velmora
