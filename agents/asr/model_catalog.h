// The languages the agent can recognise and the models that serve them:
// those the engines bring along (PocketSphinx's en-US) plus one sub-folder
// of the models folder per further model, named by its language tag and
// holding a model.conf (see docs/agents.md) whose engine= names the engine
// (default pocketsphinx) and whose other keys are that engine's.
#ifndef VELMORA_AGENTS_ASR_MODEL_CATALOG_H
#define VELMORA_AGENTS_ASR_MODEL_CATALOG_H

#include <set>
#include <string>
#include <vector>

#include "model_spec.h"

namespace velmora {
namespace asr {

struct EngineType;

class ModelCatalog {
 public:
  // The models folder: VELMORA_ASR_MODELS_DIR, else the installed default.
  static std::string DefaultModelsDir();

  // The engines' own models, then models_dir; unusable entries are logged
  // under tag (each problem once for the catalog's life) and skipped. A
  // folder's model replaces an engine's own one of the same engine and
  // language.
  void Load(const std::string &models_dir, const char *tag);
  // Adds or replaces one model (tests, or a caller with its own layout);
  // false with why when its engine is unknown or refuses it.
  bool Add(const ModelSpec &spec, std::string *why);

  // The model serving language: with a grammar one of an engine that can
  // do grammars, else the one of highest priority (ties: a folder's model
  // before an engine's own, then by engine order). Null when none.
  const ModelSpec *Choose(const std::string &language, bool grammar) const;
  // Choose(language, false).
  const ModelSpec *Find(const std::string &language) const { return Choose(language, false); }
  // Every language of every model: en-US first, then the others in name
  // order.
  std::vector<std::string> Languages() const;

 private:
  struct Entry {
    ModelSpec model;
    const EngineType *type;
    std::vector<std::string> languages;
  };
  // Logs a problem unless it was logged before.
  void Warn(const char *tag, const std::string &message);

  std::vector<Entry> entries_;
  std::set<std::string> warned_;
};

// A language tag as the agent accepts it: 2 to 35 characters of letters,
// digits, '-' and '_'.
bool IsLanguageTag(const std::string &text);

}  // namespace asr
}  // namespace velmora

#endif
