// The recognition engines built into the agent, one EngineType each. An
// engine lives in its own folder under engines/ and is listed by one line
// of engines/engines.def:
//
//   VELMORA_ASR_ENGINE(PocketSphinx)
//
// which names the function `const EngineType &PocketSphinxEngineType()` the
// folder defines. The name in the type is what model.conf's engine= says.
#ifndef VELMORA_AGENTS_ASR_ENGINE_REGISTRY_H
#define VELMORA_AGENTS_ASR_ENGINE_REGISTRY_H

#include <memory>
#include <string>
#include <vector>

#include "engine.h"
#include "model_spec.h"

namespace velmora {
namespace asr {

// What an engine is made from.
struct EngineSetup {
  const ModelSpec &model;
  const UtteranceOptions &options;
  std::string pool_key;  // for the Engine base
};

struct EngineType {
  const char *name;  // model.conf's engine=
  // Used for requests with a grammar; check_grammar then checks their text.
  bool can_do_grammars;
  bool (*check_grammar)(const std::string &grammar, std::string *error);
  // The models the engine brings without a folder (may be none); problems
  // worth knowing are logged under tag.
  std::vector<ModelSpec> (*builtin_models)(const char *tag);
  // Checks a model's settings and that the files they name are there;
  // false with why (said as "... is missing" when the model is not
  // installed).
  bool (*check_model)(const ModelSpec &model, std::string *why);
  // The languages a checked model serves: often only model.language, a
  // multilingual model several.
  std::vector<std::string> (*languages)(const ModelSpec &model);
  // Makes an engine for the model and options; null with why.
  std::unique_ptr<Engine> (*create)(const EngineSetup &setup, std::string *error);
};

// The engines, in the order of engines.def.
const std::vector<const EngineType *> &EngineTypes();
// The engine of this name, or null.
const EngineType *FindEngineType(const std::string &name);

// The key engines made for this model and these options are pooled by.
std::string PoolKey(const ModelSpec &model, const UtteranceOptions &options);
// Makes an engine of model.engine for these options.
std::unique_ptr<Engine> CreateEngine(const ModelSpec &model, const UtteranceOptions &options, std::string *error);
// Checks grammar text with the engines that can do grammars (the first of
// them decides); false with why, also when none can.
bool CheckGrammar(const std::string &grammar, std::string *error);

// The languages model serves by its engine: model.language alone unless the
// engine says otherwise.
std::vector<std::string> OwnLanguage(const ModelSpec &model);

}  // namespace asr
}  // namespace velmora

#endif
