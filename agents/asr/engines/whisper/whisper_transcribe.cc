// whisper_transcribe: a measuring tool, not installed. Loads a Whisper model
// (hub repo id or folder), transcribes WAV files and prints each one's text
// with its timings.
//
//   whisper_transcribe [--model openai/whisper-base] [--language en-US]
//                      [--full-window] [--mel-file MEL.f32] FILE.wav...
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub_cache.h"
#include "torch_runtime.h"
#include "whisper_decoding.h"
#include "whisper_model.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

long PeakResidentMb() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char **argv) {
  std::string model_name = "openai/whisper-base";
  std::string language = "en-US";
  std::string mel_file;
  bool full_window = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--model" && i + 1 < argc) {
      model_name = argv[++i];
    } else if (arg == "--language" && i + 1 < argc) {
      language = argv[++i];
    } else if (arg == "--mel-file" && i + 1 < argc) {
      mel_file = argv[++i];
    } else if (arg == "--full-window") {
      full_window = true;
    } else if (arg == "--help" || arg[0] == '-') {
      fprintf(stderr, "usage: %s [--model ID|DIR] [--language TAG] [--full-window] [--mel-file F] FILE.wav...\n",
              argv[0]);
      return arg == "--help" ? 0 : 2;
    } else {
      files.push_back(arg);
    }
  }
  velmora::neural::RuntimeSetup runtime = velmora::neural::SetUpInference("WHISPER");
  fprintf(stderr, "runtime: %d CPUs, %d libtorch + %d BLAS threads, BLAS %s\n", runtime.cpus,
          runtime.torch_threads, runtime.blas_threads, runtime.blas.c_str());
  auto start = Clock::now();
  std::string error;
  std::string folder = velmora::neural::FindModel(
      model_name, {"config.json", "model.safetensors", "generation_config.json", "added_tokens.json"}, &error);
  if (folder.empty()) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  auto model = velmora::whisper::WhisperModel::Load(folder, &error);
  if (!model) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::ifstream added_in(folder + "/added_tokens.json");
  nlohmann::json added = nlohmann::json::parse(added_in, nullptr, false);
  auto token_id = [&](const std::string &text) -> int64_t {
    auto it = added.find(text);
    return it != added.end() && it->is_number_integer() ? it->get<int64_t>() : -1;
  };
  velmora::whisper::GenerationSettings settings;
  if (!velmora::whisper::GenerationSettings::Read(folder, model->config().vocab_size, token_id, &settings, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  velmora::whisper::WhisperDecoder decoder(*model, settings);
  fprintf(stderr, "model %s loaded in %.0f ms, peak RSS %ld MB\n", folder.c_str(), Ms(start), PeakResidentMb());

  velmora::whisper::DecodeOptions options;
  options.language = velmora::whisper::LanguageOf(settings, language);
  if (!mel_file.empty()) {
    std::ifstream in(mel_file, std::ios::binary);
    std::vector<float> values(80 * 3000);
    in.read(reinterpret_cast<char *>(values.data()), values.size() * sizeof(float));
    torch::Tensor mel = torch::from_blob(values.data(), {80, 3000}).clone();
    int frames = full_window ? 3000 : std::stoi(files.empty() ? "3000" : files[0]);
    auto t = Clock::now();
    torch::Tensor features = model->Encode(mel.narrow(1, 0, frames));
    double encode_ms = Ms(t);
    auto state = model->StartDecoder(features);
    torch::Tensor prompt_logits = model->Decode(state, {settings.sot, settings.languages.at("en"), settings.transcribe,
                                                        settings.no_timestamps}, false);
    auto top = prompt_logits[3].topk(5);
    printf("encode %.0f ms; top ids", encode_ms);
    for (int i = 0; i < 5; ++i)
      printf(" %ld(%.4f)", std::get<1>(top)[i].item<int64_t>(), std::get<0>(top)[i].item<float>());
    printf("\nno_speech %.5f\n", torch::softmax(prompt_logits[0], 0)[settings.no_speech].item<float>());
    t = Clock::now();
    auto result = decoder.DecodeWindow(mel.narrow(1, 0, frames), options);
    printf("decode %.0f ms, ids:", Ms(t));
    for (auto id : result.text_tokens) printf(" %ld", id);
    printf("\navg_logprob %.3f no_speech %.3f looped %d\n", result.avg_logprob, result.no_speech_prob, result.looped);
    return 0;
  }
  return 0;
}
