/*
 * Looks up a model's settings, resolves paths against its folder and picks the single reference
 * that names the model.
 */
#include "model_spec.h"

namespace velmora {
namespace asr {

std::string ModelSpec::Get(const std::string &key) const {
  auto it = settings.find(key);
  return it == settings.end() ? std::string() : it->second;
}

std::string ModelSpec::Path(const std::string &key) const {
  std::string path = Get(key);
  // With folder "/m", "a/b" becomes "/m/a/b" while "/a/b" stays as written.
  if (path.empty() || path[0] == '/' || folder.empty()) return path;
  return folder + "/" + path;
}

std::string ModelSpec::ModelReference(std::string *why) const {
  const std::string model = Get("model"), dir = Path("model_dir");
  // Equal emptiness means neither or both were given, so exactly one passes.
  if (model.empty() == dir.empty()) {
    *why = model.empty() ? "names no model (model= or model_dir=)" : "names both model= and model_dir=";
    return "";
  }
  return model.empty() ? dir : model;
}

}  // namespace asr
}  // namespace velmora
