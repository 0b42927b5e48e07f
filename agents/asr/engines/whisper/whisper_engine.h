// The Whisper engine of the agent: dictation (no grammars) with a Whisper
// model from the hub's local cache or a folder. It keeps the utterance's
// audio and recognises all of it at the end. While it runs, a partial
// hypothesis comes every 500 ms of audio from recognising the window since
// the last committed point (see partial_window.h), so that its cost does not
// grow with the utterance; each run checks the previous run's tokens in one
// pass (see WhisperDecoder::DecodeWindow), and a greedy final recognition
// those of the partial runs. The final recognition searches with the
// recognizer's final_beams() beams, the partial runs greedily. The partial
// runs may use a smaller model beside
// the engine's (whisper-tiny beside the default model, when it is in the
// cache): the final text always comes from the engine's own model.
//
// Without a model folder the engine offers the default model
// (VELMORA_WHISPER_MODEL, else openai/whisper-base) for every language it
// knows, above PocketSphinx for dictation, and for English an English-only
// model when it is installed (VELMORA_WHISPER_ENGLISH_MODEL, else
// openai/whisper-base.en, with openai/whisper-tiny.en's partials); when
// none is in the cache the agent says so once and PocketSphinx serves. The
// models of a language are loaded by its first request, and the agent
// holds one language's models at a time (see resident_models.h): an engine
// holds its models only while it recognises, so a request of another
// language releases the idle pair before loading its own. A model folder's
// model.conf may name another: engine=whisper, model=REPO-ID or a folder,
// and partial_model= the same for its partial results.
//
// With VELMORA_WHISPER_COMMAND_PROMPT=1 spoken commands
// (UtteranceOptions::spoken_command) are recognised after the language's
// command prompt (see command_prompt.h), by the final and the partial model
// alike; off by default.
#ifndef VELMORA_AGENTS_ASR_ENGINES_WHISPER_WHISPER_ENGINE_H
#define VELMORA_AGENTS_ASR_ENGINES_WHISPER_WHISPER_ENGINE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "engine_registry.h"
#include "partial_window.h"
#include "whisper_recognizer.h"

namespace velmora {
namespace asr {

// The engine's entry of the registry ("whisper").
const EngineType &WhisperEngineType();

// The language tag the agent lists for a Whisper language code ("ko" ->
// "ko-KR"); empty for a code without one.
std::string WhisperLanguageTag(const std::string &code);

// The models that serve a request's language: english_model= (and
// english_partial_model=) for English when that model is installed and
// English-only, else model= and partial_model=. A partial model that is the
// model itself is left empty.
struct WhisperModels {
  std::string model;
  std::string partial_model;
};
WhisperModels WhisperModelsFor(const ModelSpec &spec, const std::string &language);

// The folders of the Whisper models loaded now.
std::vector<std::string> WhisperLoadedModels();

// How the engine makes partial hypotheses.
struct WhisperPartialSettings {
  // New audio between two partial recognitions.
  size_t every = 16000u / 2u;
  // The window a partial recognition looks at; a window of at most
  // window.max_samples is recognised whole (SIZE_MAX: the utterance so far,
  // at a cost that grows with it).
  whisper::PartialWindowBounds window = {16000u * 4u, 16000u * 3u / 2u, 16000u, 16000u / 10u};
  // Partial recognitions stop while they have taken more than this share of
  // the utterance's duration (wall clock), so that a busy machine, or audio
  // that comes faster than it is spoken, does not hold up the final result:
  // then they come less often.
  double budget = 0.25;
  // Silence after the window that a partial recognition's encoder sees.
  double padding_seconds = 1.0;
  // Another (smaller) model for partial recognitions: a hub repo id or a
  // folder; empty: the engine's own model.
  std::string model;
};

class WhisperEngine : public Engine {
 public:
  static std::unique_ptr<Engine> Create(const EngineSetup &setup, std::string *error);
  // With partial settings of the caller's (measurements).
  static std::unique_ptr<WhisperEngine> Create(const EngineSetup &setup, const WhisperPartialSettings &partials,
                                               std::string *error);

  bool StartUtterance(const UtteranceOptions &options) override;
  bool Process(const int16_t *samples, size_t count) override;
  std::string Hypothesis() override;
  std::string EndUtterance() override;
  bool in_utterance() const override { return in_utterance_; }
  void ResetAdaptation() override {}  // nothing carries over between utterances

  // Longest utterance kept: the agent splits speech at pauses long before.
  static constexpr size_t kMaxSamples = 10u * 60u * 16000u;
  // Silence after the audio that the encoder sees: with none the models
  // miss short commands' last words (see docs/agents.md). The final
  // recognition pads short audio further, to a context of
  // kMinContextSeconds; what the model says in that silence is dropped.
  // The English-only models need more: with 3 s they end short commands
  // after their first words ("take a photo of the garden" -> "Take a"),
  // and they miss the first word of audio that begins with it unless some
  // silence comes before (kEnglishOnlyLeadSeconds).
  static constexpr double kPaddingSeconds = 1.0;
  static constexpr double kMinContextSeconds = 3.0;
  static constexpr double kEnglishOnlyMinContextSeconds = 6.0;
  static constexpr double kEnglishOnlyLeadSeconds = 0.2;

  // What the engine's partial recognitions did since it was made or the
  // stats were reset.
  struct PartialStats {
    size_t runs = 0;            // partial hypotheses made
    size_t skipped = 0;         // due but left out, over the budget
    size_t longest_window = 0;  // samples recognised by one run, at most
    size_t longest_gap = 0;     // most new audio between two runs (samples)
    double seconds = 0;         // wall-clock time of the runs
  };
  const PartialStats &partial_stats() const { return stats_; }
  void ResetPartialStats() { stats_ = PartialStats(); }

 private:
  WhisperEngine(const EngineSetup &setup, std::string folder, const whisper::WhisperRecognizer &recognizer,
                std::string language, const WhisperPartialSettings &partials, std::string partial_folder,
                const whisper::WhisperRecognizer *partial_recognizer);
  // Takes the engine's models for an utterance; false (logged) when they
  // cannot be loaded.
  bool HoldModels();
  // Lets them go, so that another language's request may release them.
  void ReleaseModels();
  // Recognises audio_[begin, end) with draft and beams (1: greedy); false
  // (logged) on failure.
  bool Run(const whisper::WhisperRecognizer &recognizer, size_t begin, size_t end, double padding_seconds,
           const std::vector<int64_t> &draft, whisper::Recognition *result, int beams = 1);
  // The partial run: commits the window's start when it has grown too long,
  // then recognises the rest.
  void RunPartial();

  // The models' folders; partial_folder_ empty: the model's own.
  std::string folder_;
  std::string partial_folder_;
  // While in an utterance: the model, and that of the partial recognitions
  // (recognizer_ or a smaller model's).
  std::shared_ptr<const whisper::WhisperRecognizer> recognizer_;
  std::shared_ptr<const whisper::WhisperRecognizer> partial_recognizer_;
  bool english_only_ = false;
  bool drafts_carry_over_ = true;  // partial tokens are drafts of the final (one vocabulary)
  whisper::DecodeOptions decode_;
  WhisperPartialSettings partials_;
  bool in_utterance_ = false;
  bool partial_results_ = true;
  bool spoken_command_ = false;
  // The command prompt's tokens for each model (empty: none).
  std::vector<int64_t> command_prompt_;
  std::vector<int64_t> partial_command_prompt_;
  std::vector<float> audio_;
  size_t partial_at_ = 0;  // audio_.size() at the last partial run
  size_t committed_ = 0;   // the window starts here
  std::string committed_text_;               // of audio_[0, committed_)
  std::vector<int64_t> committed_tokens_;    // its tokens
  std::vector<int64_t> window_tokens_;       // of the last window: the next run's draft
  std::string hypothesis_;
  double partial_seconds_ = 0;  // of this utterance's partial runs
  PartialStats stats_;
};

}  // namespace asr
}  // namespace velmora

#endif
