// Finds a model of the Hugging Face hub in the local cache that the hub's
// client fills (no network): $HF_HUB_CACHE, else $HF_HOME/hub, else
// $XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub; the repo
// "ORG/NAME" lives in models--ORG--NAME, whose refs/main names the snapshot.
#ifndef VELMORA_NEURAL_HUB_CACHE_H
#define VELMORA_NEURAL_HUB_CACHE_H

#include <string>
#include <vector>

namespace velmora {
namespace neural {

// The hub cache folder the environment selects (it need not exist).
std::string HubCacheDir();

// Whether text is a well-formed repo id ("NAME" or "ORG/NAME" of letters,
// digits, '-', '_', '.'; no "..").
bool IsRepoId(const std::string &text);

// Resolves model to a folder that holds every one of required_files.
// model is a folder path (absolute, or starting with "./", "../" or "~/",
// or any existing folder) or a repo id looked up in the cache at revision
// (a branch or tag name under refs/, or a snapshot's commit hash). Returns
// the folder, or an empty string with the reason in *error.
std::string FindModel(const std::string &model, const std::vector<std::string> &required_files,
                      std::string *error, const std::string &revision = "main");

}  // namespace neural
}  // namespace velmora

#endif
