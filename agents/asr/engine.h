// What a recognition engine does for the agent: one utterance at a time of
// 16 kHz mono 16-bit audio in, the hypothesis so far and the final text out.
// An engine is made for one model, one language and one grammar (or none:
// dictation) and may be pooled for reuse by its key (see engine_pool.h);
// engines are listed in engines/engines.def (see engine_registry.h).
#ifndef VELMORA_AGENTS_ASR_ENGINE_H
#define VELMORA_AGENTS_ASR_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace velmora {
namespace asr {

// Largest grammar text the agent accepts.
constexpr size_t kMaxGrammarSize = 64 * 1024;

// What an utterance asks of an engine.
struct UtteranceOptions {
  std::string language;         // the language tag requested
  std::string grammar;          // JSGF source; empty: dictation
  bool partial_results = true;  // Hypothesis is asked for while it runs
  // The text is a spoken command (its application gives it to the NLU
  // agent), not free text of voice typing: an engine may expect that style.
  bool spoken_command = false;
};

class Engine {
 public:
  virtual ~Engine() = default;
  Engine(const Engine &) = delete;
  Engine &operator=(const Engine &) = delete;

  // Engines of equal keys are interchangeable (same engine, model, language
  // and grammar); the pool hands out an idle one for the same key.
  const std::string &pool_key() const { return pool_key_; }
  // What the engine was made for; every utterance has the same language and
  // grammar.
  const std::string &language() const { return options_.language; }
  const std::string &grammar() const { return options_.grammar; }

  // Starts an utterance (ending one still open). options: those the engine
  // was made for, partial_results as this utterance wants.
  virtual bool StartUtterance(const UtteranceOptions &options) = 0;
  // Takes the next audio of the utterance: 16 kHz, mono, 16-bit.
  virtual bool Process(const int16_t *samples, size_t count) = 0;
  // The best hypothesis so far ("" when none).
  virtual std::string Hypothesis() = 0;
  // Ends the utterance and returns its final text ("" when not in one).
  virtual std::string EndUtterance() = 0;
  virtual bool in_utterance() const = 0;
  // Forgets what the engine adapted to (noise level, channel), so a reused
  // engine starts every session as a new one would.
  virtual void ResetAdaptation() = 0;
  // The longest utterance the engine takes: longer speech is cut into
  // utterances (at a short pause after half of it when there is one).
  virtual double max_utterance_seconds() const { return 60.0; }

 protected:
  Engine(std::string pool_key, UtteranceOptions options)
      : pool_key_(std::move(pool_key)), options_(std::move(options)) {}

 private:
  std::string pool_key_;
  UtteranceOptions options_;
};

}  // namespace asr
}  // namespace velmora

#endif
