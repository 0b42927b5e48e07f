// A PocketSphinx decoder for one model, searching either the model's
// language model (dictation) or a JSGF command grammar, and a small pool of
// idle decoders so that a recognition does not pay for loading the model
// each time.
#ifndef VELMORA_AGENTS_ASR_RECOGNIZER_H
#define VELMORA_AGENTS_ASR_RECOGNIZER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "model_catalog.h"

typedef struct ps_decoder_s ps_decoder_t;
typedef struct cmd_ln_s cmd_ln_t;
typedef struct fe_s fe_t;

namespace velmora {
namespace asr {

// Largest grammar text the agent accepts.
constexpr size_t kMaxGrammarSize = 64 * 1024;

// Checks JSGF source text: its size, the "#JSGF" header, balanced brackets
// and quotes, and then the parser, which must find a public rule.
bool CheckGrammar(const std::string &grammar, std::string *error);

class Decoder {
 public:
  // grammar: JSGF source, or empty for the model's language model.
  static std::unique_ptr<Decoder> Create(const ModelSpec &model, const std::string &grammar, std::string *error);
  ~Decoder();
  Decoder(const Decoder &) = delete;
  Decoder &operator=(const Decoder &) = delete;

  const std::string &language() const { return language_; }
  const std::string &grammar() const { return grammar_; }

  bool StartUtterance();
  // Decodes 16 kHz mono audio. The first 1.5 s of an utterance are kept
  // and decoded again once the utterance's own cepstral mean is known from
  // them (see recognizer.cc); hypotheses until then are provisional, from a
  // cheaper search.
  bool Process(const int16_t *samples, size_t count);
  // The best hypothesis so far ("" when none).
  std::string Hypothesis();
  // Ends the utterance and returns the final hypothesis.
  std::string EndUtterance();
  bool in_utterance() const { return in_utterance_; }
  // Forgets what the decoder adapted to (noise level, cepstral mean), so a
  // reused decoder starts every session as a new one would.
  void ResetAdaptation();

 private:
  Decoder() = default;
  // Makes the dictation search: the model's language model, interpolated
  // with its domain model when it has one.
  bool SetDictation(const ModelSpec &model, std::string *error);
  // Sets the cepstral mean from the held-back audio and decodes it.
  bool DecodeHeldBack();
  // Makes a dictation search the current one, with this phone-loop
  // lookahead (frames; 0: none).
  bool SetSearch(const char *name, long lookahead);

  std::string language_;
  std::string grammar_;
  cmd_ln_t *config_ = nullptr;
  ps_decoder_t *ps_ = nullptr;
  bool in_utterance_ = false;
  std::vector<float> initial_cmn_;  // cepstral mean right after loading
  fe_t *fe_ = nullptr;              // front end of our own, for the mean
  std::vector<int16_t> held_back_;  // start of the utterance, not decoded yet
  bool mean_known_ = false;         // the utterance's mean is set
  bool dictation_ = false;          // searches a language model, not a grammar
  long lookahead_ = 0;              // the full search's phone-loop lookahead
};

class DecoderPool {
 public:
  explicit DecoderPool(size_t max_idle = 2) : max_idle_(max_idle) {}
  // An idle decoder for this model and grammar, or a new one.
  std::unique_ptr<Decoder> Take(const ModelSpec &model, const std::string &grammar, std::string *error);
  // Keeps a decoder for reuse (the oldest idle one goes when full).
  void Give(std::unique_ptr<Decoder> decoder);
  size_t idle() const { return idle_.size(); }

 private:
  size_t max_idle_;
  std::deque<std::unique_ptr<Decoder>> idle_;
};

}  // namespace asr
}  // namespace velmora

#endif
