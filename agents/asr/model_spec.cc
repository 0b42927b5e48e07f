#include "model_spec.h"

namespace velmora {
namespace asr {

std::string ModelSpec::Get(const std::string &key) const {
  auto it = settings.find(key);
  return it == settings.end() ? std::string() : it->second;
}

std::string ModelSpec::Path(const std::string &key) const {
  std::string path = Get(key);
  if (path.empty() || path[0] == '/' || folder.empty()) return path;
  return folder + "/" + path;
}

}  // namespace asr
}  // namespace velmora
