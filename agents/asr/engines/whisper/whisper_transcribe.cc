// whisper_transcribe: a measuring tool, not installed. Loads a Whisper model
// (hub repo id or folder) and transcribes 16 kHz WAV files: one line per
// file on standard output, "FILE<TAB>TEXT"; timings and memory on standard
// error.
//
//   whisper_transcribe [--model openai/whisper-base] [--language en-US]
//                      [--precision fp16|fp32]
//                      [--full-window | --padding S] [--partials MS]
//                      [--beams N] [--length-penalty A] [--fallback]
//                      [--prompt FILE] [--tokens] FILE.wav...
//
// --stages times the model's two halves on each clip instead: the encoder on
// the clip and its padding, and 30 single-token decoder steps;
// --compare loads the model in both precisions and reports, per clip, the
// largest difference of their logits over the prompt and the single
// precision model's greedy text, and whether every step's choice agrees;
// --precision holds the weights so (default: VELMORA_WHISPER_PRECISION, else
// the engine's default);
// --full-window pads each clip to the 30 s window instead of cutting the
// encoder's context to it, --padding S adds S seconds of silence after it
// (default 1, as the agent's engine does); --partials MS also recognises the audio so far
// every MS milliseconds of audio, as a live dictation would, and counts that
// time in the real-time factor; each recognition takes the previous one's
// tokens as its draft unless --no-drafts; --beams N decodes the final
// recognition with N beams (1: greedy; default: VELMORA_WHISPER_BEAMS, else
// the engine's default), the partial ones always greedily, the beams ranked
// with the length penalty A (DecodeOptions::length_penalty); --fallback
// decodes unsure final results again by drawing at higher temperatures (see
// DecodeOptions::fallback; the engine does not); --prompt FILE decodes
// every recognition after a command prompt file (see command_prompt.h);
// --tokens prints each final result's tokens, timestamps included, to
// standard error.
#include <sndfile.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_prompt.h"
#include "torch_runtime.h"
#include "whisper_recognizer.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

// CPU time of the process (user + system) in ms: what a busy machine's
// other work does not add to, unlike the wall clock.
double CpuMs() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

long PeakResidentMb() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

bool ReadWav(const std::string &path, std::vector<float> *samples, std::string *error) {
  SF_INFO info = {};
  SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    *error = path + ": " + sf_strerror(nullptr);
    return false;
  }
  if (info.samplerate != 16000 || info.channels != 1) {
    *error = path + ": not 16 kHz mono (convert it with sox FILE -r 16000 -c 1 OUT.wav)";
    sf_close(file);
    return false;
  }
  samples->resize(static_cast<size_t>(info.frames));
  samples->resize(static_cast<size_t>(sf_readf_float(file, samples->data(), info.frames)));
  sf_close(file);
  return true;
}

// The encoder on the clip (with padding), then decoder steps one token at a
// time as greedy search makes them.
void TimeStages(const velmora::whisper::WhisperRecognizer &recognizer, const std::vector<float> &samples,
                double padding, const std::string &path) {
  namespace w = velmora::whisper;
  std::string error;
  auto log_mel = w::LogMelSpectrogram::Create(recognizer.model().config().num_mel_bins, &error);
  w::LogMel mel;
  size_t frames = std::min(samples.size() / w::kHopLength + static_cast<size_t>(padding * 100), w::kWindowFrames);
  frames -= frames % 2;
  if (!log_mel || !log_mel->ComputePadded(samples.data(), samples.size(), frames, &mel, &error)) {
    fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
    return;
  }
  torch::Tensor input = torch::from_blob(mel.values.data(), {mel.num_mel_bins, static_cast<int64_t>(mel.frames)});
  const auto &model = recognizer.model();
  const auto &settings = recognizer.decoder().settings();
  auto t = Clock::now();
  torch::Tensor features = model.Encode(input);
  const double encode_ms = Ms(t);
  const long encode_peak_mb = PeakResidentMb();
  t = Clock::now();
  auto state = model.StartDecoder(features);
  std::vector<int64_t> prompt = {settings.sot};
  if (!settings.languages.empty()) prompt.push_back(settings.transcribe);
  prompt.push_back(settings.no_timestamps);
  model.Decode(state, prompt, true);
  const double start_ms = Ms(t);
  const int steps = 30;
  t = Clock::now();
  int64_t token = settings.eot - 1;
  for (int i = 0; i < steps; ++i) token = model.Decode(state, {token}, true).argmax().item<int64_t>();
  fprintf(stderr, "%s: %zu frames, encoder %.0f ms (peak RSS %ld MB), cross keys + prompt %.0f ms, %.1f ms a token (peak RSS %ld MB)\n",
          path.c_str(), mel.frames, encode_ms, encode_peak_mb, start_ms, Ms(t) / steps, PeakResidentMb());
}

// The logits of the prompt and of the single-precision model's greedy
// tokens (the full 30 s window, as the reference computes), in both
// precisions.
int ComparePrecisions(const std::string &model_name, const std::vector<std::string> &files) {
  namespace w = velmora::whisper;
  std::string error;
  auto single = w::WhisperRecognizer::Load(model_name, w::WeightPrecision::kFloat32, &error);
  auto half = single ? w::WhisperRecognizer::Load(model_name, w::WeightPrecision::kFloat16, &error) : nullptr;
  auto log_mel = half ? w::LogMelSpectrogram::Create(single->model().config().num_mel_bins, &error) : nullptr;
  if (!log_mel) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const auto &settings = single->decoder().settings();
  for (const std::string &path : files) {
    std::vector<float> samples;
    w::LogMel mel;
    if (!ReadWav(path, &samples, &error) ||
        !log_mel->ComputePadded(samples.data(), samples.size(), w::kWindowFrames, &mel, &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    torch::Tensor input = torch::from_blob(mel.values.data(), {mel.num_mel_bins, static_cast<int64_t>(mel.frames)});
    w::DecodeOptions options;
    options.language = single->LanguageOf("en-US");
    std::vector<int64_t> tokens = {settings.sot};
    if (!settings.languages.empty()) {
      tokens.push_back(settings.languages.at(options.language));
      tokens.push_back(settings.transcribe);
    }
    tokens.push_back(settings.no_timestamps);
    const size_t prompt = tokens.size();
    for (int64_t id : single->decoder().DecodeWindow(input, options).tokens) tokens.push_back(id);
    torch::Tensor logits[2];
    const w::WhisperRecognizer *models[2] = {single.get(), half.get()};
    for (int i = 0; i < 2; ++i) {
      const auto &model = models[i]->model();
      auto state = model.StartDecoder(model.Encode(input));
      logits[i] = model.Decode(state, tokens, false);
    }
    const float largest = (logits[1] - logits[0]).abs().max().item<float>();
    const float spread = logits[0].abs().max().item<float>();
    torch::Tensor steps = logits[0].narrow(0, prompt - 1, static_cast<int64_t>(tokens.size() - prompt + 1));
    torch::Tensor half_steps = logits[1].narrow(0, prompt - 1, steps.size(0));
    const bool same = torch::equal(steps.argmax(1), half_steps.argmax(1));
    printf("%s\t%zu positions\tlargest |fp16 - fp32| logit %.2e (logits up to %.1f)\t%s\n", path.c_str(),
           tokens.size(), largest, spread, same ? "same greedy choices" : "CHOICES DIFFER");
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::string model_name = "openai/whisper-base";
  std::string language = "en-US";
  double padding = 1.0;  // as the agent's engine
  double min_context = 0;  // the final recognition's shortest context (the engine's: its model's)
  bool use_drafts = true;
  std::string prompt_file;
  bool print_tokens = false;
  bool stages = false;
  bool compare = false;
  int partials_ms = 0;
  int beams = 0;  // 0: the recognizer's
  bool fallback = false;
  bool has_length_penalty = false;
  double length_penalty = 0;
  std::string precision_name;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--model" && i + 1 < argc) {
      model_name = argv[++i];
    } else if (arg == "--language" && i + 1 < argc) {
      language = argv[++i];
    } else if (arg == "--partials" && i + 1 < argc) {
      partials_ms = atoi(argv[++i]);
    } else if (arg == "--length-penalty" && i + 1 < argc) {
      length_penalty = atof(argv[++i]);
      has_length_penalty = true;
    } else if (arg == "--fallback") {
      fallback = true;
    } else if (arg == "--beams" && i + 1 < argc) {
      beams = atoi(argv[++i]);
    } else if (arg == "--precision" && i + 1 < argc) {
      precision_name = argv[++i];
    } else if (arg == "--compare") {
      compare = true;
    } else if (arg == "--stages") {
      stages = true;
    } else if (arg == "--prompt" && i + 1 < argc) {
      prompt_file = argv[++i];
    } else if (arg == "--tokens") {
      print_tokens = true;
    } else if (arg == "--no-drafts") {
      use_drafts = false;
    } else if (arg == "--full-window") {
      padding = 30;
    } else if (arg == "--padding" && i + 1 < argc) {
      padding = atof(argv[++i]);
    } else if (arg == "--min-context" && i + 1 < argc) {
      min_context = atof(argv[++i]);
    } else if (arg[0] == '-') {
      fprintf(stderr, "usage: %s [--model ID|DIR] [--language TAG] [--precision fp16|fp32] [--full-window | --padding S] [--min-context S] [--partials MS] [--no-drafts] [--beams N] [--length-penalty A] [--fallback] [--prompt FILE] [--tokens] FILE.wav...\n",
              argv[0]);
      return arg == "--help" ? 0 : 2;
    } else {
      files.push_back(arg);
    }
  }
  velmora::neural::RuntimeSetup runtime = velmora::neural::SetUpInference("WHISPER");
  fprintf(stderr, "runtime: %d CPUs, %d libtorch + %d BLAS threads, BLAS %s\n", runtime.cpus,
          runtime.torch_threads, runtime.blas_threads, runtime.blas.c_str());
  std::string error;
  velmora::whisper::WeightPrecision precision;
  if (precision_name.empty() ? !velmora::whisper::WhisperRecognizer::PrecisionFromEnvironment(&precision, &error)
                             : !velmora::whisper::ParseWeightPrecision(precision_name, &precision)) {
    fprintf(stderr, "%s\n", error.empty() ? ("not a precision: " + precision_name).c_str() : error.c_str());
    return 2;
  }
  if (compare) return ComparePrecisions(model_name, files);
  auto start = Clock::now();
  auto recognizer = velmora::whisper::WhisperRecognizer::Load(model_name, precision, &error);
  if (!recognizer) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  fprintf(stderr, "load: %.0f ms (%s, %s, %zu MB of weights), peak RSS %ld MB\n", Ms(start),
          recognizer->folder().c_str(), velmora::whisper::WeightPrecisionName(precision),
          recognizer->model().weight_bytes() >> 20, PeakResidentMb());
  velmora::whisper::DecodeOptions options;
  options.language = recognizer->LanguageOf(language);
  if (options.language.empty()) {
    fprintf(stderr, "the model does not know the language %s\n", language.c_str());
    return 1;
  }
  if (!prompt_file.empty()) {
    std::string text;
    bool present = false;
    if (!velmora::whisper::ReadCommandPrompt(prompt_file, &text, &present, &error) || !present ||
        !velmora::whisper::CommandPromptTokens(recognizer->tokenizer(), text, &options.previous_text, &error)) {
      fprintf(stderr, "%s: %s\n", prompt_file.c_str(), present ? error.c_str() : "no such file");
      return 1;
    }
  }
  velmora::whisper::DecodeOptions final_options = options;
  final_options.beams = beams > 0 ? beams : recognizer->final_beams();
  final_options.fallback = fallback;
  if (has_length_penalty) final_options.length_penalty = length_penalty;
  double audio_s = 0, busy_ms = 0, final_ms_total = 0, cpu_total_ms = 0;
  int failures = 0;
  for (const std::string &path : files) {
    std::vector<float> samples;
    if (!ReadWav(path, &samples, &error)) {
      fprintf(stderr, "%s\n", error.c_str());
      ++failures;
      continue;
    }
    if (stages) {
      TimeStages(*recognizer, samples, padding, path);
      continue;
    }
    velmora::whisper::Recognition result;
    double partial_ms = 0;
    const double cpu_start = CpuMs();
    if (partials_ms > 0) {
      size_t step = static_cast<size_t>(partials_ms) * 16;
      for (size_t n = step; n < samples.size(); n += step) {
        auto t = Clock::now();
        std::vector<int64_t> draft = use_drafts ? result.tokens : std::vector<int64_t>();
        recognizer->Recognize(samples.data(), n, options, &result, &error, padding, draft);
        partial_ms += Ms(t);
      }
    }
    auto t = Clock::now();
    std::vector<int64_t> draft = use_drafts ? result.tokens : std::vector<int64_t>();
    const double final_padding = std::max(padding, min_context - samples.size() / 16000.0);
    if (!recognizer->Recognize(samples.data(), samples.size(), final_options, &result, &error, final_padding, draft)) {
      fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
      ++failures;
      continue;
    }
    double final_ms = Ms(t);
    double cpu_ms = CpuMs() - cpu_start;
    cpu_total_ms += cpu_ms;
    double seconds = samples.size() / 16000.0;
    audio_s += seconds;
    busy_ms += partial_ms + final_ms;
    final_ms_total += final_ms;
    printf("%s\t%s\n", path.c_str(), result.text.c_str());
    if (print_tokens) {
      std::string line;
      for (int64_t id : result.tokens) {
        const auto &tokenizer = recognizer->tokenizer();
        line += tokenizer.IsTimestamp(static_cast<int>(id))
                    ? "<|" + std::to_string(tokenizer.TimestampSeconds(static_cast<int>(id))).substr(0, 4) + "|>"
                    : tokenizer.Decode({static_cast<int>(id)});
      }
      fprintf(stderr, "%s: %s\n", path.c_str(), line.c_str());
    }
    fflush(stdout);
    fprintf(stderr,
            "%s: %.2f s audio, final %.0f ms, partials %.0f ms, RTF %.3f (CPU %.3f), no-speech %.2f, logprob %.2f%s\n",
            path.c_str(), seconds, final_ms, partial_ms, (partial_ms + final_ms) / 1000.0 / seconds,
            cpu_ms / 1000.0 / seconds,
            result.no_speech_prob, result.avg_logprob, result.looped ? ", loop cut" : "");
  }
  if (audio_s > 0)
    fprintf(stderr, "total: %.1f s audio, RTF %.3f (CPU %.3f), mean final %.0f ms, peak RSS %ld MB\n", audio_s,
            busy_ms / 1000.0 / audio_s, cpu_total_ms / 1000.0 / audio_s, final_ms_total / files.size(),
            PeakResidentMb());
  return failures ? 1 : 0;
}
