// The files of the Whisper front end's tests: the committed fixtures of
// tests/whisper/data and the models that scripts/fetch-models.sh puts in the
// hub cache.
#ifndef VELMORA_TESTS_WHISPER_TEST_FILES_H
#define VELMORA_TESTS_WHISPER_TEST_FILES_H

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace wtest {

inline std::string DataPath(const std::string &name) { return std::string(VELMORA_WHISPER_TEST_DATA) + "/" + name; }

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline nlohmann::json ReadJson(const std::string &path) { return nlohmann::json::parse(ReadFile(path)); }

// The samples of a 16-bit PCM WAV file as floats in [-1, 1) (s / 32768);
// empty when it is not one.
inline std::vector<float> ReadWav16(const std::string &path) {
  const std::string bytes = ReadFile(path);
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
  };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return {};
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = u32(at + 4);
    if (bytes.compare(at, 4, "data") == 0 && at + 8 + size <= bytes.size()) {
      std::vector<float> samples(size / 2);
      for (size_t i = 0; i < samples.size(); ++i) {
        const auto lo = static_cast<unsigned char>(bytes[at + 8 + 2 * i]);
        const auto hi = static_cast<unsigned char>(bytes[at + 9 + 2 * i]);
        samples[i] = static_cast<int16_t>(lo | hi << 8) / 32768.0f;
      }
      return samples;
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

// The snapshot folder of a model of the hub cache ($HF_HUB_CACHE, else
// $HF_HOME/hub, else $XDG_CACHE_HOME or ~/.cache, /huggingface/hub), or ""
// when it was not fetched.
inline std::string HubSnapshot(const std::string &org, const std::string &name) {
  auto env = [](const char *var) {
    const char *value = std::getenv(var);
    return std::string(value ? value : "");
  };
  std::string cache = env("HF_HUB_CACHE");
  if (cache.empty() && !env("HF_HOME").empty()) cache = env("HF_HOME") + "/hub";
  if (cache.empty() && !env("XDG_CACHE_HOME").empty()) cache = env("XDG_CACHE_HOME") + "/huggingface/hub";
  if (cache.empty()) cache = env("HOME") + "/.cache/huggingface/hub";
  const std::string repo = cache + "/models--" + org + "--" + name;
  std::string ref = ReadFile(repo + "/refs/main");
  while (!ref.empty() && (ref.back() == '\n' || ref.back() == '\r')) ref.pop_back();
  struct stat st;
  const std::string snapshot = repo + "/snapshots/" + ref;
  if (ref.empty() || stat(snapshot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return snapshot;
}

// The model folder of openai/whisper-tiny, the tests' model.
inline std::string WhisperTiny() { return HubSnapshot("openai", "whisper-tiny"); }
constexpr const char *kNoModel = "openai/whisper-tiny is not in the hub cache: run scripts/fetch-models.sh openai/whisper-tiny";

}  // namespace wtest

#endif
