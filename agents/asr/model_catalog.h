// The languages the agent can recognise and the model files of each: the
// built-in "en-US" (PocketSphinx's own model) plus one sub-folder of the
// models folder per further language, named by its language tag and holding
// a model.conf (see docs/agents.md). Dictation may interpolate the generic
// language model with a domain model of what users say to the device.
#ifndef VELMORA_AGENTS_ASR_MODEL_CATALOG_H
#define VELMORA_AGENTS_ASR_MODEL_CATALOG_H

#include <string>
#include <vector>

namespace velmora {
namespace asr {

struct ModelSpec {
  std::string language;
  std::string hmm;   // acoustic model folder
  std::string dict;  // pronunciation dictionary
  std::string lm;    // language model for dictation; empty: grammars only
  // Optional domain language model interpolated with lm for dictation, and
  // its weight (0 to 1; lm gets the rest).
  std::string domain_lm;
  float domain_weight = kDefaultDomainWeight;

  static constexpr float kDefaultDomainWeight = 0.5f;
};

class ModelCatalog {
 public:
  // The models folder: VELMORA_ASR_MODELS_DIR, else the installed default.
  static std::string DefaultModelsDir();
  // The built-in en-US model from PocketSphinx's model folder, with the
  // agent's domain model (VELMORA_ASR_DOMAIN_LM, else the installed one)
  // when that file is there.
  static ModelSpec BuiltinEnglish();
  // Where the built-in model's domain model is looked for.
  static std::string DomainModelPath();

  // Reads models_dir; unusable entries are logged under tag and skipped. A
  // folder "en-US" replaces the built-in model.
  void Load(const std::string &models_dir, const char *tag);
  // Adds or replaces one model (tests, or a caller with its own layout).
  void Add(const ModelSpec &spec);

  const ModelSpec *Find(const std::string &language) const;
  // en-US first, then the others in name order.
  std::vector<std::string> Languages() const;

 private:
  std::vector<ModelSpec> models_;
};

// A language tag as the agent accepts it: 2 to 35 characters of letters,
// digits, '-' and '_'.
bool IsLanguageTag(const std::string &text);

}  // namespace asr
}  // namespace velmora

#endif
