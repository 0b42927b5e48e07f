/*
 * Resolves a model name to a local folder using only the environment and the file system.
 * FindModel first decides whether the text means a folder or a repo id. For a repo id it goes from
 * the cache folder to the repo's folder, through an optional ref file to a snapshot name, and on
 * to the snapshot folder. Either way the required files are checked last, and the first step that
 * fails sets the error text and returns an empty string.
 */
#include "hub_cache.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace velmora {
namespace neural {

namespace {

// A variable set to nothing counts as unset, so HubCacheDir goes on to its next choice.
std::string Env(const char *name) {
  const char *value = getenv(name);
  return value && *value ? value : "";
}

bool IsDir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// stat follows symbolic links, so a link to a regular file counts and a link whose target is gone
// does not.
bool IsFile(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Accepted parts become path components in FindModel. Refusing slashes and double dots keeps the
// lookup from climbing out of the cache folder.
bool IsNamePart(const std::string &part) {
  if (part.empty() || part.size() > 96 || part == "." || part == ".." || part.find("..") != std::string::npos)
    return false;
  for (char c : part)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

// A revision is a ref name or a commit hash: one path component, or a
// branch such as "refs/pr/1" is not supported.
bool IsRevision(const std::string &revision) { return IsNamePart(revision); }

std::string Missing(const std::string &folder, const std::vector<std::string> &required) {
  std::string missing;
  for (const auto &file : required)
    if (!IsFile(folder + "/" + file)) missing += (missing.empty() ? "" : ", ") + file;
  return missing;
}

std::string ExpandHome(const std::string &path) {
  // With HOME=/home/u, "~/m" becomes "/home/u/m": substr(1) keeps the slash. Without HOME the path
  // stays as it is and the folder check decides.
  if (path.compare(0, 2, "~/") != 0) return path;
  std::string home = Env("HOME");
  return home.empty() ? path : home + path.substr(1);
}

}  // namespace

std::string HubCacheDir() {
  std::string dir = Env("HF_HUB_CACHE");
  if (!dir.empty()) return dir;
  dir = Env("HF_HOME");
  if (!dir.empty()) return dir + "/hub";
  dir = Env("XDG_CACHE_HOME");
  if (!dir.empty()) return dir + "/huggingface/hub";
  return Env("HOME") + "/.cache/huggingface/hub";
}

bool IsRepoId(const std::string &text) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return IsNamePart(text);
  return text.find('/', slash + 1) == std::string::npos && IsNamePart(text.substr(0, slash)) &&
         IsNamePart(text.substr(slash + 1));
}

std::string FindModel(const std::string &model, const std::vector<std::string> &required_files,
                      std::string *error, const std::string &revision) {
  bool path_like = !model.empty() && (model[0] == '/' || model.compare(0, 2, "./") == 0 ||
                                      model.compare(0, 3, "../") == 0 || model.compare(0, 2, "~/") == 0);
  // An existing folder wins over a repo id of the same spelling, so "org/name" under the working
  // directory hides the cached model.
  if (path_like || IsDir(model)) {
    std::string folder = ExpandHome(model);
    if (!IsDir(folder)) {
      *error = "model folder " + folder + " does not exist";
      return "";
    }
    std::string missing = Missing(folder, required_files);
    if (!missing.empty()) {
      *error = "model folder " + folder + " lacks " + missing;
      return "";
    }
    return folder;
  }
  if (!IsRepoId(model)) {
    *error = "\"" + model + "\" is neither a folder nor a hub repo id";
    return "";
  }
  if (!IsRevision(revision)) {
    *error = "\"" + revision + "\" is not a revision name";
    return "";
  }
  std::string cache = HubCacheDir();
  std::string repo_dir = cache + "/models--" + model;
  size_t slash = model.find('/');
  if (slash != std::string::npos) repo_dir = cache + "/models--" + model.substr(0, slash) + "--" + model.substr(slash + 1);
  if (!IsDir(repo_dir)) {
    *error = "model " + model + " is not in the hub cache " + cache + " (scripts/fetch-models.sh fetches it)";
    return "";
  }
  std::string snapshot = revision;
  // A branch or tag has a file here holding the snapshot's name. If none opens, the revision
  // itself is taken as the snapshot name, which is how a commit hash works.
  std::ifstream ref(repo_dir + "/refs/" + revision);
  if (ref) {
    std::getline(ref, snapshot);
    while (!snapshot.empty() && isspace(static_cast<unsigned char>(snapshot.back()))) snapshot.pop_back();
    // The file's content goes into a path too, so it must pass the same check as the argument. An
    // empty file fails here.
    if (!IsRevision(snapshot)) {
      *error = repo_dir + "/refs/" + revision + " does not name a snapshot";
      return "";
    }
  }
  std::string folder = repo_dir + "/snapshots/" + snapshot;
  if (!IsDir(folder)) {
    *error = "model " + model + " has no snapshot for " + revision + " in " + repo_dir;
    return "";
  }
  std::string missing = Missing(folder, required_files);
  if (!missing.empty()) {
    *error = "model " + model + " in " + folder + " lacks " + missing;
    return "";
  }
  return folder;
}

}  // namespace neural
}  // namespace velmora
