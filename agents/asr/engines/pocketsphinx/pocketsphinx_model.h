// A PocketSphinx model: its acoustic model, dictionary, language model for
// dictation and optional domain model, from the keys of its model.conf
// (hmm, dict, lm, domain_lm, domain_weight), and the model PocketSphinx
// brings along for en-US. Dictation may interpolate the generic language
// model with a domain model of what users say to the device.
#ifndef VELMORA_AGENTS_ASR_ENGINES_POCKETSPHINX_POCKETSPHINX_MODEL_H
#define VELMORA_AGENTS_ASR_ENGINES_POCKETSPHINX_POCKETSPHINX_MODEL_H

#include <string>

#include "model_spec.h"

namespace velmora {
namespace asr {

struct PocketSphinxModel {
  static constexpr float kDefaultDomainWeight = 0.5f;

  std::string hmm;   // acoustic model folder
  std::string dict;  // pronunciation dictionary
  std::string lm;    // language model for dictation; empty: grammars only
  // Optional domain language model interpolated with lm for dictation, and
  // its weight (0 to 1; lm gets the rest).
  std::string domain_lm;
  float domain_weight = kDefaultDomainWeight;

  // Reads and checks the settings of spec: the files named must be there;
  // false with why.
  static bool From(const ModelSpec &spec, PocketSphinxModel *out, std::string *why);
};

// The en-US model from PocketSphinx's model folder, with the agent's domain
// model (VELMORA_ASR_DOMAIN_LM, else the installed one) when that file is
// there.
ModelSpec PocketSphinxBuiltinEnglish();
// Where the built-in model's domain model is looked for.
std::string PocketSphinxDomainModelPath();

}  // namespace asr
}  // namespace velmora

#endif
