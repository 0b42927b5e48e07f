// The ASR agent's dictation with and without partial results, engine in
// process: each WAV file goes through a Recognition (speech detection,
// utterances, partial hypotheses every 250 ms as the agent asks for them)
// in 10 ms blocks, as fast as the engine takes them, and is finished. In
// the same run, for every file and in alternating rounds:
//
//   pocketsphinx           PocketSphinx with partials (the engine without a model download)
//   whisper, no partials   the Whisper engine, final text only
//   whisper, whole so far  partials from the utterance so far (cost grows with it)
//   whisper, window S s    partials from a window of at most S s (the agent's: 4)
//   ... + MODEL            the same with a smaller model's partials (--partial-model;
//                          default the agent's for en-US; none: left out)
//   ..., command           the last of these for a spoken command: after the
//                          command prompt (VELMORA_ASR_COMMAND_PROMPTS, else the
//                          source tree's) when VELMORA_WHISPER_COMMAND_PROMPT=1,
//                          else the same as the last
//
// The model is the agent's for en-US (its English-only one when installed),
// or --model's.
//
// Prints a Markdown table: real-time factor (wall clock, and CPU time over
// the audio), the time from the last block to the final text, the partial
// runs and the most audio between two of them, the words of the last
// partial hypothesis that the final text changed, and the final text.
//
//   bench-dictation-partials [--model REPO|DIR] [--partial-model REPO|DIR] [--partial-padding S]
//                            [--rounds N] [--windows 3,4,6] FILE.wav...
//
// Run it pinned (taskset -c 0,1) with the BLAS threads it should have
// (VELMORA_NEURAL_THREADS); bench/partials.sh makes clips and runs it.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine_registry.h"
#include "recognition.h"
#include "wav_file.h"
#include "whisper_engine.h"
#include "word_error_rate.h"

namespace {

using velmora::asr::Engine;
using velmora::asr::EngineSetup;
using velmora::asr::ModelSpec;
using velmora::asr::Recognition;
using velmora::asr::RecognitionEvent;
using velmora::asr::UtteranceOptions;
using velmora::asr::WhisperEngine;
using velmora::asr::WhisperPartialSettings;
using Clock = std::chrono::steady_clock;

struct Clip {
  std::string path;
  std::vector<int16_t> samples;  // 16 kHz mono
  double seconds() const { return samples.size() / 16000.0; }
};

bool ReadClip(const std::string &path, Clip *clip) {
  vtest::Audio audio;
  std::string error;
  if (!vtest::ReadWav(path, &audio, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  if (audio.rate != 16000 || audio.channels != 1) {
    fprintf(stderr, "%s: not 16 kHz mono\n", path.c_str());
    return false;
  }
  clip->path = path;
  clip->samples = std::move(audio.samples);
  return !clip->samples.empty();
}

double CpuSeconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct Variant {
  std::string name;
  bool partials;
  std::unique_ptr<Engine> engine;
  WhisperEngine *whisper = nullptr;  // engine, when it is the Whisper engine
  bool spoken_command = false;
};

struct Run {
  double wall = 0, cpu = 0, final_ms = 0;
  size_t runs = 0, skipped = 0, longest_gap = 0, longest_window = 0;
  double last_partial_wer = 0;
  std::string text;
};

Run Dictate(Variant &v, const Clip &clip) {
  Run run;
  if (v.whisper) v.whisper->ResetPartialStats();
  Recognition rec(std::move(v.engine), false, v.partials, v.spoken_command);
  std::string error;
  if (!rec.Open({16000, 1}, &error)) {
    fprintf(stderr, "%s\n", error.c_str());
    exit(1);
  }
  std::vector<RecognitionEvent> events;
  std::string last_partial;
  const double cpu_start = CpuSeconds();
  const Clock::time_point start = Clock::now();
  for (size_t i = 0; i < clip.samples.size() && !rec.over(); i += 160) {
    events.clear();
    rec.Feed(clip.samples.data() + i, std::min<size_t>(160, clip.samples.size() - i), &events);
    for (const RecognitionEvent &e : events)
      if (e.kind == RecognitionEvent::kPartial) last_partial = e.text;
  }
  const Clock::time_point fed = Clock::now();
  run.text = rec.Finish();
  const Clock::time_point done = Clock::now();
  run.cpu = CpuSeconds() - cpu_start;
  run.wall = std::chrono::duration<double>(done - start).count();
  run.final_ms = std::chrono::duration<double, std::milli>(done - fed).count();
  run.last_partial_wer = v.partials ? vtest::WordErrorRate({run.text}, {last_partial}) : 0.0;
  v.engine = rec.Release();
  if (v.whisper) {
    const WhisperEngine::PartialStats &after = v.whisper->partial_stats();
    run.runs = after.runs;
    run.skipped = after.skipped;
    run.longest_gap = after.longest_gap;
    run.longest_window = after.longest_window;
  }
  return run;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

std::vector<double> ParseList(const std::string &text) {
  std::vector<double> values;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) values.push_back(atof(item.c_str()));
  return values;
}

}  // namespace

int main(int argc, char **argv) {
  std::string model, partial_model;
  bool partial_model_given = false;
  double partial_padding = WhisperPartialSettings().padding_seconds;
  int rounds = 3;
  std::vector<double> windows = {4};
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--model" && i + 1 < argc) {
      model = argv[++i];
    } else if (arg == "--partial-model" && i + 1 < argc) {
      partial_model = argv[++i];
      partial_model_given = true;
    } else if (arg == "--partial-padding" && i + 1 < argc) {
      partial_padding = atof(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, atoi(argv[++i]));
    } else if (arg == "--windows" && i + 1 < argc) {
      windows = ParseList(argv[++i]);
    } else if (arg[0] == '-') {
      fprintf(stderr,
              "usage: %s [--model REPO|DIR] [--partial-model REPO|DIR] [--partial-padding S] [--rounds N] "
              "[--windows 3,4,6] FILE.wav...\n",
              argv[0]);
      return 2;
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.empty()) {
    fprintf(stderr, "no WAV files (16 kHz mono) given\n");
    return 2;
  }
  std::vector<Clip> clips(paths.size());
  for (size_t i = 0; i < paths.size(); ++i)
    if (!ReadClip(paths[i], &clips[i])) return 1;
  if (!getenv("VELMORA_ASR_DOMAIN_LM")) setenv("VELMORA_ASR_DOMAIN_LM", BENCH_ASR_DOMAIN_LM, 1);
  if (!getenv("VELMORA_ASR_COMMAND_PROMPTS")) setenv("VELMORA_ASR_COMMAND_PROMPTS", BENCH_COMMAND_PROMPTS, 1);

  const velmora::asr::EngineType *ps_type = velmora::asr::FindEngineType("pocketsphinx");
  const velmora::asr::EngineType *whisper_type = velmora::asr::FindEngineType("whisper");
  ModelSpec ps_model = ps_type->builtin_models("BENCH").front();
  ModelSpec whisper_model = whisper_type->builtin_models("BENCH").front();
  UtteranceOptions options;
  options.language = "en-US";
  if (!model.empty()) {
    // The model given serves English, not the agent's English-only one.
    whisper_model.settings["model"] = model;
    whisper_model.settings.erase("english_model");
  }
  // The agent's models for en-US; its partial model by default.
  const velmora::asr::WhisperModels agent_models = velmora::asr::WhisperModelsFor(whisper_model, "en-US");
  if (!partial_model_given) partial_model = agent_models.partial_model;
  whisper_model.settings["model"] = agent_models.model;
  whisper_model.settings.erase("english_model");

  std::vector<Variant> variants;
  std::string error;
  variants.push_back({"pocketsphinx", true, velmora::asr::CreateEngine(ps_model, options, &error)});
  if (!variants.back().engine) {
    fprintf(stderr, "pocketsphinx: %s\n", error.c_str());
    return 1;
  }
  auto add_whisper = [&](const std::string &name, bool partials, const WhisperPartialSettings &settings,
                         bool spoken_command = false) {
    EngineSetup setup = {whisper_model, options, name};
    std::unique_ptr<WhisperEngine> engine = WhisperEngine::Create(setup, settings, &error);
    if (!engine) {
      fprintf(stderr, "whisper: %s\n", error.c_str());
      exit(1);
    }
    WhisperEngine *raw = engine.get();
    variants.push_back({name, partials, std::move(engine), raw, spoken_command});
  };
  const Clock::time_point load = Clock::now();
  add_whisper("whisper, no partials", false, WhisperPartialSettings());
  fprintf(stderr, "whisper model %s loaded in %.0f ms\n", whisper_model.Get("model").c_str(),
          std::chrono::duration<double, std::milli>(Clock::now() - load).count());
  WhisperPartialSettings whole;
  whole.window.max_samples = SIZE_MAX;
  whole.padding_seconds = partial_padding;
  add_whisper("whisper, whole so far", true, whole);
  std::vector<std::string> partial_models = {""};
  if (!partial_model.empty() && partial_model != "none") partial_models.push_back(partial_model);
  for (const std::string &other : partial_models) {
    for (double w : windows) {
      WhisperPartialSettings bounded;
      bounded.window.max_samples = static_cast<size_t>(w * 16000);
      bounded.padding_seconds = partial_padding;
      bounded.model = other;
      char name[256];
      snprintf(name, sizeof name, "whisper, window %g s%s%s", w, other.empty() ? "" : " + ", other.c_str());
      add_whisper(name, true, bounded);
    }
  }
  {
    const std::string name = variants.back().name + ", command";
    WhisperPartialSettings bounded;
    bounded.window.max_samples = static_cast<size_t>(windows.empty() ? 4 * 16000 : windows.back() * 16000);
    bounded.padding_seconds = partial_padding;
    bounded.model = partial_models.back();
    add_whisper(name, true, bounded, true);
  }

  // Warm-up: the first recognition of each engine pays for allocations.
  for (Variant &v : variants) Dictate(v, clips.front());

  std::vector<std::vector<std::vector<Run>>> runs(clips.size(), std::vector<std::vector<Run>>(variants.size()));
  for (int r = 0; r < rounds; ++r) {
    for (size_t c = 0; c < clips.size(); ++c) {
      // Alternate the order so that a change of the machine's load falls on
      // every variant alike.
      for (size_t k = 0; k < variants.size(); ++k) {
        size_t v = (r % 2 == 0) ? k : variants.size() - 1 - k;
        runs[c][v].push_back(Dictate(variants[v], clips[c]));
      }
    }
  }

  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  printf("Medians of %d rounds; peak RSS of the process %ld MB.\n\n", rounds, usage.ru_maxrss / 1024);
  printf("| clip | s | variant | RTF | CPU s / s | final ms | partial runs (skipped) | most audio between runs, ms | "
         "longest window, s | last partial vs final, WER | final text |\n");
  printf("| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n");
  for (size_t c = 0; c < clips.size(); ++c) {
    const std::string name = clips[c].path.substr(clips[c].path.find_last_of('/') + 1);
    for (size_t v = 0; v < variants.size(); ++v) {
      std::vector<double> wall, cpu, final_ms, wer;
      for (const Run &run : runs[c][v]) {
        wall.push_back(run.wall / clips[c].seconds());
        cpu.push_back(run.cpu / clips[c].seconds());
        final_ms.push_back(run.final_ms);
        wer.push_back(run.last_partial_wer);
      }
      const Run &last = runs[c][v].back();
      std::string cadence = "-", gap = "-", window = "-", partial_wer = "-";
      if (variants[v].whisper && variants[v].partials) {
        cadence = std::to_string(last.runs) + " (" + std::to_string(last.skipped) + ")";
        gap = std::to_string(last.longest_gap / 16);
        char text[32];
        snprintf(text, sizeof text, "%.1f", last.longest_window / 16000.0);
        window = text;
      }
      if (variants[v].partials) {
        char text[32];
        snprintf(text, sizeof text, "%.0f%%", 100 * Median(wer));
        partial_wer = text;
      }
      printf("| %s | %.1f | %s | %.3f | %.3f | %.0f | %s | %s | %s | %s | %s |\n", name.c_str(), clips[c].seconds(),
             variants[v].name.c_str(), Median(wall), Median(cpu), Median(final_ms), cadence.c_str(), gap.c_str(),
             window.c_str(), partial_wer.c_str(), last.text.c_str());
    }
  }
  return 0;
}
