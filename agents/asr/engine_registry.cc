/*
 * Builds a table of engine descriptors and routes engine creation and grammar checks through their
 * function pointers. engines.def is included twice under different macro definitions, first to
 * declare the descriptor functions and then to fill the table. CreateEngine finds the type by the
 * model's engine name and hands it the same key that the pool compares.
 */
#include "engine_registry.h"

#include <cstring>

namespace velmora {
namespace asr {

#define VELMORA_ASR_ENGINE(name) const EngineType &name##EngineType();
#include "engines/engines.def"
#undef VELMORA_ASR_ENGINE

const std::vector<const EngineType *> &EngineTypes() {
#define VELMORA_ASR_ENGINE(name) &name##EngineType(),
  static const std::vector<const EngineType *> types = {
#include "engines/engines.def"
  };
#undef VELMORA_ASR_ENGINE
  return types;
}

const EngineType *FindEngineType(const std::string &name) {
  for (const EngineType *type : EngineTypes())
    if (name == type->name) return type;
  return nullptr;
}

std::vector<std::string> OwnLanguage(const ModelSpec &model) { return {model.language}; }

std::string PoolKey(const ModelSpec &model, const UtteranceOptions &options) {
  // Fields joined by NUL: no setting or grammar can contain one.
  std::string key = model.engine;
  // The separator keeps neighbouring fields apart: without it, folder "ab" with language "c" would
  // give the same key as "a" with "bc".
  auto add = [&key](const std::string &field) {
    key += '\0';
    key += field;
  };
  add(model.folder);
  add(model.language);
  for (const auto &setting : model.settings) add(setting.first + "=" + setting.second);
  add(options.language);
  add(options.grammar);
  return key;
}

std::unique_ptr<Engine> CreateEngine(const ModelSpec &model, const UtteranceOptions &options, std::string *error) {
  const EngineType *type = FindEngineType(model.engine);
  if (type == nullptr) {
    *error = "no engine \"" + model.engine + "\"";
    return nullptr;
  }
  if (!options.grammar.empty() && !type->can_do_grammars) {
    *error = std::string("the engine ") + type->name + " cannot recognise with a grammar";
    return nullptr;
  }
  // EngineSetup only refers to model and options, so an engine that outlives them must hold its
  // own copies.
  return type->create({model, options, PoolKey(model, options)}, error);
}

bool CheckGrammar(const std::string &grammar, std::string *error) {
  for (const EngineType *type : EngineTypes())
    if (type->can_do_grammars) return type->check_grammar(grammar, error);
  *error = "no engine of this agent can recognise with a grammar";
  return false;
}

}  // namespace asr
}  // namespace velmora
