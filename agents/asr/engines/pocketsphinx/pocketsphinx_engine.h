// The PocketSphinx engine: a decoder for one model, searching either the
// model's language model (dictation) or a JSGF command grammar.
#ifndef VELMORA_AGENTS_ASR_ENGINES_POCKETSPHINX_POCKETSPHINX_ENGINE_H
#define VELMORA_AGENTS_ASR_ENGINES_POCKETSPHINX_POCKETSPHINX_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "engine_registry.h"
#include "pocketsphinx_model.h"

typedef struct ps_decoder_s ps_decoder_t;
typedef struct cmd_ln_s cmd_ln_t;
typedef struct fe_s fe_t;

namespace velmora {
namespace asr {

// Checks JSGF source text: its size, the "#JSGF" header, balanced brackets
// and quotes, and then the parser, which must find a public rule.
bool CheckJsgfGrammar(const std::string &grammar, std::string *error);

// The engine's entry of the registry ("pocketsphinx").
const EngineType &PocketSphinxEngineType();

class PocketSphinxEngine : public Engine {
 public:
  // setup.options.grammar: JSGF source, or empty for the model's language
  // model.
  static std::unique_ptr<Engine> Create(const EngineSetup &setup, std::string *error);
  ~PocketSphinxEngine() override;

  bool StartUtterance(const UtteranceOptions &options) override;
  // Decodes 16 kHz mono audio. The first 1.5 s of an utterance are kept
  // and decoded again once the utterance's own cepstral mean is known from
  // them (see pocketsphinx_engine.cc); hypotheses until then are
  // provisional, from a cheaper search.
  bool Process(const int16_t *samples, size_t count) override;
  std::string Hypothesis() override;
  std::string EndUtterance() override;
  bool in_utterance() const override { return in_utterance_; }
  // Forgets the noise level and cepstral mean.
  void ResetAdaptation() override;

 private:
  explicit PocketSphinxEngine(const EngineSetup &setup) : Engine(setup.pool_key, setup.options) {}
  // Makes the dictation search: the model's language model, interpolated
  // with its domain model when it has one.
  bool SetDictation(const PocketSphinxModel &model, const std::string &language, std::string *error);
  // Sets the cepstral mean from the held-back audio and decodes it.
  bool DecodeHeldBack();
  // Makes a dictation search the current one, with this phone-loop
  // lookahead (frames; 0: none).
  bool SetSearch(const char *name, long lookahead);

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

}  // namespace asr
}  // namespace velmora

#endif
