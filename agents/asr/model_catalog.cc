/*
 * Gathers speech models from the engines' built-in lists and from a folder tree, then picks one
 * for a language. Load empties entries_ and passes each candidate through Add, which lets the
 * engine check it before it is stored; Choose and Languages only read entries_. Choose returns a
 * pointer into entries_, so a later Load or Add can leave it dangling. warned_ is not emptied by
 * Load, so reloading does not repeat a message.
 */
#include "model_catalog.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <utility>

#include <dlog.h>

#include "engine_registry.h"

namespace velmora {
namespace asr {

namespace {

constexpr char kEnglish[] = "en-US";
constexpr size_t kMaxConfSize = 64 * 1024;
// The keys of model.conf the catalog reads itself; the rest are the engine's.
constexpr char kEngineKey[] = "engine";
constexpr char kPriorityKey[] = "priority";
constexpr long kMaxPriority = 1000;

bool IsDir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Reads key=value lines; '#' starts a comment line.
bool ReadConf(const std::string &path, std::map<std::string, std::string> *out) {
  struct stat st;
  // Checked before opening, so a directory, pipe or oversized file is never read; exactly 65536
  // bytes still passes.
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxConfSize)
    return false;
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". A line without '=' is
    // ignored, and a repeated key keeps its last value.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    (*out)[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
  }
  return true;
}

// A whole number within [-kMaxPriority, kMaxPriority].
bool ParsePriority(const std::string &text, int *out) {
  char *end = nullptr;
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  // Rejects overflow (errno), text without digits (end did not move) and trailing characters such
  // as "12x"; *out is then left unchanged.
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < -kMaxPriority || v > kMaxPriority) return false;
  *out = static_cast<int>(v);
  return true;
}

size_t EngineOrder(const EngineType *type) {
  const auto &types = EngineTypes();
  return static_cast<size_t>(std::find(types.begin(), types.end(), type) - types.begin());
}

}  // namespace

// Dots and slashes fail too, so Load skips a folder named "en.old".
bool IsLanguageTag(const std::string &text) {
  if (text.size() < 2 || text.size() > 35) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string ModelCatalog::DefaultModelsDir() {
  const char *env = getenv("VELMORA_ASR_MODELS_DIR");
  // An empty variable counts as unset.
  if (env != nullptr && env[0] != '\0') return env;
  return VELMORA_ASR_MODELS_DIR_DEFAULT;
}

void ModelCatalog::Warn(const char *tag, const std::string &message) {
  // insert().second is true only for new text; the tag is not part of the key.
  if (warned_.insert(message).second) dlog_print(DLOG_WARN, tag, "models: %s", message.c_str());
}

bool ModelCatalog::Add(const ModelSpec &spec, std::string *why) {
  const EngineType *type = FindEngineType(spec.engine);
  if (type == nullptr) {
    *why = "no engine \"" + spec.engine + "\"";
    return false;
  }
  if (!type->check_model(spec, why)) return false;
  Entry entry{spec, type, type->languages(spec)};
  for (Entry &e : entries_) {
    // Compares the model's own tag, not its language list, so two models of one engine may both
    // list a language; Choose then decides.
    if (e.type == type && e.model.language == spec.language) {
      e = entry;
      return true;
    }
  }
  entries_.push_back(entry);
  return true;
}

void ModelCatalog::Load(const std::string &models_dir, const char *tag) {
  entries_.clear();
  std::string why;
  // Built-in models go first so that a folder's model can replace them in Add; a refused one
  // leaves the built-in entry in place.
  for (const EngineType *type : EngineTypes()) {
    for (const ModelSpec &spec : type->builtin_models(tag))
      if (!Add(spec, &why)) Warn(tag, spec.language + " (" + type->name + ", built in): " + why);
  }
  DIR *dir = opendir(models_dir.c_str());
  if (dir == nullptr) return;  // no further models installed
  std::vector<std::string> names;
  while (struct dirent *e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // readdir gives no fixed order; sorting makes the entry order, and so full ties in Choose,
  // repeatable.
  std::sort(names.begin(), names.end());
  std::vector<std::pair<ModelSpec, std::string>> skipped;  // and why
  for (const std::string &name : names) {
    const std::string folder = models_dir + "/" + name;
    if (!IsDir(folder)) continue;
    if (!IsLanguageTag(name)) {
      Warn(tag, name + " is not a language tag: skipped");
      continue;
    }
    std::map<std::string, std::string> conf;
    if (!ReadConf(folder + "/model.conf", &conf)) {
      Warn(tag, name + " has no readable model.conf: skipped");
      continue;
    }
    ModelSpec spec;
    spec.language = name;
    spec.folder = folder;
    if (conf.count(kEngineKey) != 0) spec.engine = conf[kEngineKey];
    if (conf.count(kPriorityKey) != 0 && !ParsePriority(conf[kPriorityKey], &spec.priority)) {
      Warn(tag, name + " has a priority that is not a whole number from -1000 to 1000: skipped");
      continue;
    }
    // Removed so that settings holds only the engine's own keys.
    conf.erase(kEngineKey);
    conf.erase(kPriorityKey);
    spec.settings = std::move(conf);
    // Held back because a folder later in the order may still serve this language.
    if (!Add(spec, &why)) skipped.push_back({spec, why});
  }
  // Said once all are known: what serves a skipped model's language instead.
  for (const auto &s : skipped) {
    const ModelSpec &spec = s.first;
    const ModelSpec *instead = Choose(spec.language, false);
    Warn(tag, spec.language + " (" + spec.engine + "): " + s.second + ": skipped" +
                  (instead ? "; " + instead->engine + " serves " + spec.language + " instead" : ""));
  }
}

const ModelSpec *ModelCatalog::Choose(const std::string &language, bool grammar) const {
  const Entry *best = nullptr;
  // Priority outranks origin: a built-in model at 10 beats a folder's at 0, while at equal
  // priority the folder's wins.
  auto better = [](const Entry &a, const Entry &b) {
    if (a.model.priority != b.model.priority) return a.model.priority > b.model.priority;
    if (a.model.folder.empty() != b.model.folder.empty()) return !a.model.folder.empty();
    return EngineOrder(a.type) < EngineOrder(b.type);
  };
  for (const Entry &e : entries_) {
    if (grammar && !e.type->can_do_grammars) continue;
    if (std::find(e.languages.begin(), e.languages.end(), language) == e.languages.end()) continue;
    // Strictly better is required, so on a full tie the earlier entry stays.
    if (best == nullptr || better(e, *best)) best = &e;
  }
  return best ? &best->model : nullptr;
}

std::vector<std::string> ModelCatalog::Languages() const {
  std::vector<std::string> out;
  for (const Entry &e : entries_)
    for (const std::string &language : e.languages)
      if (std::find(out.begin(), out.end(), language) == out.end()) out.push_back(language);
  std::sort(out.begin(), out.end(), [](const std::string &a, const std::string &b) {
    // The second test makes en-US compare false with itself, as std::sort requires. "de-DE",
    // "en-US", "ko-KR" becomes "en-US", "de-DE", "ko-KR".
    if (a == kEnglish || b == kEnglish) return a == kEnglish && b != kEnglish;
    return a < b;
  });
  return out;
}

}  // namespace asr
}  // namespace velmora
