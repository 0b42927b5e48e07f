// One installed model as the agent knows it: the language it was installed
// under, the engine that runs it and that engine's own settings, which the
// engine checks and reads itself (see engine_registry.h). A model folder's
// model.conf gives them (see docs/agents.md).
#ifndef VELMORA_AGENTS_ASR_MODEL_SPEC_H
#define VELMORA_AGENTS_ASR_MODEL_SPEC_H

#include <map>
#include <string>

namespace velmora {
namespace asr {

constexpr char kDefaultEngine[] = "pocketsphinx";

struct ModelSpec {
  std::string language;  // the folder's name, or the built-in model's language
  std::string engine = kDefaultEngine;
  // The model folder, which relative paths are taken from; empty for a
  // model an engine brings along.
  std::string folder;
  // Higher is preferred for dictation among the models of a language.
  int priority = 0;
  // The engine's own keys of model.conf, as written.
  std::map<std::string, std::string> settings;

  // The value of key ("" when absent).
  std::string Get(const std::string &key) const;
  // The value of key as a path: relative ones taken from the folder, ""
  // when absent.
  std::string Path(const std::string &key) const;
  // For engines whose model comes from the hub's cache or a folder: the
  // model named by model= (a hub repo id such as "org/name", or a folder)
  // or model_dir= (a folder, relative ones taken from this model's folder),
  // to be resolved by the engine (neural::FindModel). "" with why when
  // neither or both are given.
  std::string ModelReference(std::string *why) const;
};

}  // namespace asr
}  // namespace velmora

#endif
