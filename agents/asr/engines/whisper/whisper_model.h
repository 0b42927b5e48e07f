// The Whisper encoder-decoder over libtorch, with the weights of a model
// published in the hub's layout (config.json, model.safetensors), used in
// place from the mapped file (single precision) or converted at load to half
// precision (half the memory; the published checkpoints hold values that
// half precision represents exactly). The encoder takes a log-mel spectrogram of any
// length up to the model's 30 s window (its context is cut to the audio);
// the decoder keeps a key/value cache per layer and the encoder's keys and
// values precomputed, so each new token costs one row through the layers.
#ifndef VELMORA_ASR_WHISPER_MODEL_H
#define VELMORA_ASR_WHISPER_MODEL_H

#include <torch/torch.h>

#include <memory>
#include <string>
#include <vector>

#include "safetensors.h"

namespace velmora {
namespace whisper {

struct WhisperConfig {
  int d_model = 0;
  int encoder_layers = 0;
  int encoder_heads = 0;
  int encoder_ffn = 0;
  int decoder_layers = 0;
  int decoder_heads = 0;
  int decoder_ffn = 0;
  int vocab_size = 0;
  int num_mel_bins = 0;
  int max_source_positions = 0;  // encoder positions: mel frames / 2
  int max_target_positions = 0;  // decoder positions

  // Reads config.json; false with the reason in *error when a field is
  // missing or out of range.
  static bool Read(const std::string &path, WhisperConfig *config, std::string *error);
};

// How the matrices of the model are held in memory. Norms, biases, the
// convolutions and the position tables stay in single precision in every
// case; all arithmetic is in single precision.
enum class WeightPrecision {
  kFloat32,  // as the file holds them (mapped, not copied, when it holds F32)
  kFloat16,  // IEEE half: the encoder's matrices are expanded block by block
             // before each product, the decoder's steps read them directly
};

// "fp32" or "fp16" (also "float32", "float16", "half"); false for anything else.
bool ParseWeightPrecision(const std::string &text, WeightPrecision *precision);
const char *WeightPrecisionName(WeightPrecision precision);  // "fp32" or "fp16"

class WhisperModel {
 public:
  // Loads folder/config.json and folder/model.safetensors, checking every
  // tensor's shape. Null with the reason in *error on any fault.
  static std::unique_ptr<WhisperModel> Load(const std::string &folder, std::string *error);
  static std::unique_ptr<WhisperModel> Load(const std::string &folder, WeightPrecision precision,
                                            std::string *error);

  const WhisperConfig &config() const { return config_; }
  WeightPrecision precision() const { return precision_; }
  // Bytes of the weights held by the model (not the file's mapped pages).
  size_t weight_bytes() const { return weight_bytes_; }
  // Mel frames of the full window (2 per encoder position).
  int max_frames() const { return 2 * config_.max_source_positions; }

  // mel: [num_mel_bins, frames], frames even, 2 to max_frames(). Returns the
  // audio features [frames / 2, d_model].
  torch::Tensor Encode(const torch::Tensor &mel) const;

  // What the decoder keeps of one audio: the encoder's keys and values per
  // layer and the cache of the tokens fed so far. Copyable by Clone() (a
  // beam's branch).
  struct DecoderState {
    std::vector<torch::Tensor> cross_k, cross_v;  // [heads, audio positions, head dim]
    std::vector<torch::Tensor> self_k, self_v;    // [heads, max target, head dim]
    int length = 0;                               // tokens in the cache
    DecoderState Clone() const;
  };
  DecoderState StartDecoder(const torch::Tensor &audio_features) const;

  // Feeds tokens after those already in state (at most max_target_positions
  // in all) and returns the logits [tokens, vocab] of every fed position, or
  // with last_only those of the last one as [vocab].
  torch::Tensor Decode(DecoderState &state, const std::vector<int64_t> &tokens, bool last_only) const;

 private:
  struct Linear {
    torch::Tensor weight, bias;  // weight F32 or F16 [out, in]; bias F32, may be undefined
  };
  struct Norm {
    torch::Tensor weight, bias;
  };
  struct Attention {
    Linear q, k, v, out;
  };
  struct EncoderLayer {
    Norm attn_norm, ffn_norm;
    Attention attn;
    Linear fc1, fc2;
  };
  struct DecoderLayer {
    Norm self_norm, cross_norm, ffn_norm;
    Attention self_attn, cross_attn;
    Linear fc1, fc2;
  };

  WhisperModel() = default;
  void LoadWeights();
  // x [n, in] or [in] through the layer: [n, out] or [out].
  torch::Tensor Apply(const Linear &layer, const torch::Tensor &x) const;
  torch::Tensor ApplyHalf(const Linear &layer, const torch::Tensor &x) const;
  torch::Tensor Embed(const std::vector<int64_t> &tokens) const;  // [tokens, d_model]
  torch::Tensor Heads(const torch::Tensor &x, int heads) const;  // [n, d] -> [heads, n, d / heads]
  torch::Tensor Attend(const torch::Tensor &q, const torch::Tensor &k, const torch::Tensor &v,
                       const torch::Tensor &mask) const;  // heads-split in, [n, d] out
  torch::Tensor LayerNorm(const torch::Tensor &x, const Norm &norm) const;

  WhisperConfig config_;
  WeightPrecision precision_ = WeightPrecision::kFloat32;
  size_t weight_bytes_ = 0;
  std::shared_ptr<neural::SafetensorsFile> weights_;
  // Half-precision matrices expanded before a product of many rows, block by
  // block; reused by every call (the model runs on one thread).
  mutable std::vector<float> scratch_;
  torch::Tensor conv1_w_, conv1_b_, conv2_w_, conv2_b_, encoder_positions_;
  std::vector<EncoderLayer> encoder_;
  Norm encoder_norm_;
  torch::Tensor token_embedding_, decoder_positions_;
  std::vector<DecoderLayer> decoder_;
  Norm decoder_norm_;
};

}  // namespace whisper
}  // namespace velmora

#endif
