// The Whisper engine of the agent: dictation (no grammars) with a Whisper
// model from the hub's local cache or a folder. It keeps the utterance's
// audio and recognises all of it at the end; while it runs, a partial
// hypothesis comes from recognising the audio so far, each run checking the
// previous run's tokens in one pass (see WhisperDecoder::DecodeWindow).
//
// Without a model folder the engine offers the default model
// (VELMORA_WHISPER_MODEL, else openai/whisper-base) for every language it
// knows, above PocketSphinx for dictation; when that model is not in the
// cache the agent says so once and PocketSphinx serves. A model folder's
// model.conf may name another: engine=whisper, model=REPO-ID or a folder.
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
#include "whisper_recognizer.h"

namespace velmora {
namespace asr {

// The engine's entry of the registry ("whisper").
const EngineType &WhisperEngineType();

// The language tag the agent lists for a Whisper language code ("ko" ->
// "ko-KR"); empty for a code without one.
std::string WhisperLanguageTag(const std::string &code);

class WhisperEngine : public Engine {
 public:
  static std::unique_ptr<Engine> Create(const EngineSetup &setup, std::string *error);

  bool StartUtterance(const UtteranceOptions &options) override;
  bool Process(const int16_t *samples, size_t count) override;
  std::string Hypothesis() override;
  std::string EndUtterance() override;
  bool in_utterance() const override { return in_utterance_; }
  void ResetAdaptation() override {}  // nothing carries over between utterances

  // Longest utterance kept: the agent splits speech at pauses long before.
  static constexpr size_t kMaxSamples = 10u * 60u * 16000u;
  // New audio between two partial recognitions.
  static constexpr size_t kPartialEvery = 16000u / 2u;
  // Partial recognitions stop while they have taken more than this share
  // of the utterance's duration, so that the final one is not held up on a
  // busy machine: then they come less often.
  static constexpr double kPartialBudget = 0.2;
  // Silence after the utterance that the encoder sees: with none the models
  // miss short commands' last words (see docs/agents.md).
  static constexpr double kPaddingSeconds = 1.0;

 private:
  WhisperEngine(const EngineSetup &setup, std::shared_ptr<const whisper::WhisperRecognizer> recognizer,
                std::string language);
  bool Run(std::string *text);

  std::shared_ptr<const whisper::WhisperRecognizer> recognizer_;
  whisper::DecodeOptions decode_;
  bool in_utterance_ = false;
  bool partial_results_ = true;
  std::vector<float> audio_;
  size_t partial_at_ = 0;  // audio_.size() at the last partial run
  std::string hypothesis_;
  std::vector<int64_t> draft_;
  std::chrono::steady_clock::duration partial_time_{};
};

}  // namespace asr
}  // namespace velmora

#endif
