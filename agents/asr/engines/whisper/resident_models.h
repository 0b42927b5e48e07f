// The loaded models of one set at a time (a language's model and the
// smaller model of its partial results): asking for another set releases
// the models of the last one that no engine holds, before the missing ones
// are loaded, so that an agent serving two languages in one life holds one
// pair, not both. A model that an engine holds (a recognition running with
// it) stays loaded until the engine lets it go; a model of both sets stays
// loaded. Each folder is loaded once while anything holds it.
#ifndef VELMORA_AGENTS_ASR_ENGINES_WHISPER_RESIDENT_MODELS_H
#define VELMORA_AGENTS_ASR_ENGINES_WHISPER_RESIDENT_MODELS_H

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace whisper {

template <typename Model>
class ResidentModels {
 public:
  // Loads a model folder: null with the reason in *error.
  using Loader = std::function<std::shared_ptr<const Model>(const std::string &folder, std::string *error)>;

  explicit ResidentModels(Loader load) : load_(std::move(load)) {}

  // The models of folders, in their order, in *models; they become the
  // resident set. False with the reason in *error when one cannot be loaded
  // (*models untouched; those that could stay resident).
  bool Acquire(const std::vector<std::string> &folders, std::vector<std::shared_ptr<const Model>> *models,
               std::string *error) {
    std::vector<std::shared_ptr<const Model>> got;
    for (const std::string &folder : folders) got.push_back(loaded_[folder].lock());
    // The last set's models that no engine holds and this set does not
    // need go before anything is loaded.
    if (folders != resident_folders_) {
      resident_.clear();
      resident_folders_.clear();
    }
    for (size_t i = 0; i < folders.size(); ++i) {
      if (got[i]) continue;
      got[i] = load_(folders[i], error);
      if (!got[i]) {
        resident_.clear();
        resident_folders_.clear();
        for (size_t j = 0; j < folders.size(); ++j) {
          if (!got[j]) continue;
          resident_.push_back(got[j]);
          resident_folders_.push_back(folders[j]);
        }
        return false;
      }
      loaded_[folders[i]] = got[i];
    }
    resident_ = got;
    resident_folders_ = folders;
    *models = std::move(got);
    return true;
  }

  // The folders of the models loaded now (resident or held by an engine).
  std::vector<std::string> Loaded() const {
    std::vector<std::string> folders;
    for (const auto &entry : loaded_)
      if (!entry.second.expired()) folders.push_back(entry.first);
    return folders;
  }

 private:
  Loader load_;
  std::map<std::string, std::weak_ptr<const Model>> loaded_;
  std::vector<std::string> resident_folders_;
  std::vector<std::shared_ptr<const Model>> resident_;
};

}  // namespace whisper
}  // namespace velmora

#endif
