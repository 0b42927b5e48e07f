// A made-up Whisper model small enough to write in a test: random weights
// in the hub's layout (config.json, model.safetensors), a vocabulary of 64
// ids whose last ones are the special and timestamp tokens.
#ifndef VELMORA_TESTS_TINY_WHISPER_H
#define VELMORA_TESTS_TINY_WHISPER_H

#include <torch/torch.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "whisper_decoding.h"

namespace wtest {

// 40 text ids, 7 special ones (40 to 46) and 17 timestamps (47 to 63) fill the 64; TinySettings
// must change along with this number.
constexpr int kTinyVocab = 64;
constexpr int kTinyMelBins = 8;

// The file is an 8-byte header length, a JSON header and the raw tensor bytes, joined in the map's
// key order.
inline void WriteSafetensors(const std::string &path, const std::map<std::string, torch::Tensor> &tensors) {
  nlohmann::json header = nlohmann::json::object();
  std::string data;
  for (const auto &t : tensors) {
    // The bytes are copied in one run from data_ptr, which is right only for a tensor without gaps
    // or strides, and the header declares F32 for each.
    torch::Tensor c = t.second.contiguous().to(torch::kFloat32);
    // Offsets count from the start of the data, not of the file. The first tensor, 24 x 16 floats,
    // gets 0 to 1536; the next begins at 1536.
    size_t begin = data.size();
    data.append(static_cast<const char *>(c.data_ptr()), c.numel() * sizeof(float));
    header[t.first] = {{"dtype", "F32"}, {"shape", c.sizes().vec()}, {"data_offsets", {begin, data.size()}}};
  }
  std::string text = header.dump();
  // Spaces, which JSON ignores at its end, bring the header to a multiple of 8 so the data starts
  // aligned: 61 bytes get 3, 64 get none.
  text.append((8 - text.size() % 8) % 8, ' ');
  std::ofstream out(path, std::ios::binary);
  // Taken after the padding, since a reader finds the data by this length. It is written lowest
  // byte first, whatever the host's byte order.
  uint64_t length = text.size();
  for (int i = 0; i < 8; ++i) out.put(static_cast<char>((length >> (8 * i)) & 0xff));
  out << text << data;
}

// Writes the model into folder (which must exist); returns its tensors.
inline std::map<std::string, torch::Tensor> WriteTinyWhisper(const std::string &folder) {
  // d must be divisible by heads: here each head gets 8 of the 16.
  const int64_t d = 16, ffn = 32, heads = 2, layers = 2, source = 50, target = 24;
  nlohmann::json config = {{"d_model", d},
                           {"encoder_layers", layers},
                           {"encoder_attention_heads", heads},
                           {"encoder_ffn_dim", ffn},
                           {"decoder_layers", layers},
                           {"decoder_attention_heads", heads},
                           {"decoder_ffn_dim", ffn},
                           {"vocab_size", kTinyVocab},
                           {"num_mel_bins", kTinyMelBins},
                           {"max_source_positions", source},
                           {"max_target_positions", target}};
  std::ofstream(folder + "/config.json") << config.dump(1);
  // With a fixed seed the weights are the same on each run. They also depend on the order of the
  // calls below, so moving or inserting one changes the tensors after it.
  torch::manual_seed(7);
  std::map<std::string, torch::Tensor> w;
  auto add = [&](const std::string &name, std::vector<int64_t> shape) { w[name] = torch::randn(shape) * 0.3; };
  auto norm = [&](const std::string &name) {
    w[name + ".weight"] = 1 + torch::randn({d}) * 0.1;
    w[name + ".bias"] = torch::randn({d}) * 0.1;
  };
  auto attention = [&](const std::string &name) {
    for (const char *p : {"q_proj", "k_proj", "v_proj", "out_proj"}) add(name + "." + p + ".weight", {d, d});
    // k_proj has no bias in Whisper's layout.
    for (const char *p : {"q_proj", "v_proj", "out_proj"}) add(name + "." + p + ".bias", {d});
  };
  auto block = [&](const std::string &p) {
    add(p + ".fc1.weight", {ffn, d});
    add(p + ".fc1.bias", {ffn});
    add(p + ".fc2.weight", {d, ffn});
    add(p + ".fc2.bias", {d});
    norm(p + ".final_layer_norm");
    norm(p + ".self_attn_layer_norm");
    attention(p + ".self_attn");
  };
  add("model.encoder.conv1.weight", {d, kTinyMelBins, 3});
  add("model.encoder.conv1.bias", {d});
  add("model.encoder.conv2.weight", {d, d, 3});
  add("model.encoder.conv2.bias", {d});
  add("model.encoder.embed_positions.weight", {source, d});
  norm("model.encoder.layer_norm");
  // No output projection is written: Whisper reuses this table to score the tokens.
  add("model.decoder.embed_tokens.weight", {kTinyVocab, d});
  add("model.decoder.embed_positions.weight", {target, d});
  norm("model.decoder.layer_norm");
  for (int i = 0; i < layers; ++i) {
    block("model.encoder.layers." + std::to_string(i));
    std::string p = "model.decoder.layers." + std::to_string(i);
    block(p);
    // Only decoder layers attend to the encoder's output, so these come on top of the shared
    // block.
    norm(p + ".encoder_attn_layer_norm");
    attention(p + ".encoder_attn");
  }
  WriteSafetensors(folder + "/model.safetensors", w);
  return w;
}

// The special tokens of the tiny vocabulary: text is 0..39.
inline velmora::whisper::GenerationSettings TinySettings() {
  velmora::whisper::GenerationSettings s;
  s.eot = 40;
  s.sot = 41;
  s.languages = {{"en", 42}, {"ko", 43}};
  s.transcribe = 44;
  s.no_speech = 45;
  s.no_timestamps = 46;
  s.timestamp_begin = 47;  // 47..63: 0.00 s to 0.32 s
  s.max_initial_timestamp = 5;
  s.suppress_tokens = {3};
  // 40 is the end token set above, so this list holds it beside an ordinary text id.
  s.begin_suppress_tokens = {4, 40};
  return s;
}

}  // namespace wtest

#endif
