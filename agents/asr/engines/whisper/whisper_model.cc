/*
 * Runs a Whisper encoder-decoder on libtorch tensors, from reading the configuration and weights
 * to producing token logits. Loading reads the configuration first, because every expected tensor
 * shape is derived from it. Encode turns a spectrogram into audio features, StartDecoder turns
 * those into per-layer cross-attention keys and values, and Decode then feeds tokens, growing the
 * caches in the state it is given. Encoder and decoder share Apply for matrix products and Attend
 * for attention. Apply picks the single- or half-precision path from the weight's type; the half
 * path may expand matrices into a scratch buffer owned by the model.
 */
#include "whisper_model.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "half_kernels.h"

namespace velmora {
namespace whisper {

namespace {

using neural::ModelError;

// Up to this many rows go through the half-precision kernel, which reads
// each weight once; more rows are a compute-bound product, done by sgemm on
// the matrix expanded into the scratch. The scratch holds the largest matrix
// of a layer, so that each is one sgemm (measured with whisper-small on 2
// CPUs: blocks of 4 MB, about 0.4 of its largest matrix, made the encoder
// 10-25% slower, of 128 KB 2.6 times slower); the vocabulary's projection
// goes in blocks of that size.
constexpr int64_t kKernelRows = 8;
// From this many queries on, attention goes one head at a time.
constexpr int64_t kRowsAttendedPerHead = 64;

// The kernels take raw 16-bit values and step through them by row, so the tensor must be
// contiguous; LoadWeights ensures that when it converts a matrix.
const uint16_t *HalfBits(const torch::Tensor &t) {
  return reinterpret_cast<const uint16_t *>(t.data_ptr<at::Half>());
}

// Accepts low and high themselves. A number written as 80.0 or "80" is refused, as it is not a
// JSON integer. On failure *out keeps its value.
bool ReadInt(const nlohmann::json &json, const char *key, int low, int high, int *out, std::string *error) {
  auto it = json.find(key);
  if (it == json.end() || !it->is_number_integer()) {
    *error = std::string("no integer ") + key;
    return false;
  }
  // The range is checked on 64 bits, before the cast to int, so that a value such as 4294967297 is
  // refused rather than cut down to 1.
  int64_t value = it->get<int64_t>();
  if (value < low || value > high) {
    *error = std::string(key) + " = " + std::to_string(value) + " is outside " +
             std::to_string(low) + " to " + std::to_string(high);
    return false;
  }
  *out = static_cast<int>(value);
  return true;
}

}  // namespace

bool WhisperConfig::Read(const std::string &path, WhisperConfig *config, std::string *error) {
  std::ifstream in(path);
  if (!in) {
    *error = path + ": cannot read";
    return false;
  }
  // With exceptions turned off, a syntax error gives a discarded value, which the next test
  // catches together with valid JSON that is not an object.
  nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    *error = path + ": not a JSON object";
    return false;
  }
  // Filled locally and copied out at the end, so *config stays untouched on any failure.
  WhisperConfig c;
  // The chain stops at the first bad field, so the error names that one. The lower bound of 1 also
  // keeps the head counts usable as divisors below.
  bool ok = ReadInt(json, "d_model", 1, 8192, &c.d_model, error) &&
            ReadInt(json, "encoder_layers", 1, 128, &c.encoder_layers, error) &&
            ReadInt(json, "encoder_attention_heads", 1, 256, &c.encoder_heads, error) &&
            ReadInt(json, "encoder_ffn_dim", 1, 65536, &c.encoder_ffn, error) &&
            ReadInt(json, "decoder_layers", 1, 128, &c.decoder_layers, error) &&
            ReadInt(json, "decoder_attention_heads", 1, 256, &c.decoder_heads, error) &&
            ReadInt(json, "decoder_ffn_dim", 1, 65536, &c.decoder_ffn, error) &&
            ReadInt(json, "vocab_size", 1, 1 << 20, &c.vocab_size, error) &&
            ReadInt(json, "num_mel_bins", 1, 512, &c.num_mel_bins, error) &&
            ReadInt(json, "max_source_positions", 1, 1 << 16, &c.max_source_positions, error) &&
            ReadInt(json, "max_target_positions", 1, 1 << 16, &c.max_target_positions, error);
  if (!ok) {
    *error = path + ": " + *error;
    return false;
  }
  // Heads() splits d_model evenly: 768 with 12 heads gives 64 per head, while 10 heads would leave
  // 8 over and is refused.
  if (c.d_model % c.encoder_heads != 0 || c.d_model % c.decoder_heads != 0) {
    *error = path + ": d_model does not divide into the attention heads";
    return false;
  }
  *config = c;
  return true;
}

// Matching is case-sensitive, and *precision is left as it was when the text is not recognised.
bool ParseWeightPrecision(const std::string &text, WeightPrecision *precision) {
  if (text == "fp32" || text == "float32") {
    *precision = WeightPrecision::kFloat32;
  } else if (text == "fp16" || text == "float16" || text == "half") {
    *precision = WeightPrecision::kFloat16;
  } else {
    return false;
  }
  return true;
}

const char *WeightPrecisionName(WeightPrecision precision) {
  return precision == WeightPrecision::kFloat16 ? "fp16" : "fp32";
}

// Weights are stored [out, in] and inputs are rows, so the many-row product uses the transpose:
// [n, in] x [in, out] = [n, out]. An undefined bias means the layer has none.
torch::Tensor WhisperModel::Apply(const Linear &layer, const torch::Tensor &x) const {
  if (layer.weight.scalar_type() == torch::kHalf) return ApplyHalf(layer, x);
  const torch::Tensor &weight = layer.weight, &bias = layer.bias;
  // One row is a matrix-vector product, memory-bound: mv beats a 1-row GEMM.
  if (x.dim() == 1 || x.size(0) == 1) {
    torch::Tensor row = x.reshape({-1});
    torch::Tensor y = bias.defined() ? torch::addmv(bias, weight, row) : torch::mv(weight, row);
    // The single row was flattened for mv; this gives back the leading dimension if the caller
    // passed [1, in].
    return x.dim() == 1 ? y : y.unsqueeze(0);
  }
  return bias.defined() ? torch::addmm(bias, x, weight.t()) : torch::mm(x, weight.t());
}

// Two routes to the same product: few rows are multiplied straight from the half-precision
// weights, more rows through blocks expanded into scratch_. The second route overwrites scratch_
// although the method is const, so calls on one model must not overlap.
torch::Tensor WhisperModel::ApplyHalf(const Linear &layer, const torch::Tensor &x) const {
  const int64_t out = layer.weight.size(0), in = layer.weight.size(1);
  // A single vector [in] becomes [1, in] here and is turned back at the end. The kernel reads
  // through a raw pointer, hence contiguous single precision.
  torch::Tensor rows = x.reshape({-1, in}).to(torch::kFloat32).contiguous();
  const int64_t n = rows.size(0);
  const uint16_t *weight = HalfBits(layer.weight);
  // Uninitialised: the kernel or the blocks below must fill all out columns.
  torch::Tensor y = torch::empty({n, out});
  if (n <= kKernelRows) {
    neural::HalfMatMulTransposed(weight, static_cast<size_t>(out), static_cast<size_t>(in),
                                 rows.data_ptr<float>(), static_cast<size_t>(n),
                                 layer.bias.defined() ? layer.bias.data_ptr<float>() : nullptr, y.data_ptr<float>());
  } else {
    // Counts how many weight rows fit the scratch. With d_model 768 and feed-forward size 3072 it
    // holds 2359296 floats: a [3072, 768] layer fits whole, while a 51865-row vocabulary goes in
    // blocks of 3072 rows, 17 in all, the last of 2713.
    const int64_t block = std::max<int64_t>(1, std::min(out, static_cast<int64_t>(scratch_.size()) / in));
    for (int64_t first = 0; first < out; first += block) {
      const int64_t count = std::min(block, out - first);
      neural::HalfToFloat(weight + first * in, static_cast<size_t>(count * in), scratch_.data());
      // A view of scratch_, not a copy, so its product must be finished before the next block
      // overwrites the buffer.
      torch::Tensor expanded = torch::from_blob(scratch_.data(), {count, in});
      // Each block of weight rows yields the output columns of the same indices.
      y.narrow(1, first, count).copy_(torch::mm(rows, expanded.t()));
    }
    // Added only on this route, as the kernel was handed the bias itself.
    if (layer.bias.defined()) y.add_(layer.bias);
  }
  return x.dim() == 1 ? y.view({out}) : y;
}

// Half precision expands just the rows asked for, not the whole table. That path computes
// addresses from the ids without checking them; Decode rejects ids outside the vocabulary before
// calling.
torch::Tensor WhisperModel::Embed(const std::vector<int64_t> &tokens) const {
  if (token_embedding_.scalar_type() != torch::kHalf)
    return token_embedding_.index_select(0, torch::tensor(tokens, torch::kLong));
  const int64_t d = config_.d_model;
  torch::Tensor rows = torch::empty({static_cast<int64_t>(tokens.size()), d});
  for (size_t i = 0; i < tokens.size(); ++i)
    neural::HalfToFloat(HalfBits(token_embedding_) + tokens[i] * d, static_cast<size_t>(d),
                        rows.data_ptr<float>() + static_cast<int64_t>(i) * d);
  return rows;
}

std::unique_ptr<WhisperModel> WhisperModel::Load(const std::string &folder, std::string *error) {
  return Load(folder, WeightPrecision::kFloat32, error);
}

std::unique_ptr<WhisperModel> WhisperModel::Load(const std::string &folder, WeightPrecision precision,
                                                 std::string *error) {
  std::unique_ptr<WhisperModel> model(new WhisperModel());
  model->precision_ = precision;
  if (!WhisperConfig::Read(folder + "/config.json", &model->config_, error)) return nullptr;
  // Kept in the model, because single-precision tensors may point into the mapped file and need it
  // for as long as they are used.
  model->weights_ = neural::SafetensorsFile::Open(folder + "/model.safetensors", error);
  if (!model->weights_) return nullptr;
  // LoadWeights returns nothing and signals faults by exception; they become the null result and
  // error text that callers of Load expect.
  try {
    model->LoadWeights();
  } catch (const std::exception &e) {
    *error = e.what();
    return nullptr;
  }
  return model;
}

// Appends layers and adds to weight_bytes_, so it must run just once per model, after config_,
// precision_ and weights_ are set.
void WhisperModel::LoadWeights() {
  const WhisperConfig &c = config_;
  const int64_t d = c.d_model;
  const auto &w = *weights_;
  const bool half = precision_ == WeightPrecision::kFloat16;
  auto tensor = [&](const std::string &name, const std::vector<int64_t> &shape) {
    torch::Tensor t = w.Get(name, shape);
    weight_bytes_ += static_cast<size_t>(t.numel()) * 4;
    return t;
  };
  // A matrix: in half precision a copy, after which the file's pages of it
  // leave resident memory, so that loading peaks near the half-size model.
  auto matrix = [&](const std::string &name, const std::vector<int64_t> &shape) {
    torch::Tensor t = w.Get(name, shape);
    if (!half) {
      weight_bytes_ += static_cast<size_t>(t.numel()) * 4;
      return t;
    }
    // Two bytes per element instead of four: a [3072, 768] matrix counts 4718592 bytes rather than
    // 9437184. The pages are released only after the copy has read them.
    t = t.to(torch::kHalf).contiguous();
    weight_bytes_ += static_cast<size_t>(t.numel()) * 2;
    w.Release(name);
    return t;
  };
  // Only the weight goes through matrix(); the bias stays in single precision, as both product
  // routes expect.
  auto linear = [&](const std::string &name, int64_t out, int64_t in, bool with_bias) {
    Linear l;
    l.weight = matrix(name + ".weight", {out, in});
    if (with_bias) l.bias = tensor(name + ".bias", {out});
    return l;
  };
  auto norm = [&](const std::string &name) {
    return Norm{tensor(name + ".weight", {d}), tensor(name + ".bias", {d})};
  };
  // The key projection has no bias in this layout, so its bias tensor stays undefined. The braces
  // fill q, k, v, out in the order of declaration.
  auto attention = [&](const std::string &name) {
    return Attention{linear(name + ".q_proj", d, d, true), linear(name + ".k_proj", d, d, false),
                     linear(name + ".v_proj", d, d, true), linear(name + ".out_proj", d, d, true)};
  };
  conv1_w_ = tensor("model.encoder.conv1.weight", {d, c.num_mel_bins, 3});
  conv1_b_ = tensor("model.encoder.conv1.bias", {d});
  conv2_w_ = tensor("model.encoder.conv2.weight", {d, d, 3});
  conv2_b_ = tensor("model.encoder.conv2.bias", {d});
  encoder_positions_ = tensor("model.encoder.embed_positions.weight", {c.max_source_positions, d});
  for (int i = 0; i < c.encoder_layers; ++i) {
    std::string p = "model.encoder.layers." + std::to_string(i);
    // Filled by position: self_attn_layer_norm lands in attn_norm and final_layer_norm in
    // ffn_norm. Reordering fields of the same type in the struct would swap weights without a
    // compile error.
    encoder_.push_back(EncoderLayer{norm(p + ".self_attn_layer_norm"), norm(p + ".final_layer_norm"),
                                    attention(p + ".self_attn"), linear(p + ".fc1", c.encoder_ffn, d, true),
                                    linear(p + ".fc2", d, c.encoder_ffn, true)});
  }
  encoder_norm_ = norm("model.encoder.layer_norm");
  // Loaded as a matrix because it has two uses: Embed reads its rows, and Decode multiplies by it
  // as an output layer of shape [vocab, d].
  token_embedding_ = matrix("model.decoder.embed_tokens.weight", {c.vocab_size, d});
  decoder_positions_ = tensor("model.decoder.embed_positions.weight", {c.max_target_positions, d});
  for (int i = 0; i < c.decoder_layers; ++i) {
    std::string p = "model.decoder.layers." + std::to_string(i);
    decoder_.push_back(DecoderLayer{norm(p + ".self_attn_layer_norm"), norm(p + ".encoder_attn_layer_norm"),
                                    norm(p + ".final_layer_norm"), attention(p + ".self_attn"),
                                    attention(p + ".encoder_attn"), linear(p + ".fc1", c.decoder_ffn, d, true),
                                    linear(p + ".fc2", d, c.decoder_ffn, true)});
  }
  decoder_norm_ = norm("model.decoder.layer_norm");
  if (half) {
    // Layer matrices are d x d or d x ffn, so this size holds any of them whole. In single
    // precision the scratch stays empty, as ApplyHalf is not reached.
    const int64_t ffn = std::max(c.encoder_ffn, c.decoder_ffn);
    scratch_.resize(static_cast<size_t>(d * std::max<int64_t>(ffn, d)));
  }
}

// Normalises over the last dimension alone, so it takes [n, d] as well as the single [d] row of
// Decode's last_only case.
torch::Tensor WhisperModel::LayerNorm(const torch::Tensor &x, const Norm &norm) const {
  return torch::layer_norm(x, {config_.d_model}, norm.weight, norm.bias, 1e-5);
}

// Returns a transposed view on x's storage, not a copy: [4, 768] with 12 heads becomes [12, 4,
// 64].
torch::Tensor WhisperModel::Heads(const torch::Tensor &x, int heads) const {
  return x.view({x.size(0), heads, -1}).transpose(0, 1);
}

// Softmax of q times k transposed, applied to v, with the heads joined again at the end. A mask is
// added to the scores, so 0 keeps a position and minus infinity gives it zero weight; its shape
// [n, m] serves every head.
torch::Tensor WhisperModel::Attend(const torch::Tensor &q, const torch::Tensor &k, const torch::Tensor &v,
                                   const torch::Tensor &mask) const {
  // q [heads, n, hd] (already scaled), k and v [heads, m, hd].
  const int64_t heads = q.size(0), n = q.size(1);
  if (n < kRowsAttendedPerHead) {
    torch::Tensor scores = torch::bmm(q, k.transpose(1, 2));
    if (mask.defined()) scores.add_(mask);
    torch::Tensor out = torch::bmm(torch::softmax(scores, -1), v);  // [heads, n, hd]
    // Heads must sit side by side within each query before they are flattened into one row of d
    // values.
    return out.transpose(0, 1).reshape({n, -1});
  }
  // Many queries (the encoder): one head at a time, so that the scores of
  // only one head are held ([n, m]: 9 MB for a 30 s window, not 108 MB).
  torch::Tensor out = torch::empty({n, heads, q.size(2)});
  for (int64_t h = 0; h < heads; ++h) {
    torch::Tensor scores = torch::mm(q[h], k[h].t());
    if (mask.defined()) scores.add_(mask);
    // Writes head h for all queries at once. As out is already laid out [n, heads, hd], the final
    // view needs no transpose.
    out.select(1, h).copy_(torch::mm(torch::softmax(scores, -1), v[h]));
  }
  return out.view({n, -1});
}

torch::Tensor WhisperModel::Encode(const torch::Tensor &mel) const {
  torch::InferenceMode inference;
  const int64_t frames = mel.size(1);
  // The second convolution halves the length, so even frames up to max_frames() give exactly
  // frames / 2 positions, all within the position table.
  if (mel.dim() != 2 || mel.size(0) != config_.num_mel_bins || frames < 2 || frames % 2 != 0 ||
      frames > max_frames())
    throw ModelError("the encoder takes [" + std::to_string(config_.num_mel_bins) + ", even frames up to " +
                     std::to_string(max_frames()) + "]");
  const int heads = config_.encoder_heads;
  // The usual 1 / sqrt(head size), 0.125 for 64. It is multiplied into the queries, which scales
  // the scores without another pass over the larger score matrix.
  const double scale = 1.0 / std::sqrt(static_cast<double>(config_.d_model / heads));
  torch::Tensor x = mel.to(torch::kFloat32).unsqueeze(0);
  x = torch::gelu(torch::conv1d(x, conv1_w_, conv1_b_, 1, 1));
  // Stride 2 with padding 1 and width 3: 3000 frames give 1500 positions. The first convolution,
  // at stride 1, keeps the length.
  x = torch::gelu(torch::conv1d(x, conv2_w_, conv2_b_, 2, 1));
  x = x.squeeze(0).t().contiguous();  // [positions, d]
  // Shorter audio takes the first rows of the position table, so it needs no padding to the full
  // window.
  x.add_(encoder_positions_.narrow(0, 0, x.size(0)));
  for (const EncoderLayer &layer : encoder_) {
    // Normalisation comes before each sublayer: h is a separate tensor, so x can take the
    // sublayer's result in place as the residual sum.
    torch::Tensor h = LayerNorm(x, layer.attn_norm);
    torch::Tensor q = Heads(Apply(layer.attn.q, h).mul_(scale), heads);
    torch::Tensor k = Heads(Apply(layer.attn.k, h), heads);
    torch::Tensor v = Heads(Apply(layer.attn.v, h), heads);
    // In place where the inputs are long: fewer large temporaries at once.
    x.add_(Apply(layer.attn.out, Attend(q, k, v, torch::Tensor())));
    h = LayerNorm(x, layer.ffn_norm);
    torch::Tensor hidden = Apply(layer.fc1, h);
    x.add_(Apply(layer.fc2, torch::gelu_(hidden)));
  }
  return LayerNorm(x, encoder_norm_);
}

// Gives a branch its own self-attention cache, so that tokens fed to one copy do not show up in
// the other.
WhisperModel::DecoderState WhisperModel::DecoderState::Clone() const {
  DecoderState copy;
  copy.cross_k = cross_k;  // never written: shared
  copy.cross_v = cross_v;
  // Only the positions written so far: the rest is not initialised.
  auto copy_written = [this](const torch::Tensor &t) {
    // Allocated at full capacity, so the copy can go on growing to the same limit as the original.
    torch::Tensor c = torch::empty_like(t);
    c.narrow(1, 0, length).copy_(t.narrow(1, 0, length));
    return c;
  };
  for (const auto &t : self_k) copy.self_k.push_back(copy_written(t));
  for (const auto &t : self_v) copy.self_v.push_back(copy_written(t));
  copy.length = length;
  return copy;
}

// Projects the audio once per decoder layer, so that later Decode calls only compute queries
// against it. Entries are pushed in layer order, which Decode relies on when it indexes them;
// length starts at 0.
WhisperModel::DecoderState WhisperModel::StartDecoder(const torch::Tensor &audio_features) const {
  torch::InferenceMode inference;
  const int heads = config_.decoder_heads;
  const int64_t head_dim = config_.d_model / heads;
  DecoderState state;
  for (const DecoderLayer &layer : decoder_) {
    state.cross_k.push_back(Heads(Apply(layer.cross_attn.k, audio_features), heads).contiguous());
    state.cross_v.push_back(Heads(Apply(layer.cross_attn.v, audio_features), heads).contiguous());
    // Uninitialised: only the first `length` positions are ever read, and the
    // pages of the rest cost no memory until tokens are written there.
    state.self_k.push_back(torch::empty({heads, config_.max_target_positions, head_dim}));
    state.self_v.push_back(torch::empty({heads, config_.max_target_positions, head_dim}));
  }
  return state;
}

// Runs n new tokens through the layers at positions past to past + n - 1, storing their keys and
// values in state. The state must come from StartDecoder of this model, or from a clone of such a
// state.
torch::Tensor WhisperModel::Decode(DecoderState &state, const std::vector<int64_t> &tokens, bool last_only) const {
  torch::InferenceMode inference;
  const int64_t n = static_cast<int64_t>(tokens.size());
  const int64_t past = state.length;
  // Both checks come before any cache write, so a refused call leaves the state as it was.
  if (n == 0 || past + n > config_.max_target_positions)
    throw ModelError("the decoder holds at most " + std::to_string(config_.max_target_positions) + " tokens");
  for (int64_t id : tokens)
    if (id < 0 || id >= config_.vocab_size) throw ModelError("token " + std::to_string(id) + " outside the vocabulary");
  const int heads = config_.decoder_heads;
  const double scale = 1.0 / std::sqrt(static_cast<double>(config_.d_model / heads));
  torch::Tensor x = Embed(tokens) + decoder_positions_.narrow(0, past, n);
  // A token sees the cache and the fed tokens up to itself.
  torch::Tensor mask;
  // With past = 3 and n = 2 the mask is [2, 5], and triu_(4) keeps minus infinity only at row 0,
  // column 4: the first new token cannot see the second. A single token has nothing after it and
  // needs no mask.
  if (n > 1)
    mask = torch::full({n, past + n}, -std::numeric_limits<float>::infinity()).triu_(past + 1);
  for (size_t i = 0; i < decoder_.size(); ++i) {
    const DecoderLayer &layer = decoder_[i];
    torch::Tensor h = LayerNorm(x, layer.self_norm);
    torch::Tensor q = Heads(Apply(layer.self_attn.q, h).mul_(scale), heads);
    // The new rows go into the cache before k and v are taken from it, since a token also attends
    // to itself.
    state.self_k[i].narrow(1, past, n).copy_(Heads(Apply(layer.self_attn.k, h), heads));
    state.self_v[i].narrow(1, past, n).copy_(Heads(Apply(layer.self_attn.v, h), heads));
    torch::Tensor k = state.self_k[i].narrow(1, 0, past + n);
    torch::Tensor v = state.self_v[i].narrow(1, 0, past + n);
    x = x + Apply(layer.self_attn.out, Attend(q, k, v, mask));
    h = LayerNorm(x, layer.cross_norm);
    q = Heads(Apply(layer.cross_attn.q, h).mul_(scale), heads);
    // No mask here: each token may look at the whole audio.
    x = x + Apply(layer.cross_attn.out, Attend(q, state.cross_k[i], state.cross_v[i], torch::Tensor()));
    h = LayerNorm(x, layer.ffn_norm);
    x = x + Apply(layer.fc2, torch::gelu(Apply(layer.fc1, h)));
  }
  // Advanced only after all layers have run, because every layer must write at the same offset. If
  // a layer throws, length still marks the old end and a later call overwrites the rows beyond it.
  state.length = static_cast<int>(past + n);
  const Linear projection{token_embedding_, torch::Tensor()};  // tied to the embedding
  // Picking the row before the projection avoids computing vocabulary scores for the other tokens,
  // and the one-dimensional row makes Apply return [vocab].
  if (last_only) return Apply(projection, LayerNorm(x[n - 1], decoder_norm_));
  return Apply(projection, LayerNorm(x, decoder_norm_));
}

}  // namespace whisper
}  // namespace velmora
