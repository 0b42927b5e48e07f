/*
 * Builds the set of speech models the agent can use and answers lookups in it. Load starts from
 * the built-in English model, then walks the models folder: a sub-folder's model.conf is parsed
 * into a map, its paths are resolved and checked on disk, and a spec that passes goes to Add. Add
 * keeps one entry per language, so Find can stop at its first match.
 */
#include "model_catalog.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>

#include <dlog.h>

namespace velmora {
namespace asr {

namespace {

constexpr char kEnglish[] = "en-US";
constexpr size_t kMaxConfSize = 64 * 1024;

bool IsDir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An empty path stays empty instead of turning into the folder itself, so Load still sees an
// absent key as not set. With base "/m/de-DE", "lm.bin" becomes "/m/de-DE/lm.bin", while
// "/x/lm.bin" is left alone.
std::string Resolve(const std::string &base, const std::string &path) {
  if (path.empty() || path[0] == '/') return path;
  return base + "/" + path;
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
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxConfSize)
    return false;
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' splits, so "lm = a=b" gives key "lm" and value "a=b". A key given twice
    // keeps its last value; a line without '=' is ignored.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    (*out)[Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
  }
  return true;
}

// A weight from 0 to 1 written as a decimal number.
bool ParseWeight(const std::string &text, float *out) {
  char *end = nullptr;
  errno = 0;
  double v = strtod(text.c_str(), &end);
  // The range test is negated so that NaN, which fails both comparisons, is rejected too. The
  // checks on end refuse empty text and trailing characters, as in "0.5x".
  if (errno != 0 || end == text.c_str() || *end != '\0' || !(v >= 0.0 && v <= 1.0)) return false;
  *out = static_cast<float>(v);
  return true;
}

}  // namespace

bool IsLanguageTag(const std::string &text) {
  if (text.size() < 2 || text.size() > 35) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::string ModelCatalog::DefaultModelsDir() {
  const char *env = getenv("VELMORA_ASR_MODELS_DIR");
  if (env != nullptr && env[0] != '\0') return env;
  return VELMORA_ASR_MODELS_DIR_DEFAULT;
}

std::string ModelCatalog::DomainModelPath() {
  const char *env = getenv("VELMORA_ASR_DOMAIN_LM");
  if (env != nullptr && env[0] != '\0') return env;
  return VELMORA_ASR_DOMAIN_LM_DEFAULT;
}

ModelSpec ModelCatalog::BuiltinEnglish() {
  const std::string dir = VELMORA_POCKETSPHINX_MODELDIR "/en-us";
  ModelSpec spec;
  spec.language = kEnglish;
  spec.hmm = dir + "/en-us";
  spec.dict = dir + "/cmudict-en-us.dict";
  spec.lm = dir + "/en-us.lm.bin";
  const std::string domain = DomainModelPath();
  if (IsFile(domain)) spec.domain_lm = domain;
  return spec;
}

void ModelCatalog::Add(const ModelSpec &spec) {
  for (ModelSpec &m : models_) {
    if (m.language == spec.language) {
      m = spec;
      return;
    }
  }
  models_.push_back(spec);
}

void ModelCatalog::Load(const std::string &models_dir, const char *tag) {
  models_.clear();
  // Goes first into the emptied list, so models_[0] below is the built-in model.
  Add(BuiltinEnglish());
  if (models_[0].domain_lm.empty())
    dlog_print(DLOG_WARN, tag, "models: no domain language model at %s: en-US dictates with the generic one",
               DomainModelPath().c_str());
  DIR *dir = opendir(models_dir.c_str());
  if (dir == nullptr) return;  // no further languages installed
  std::vector<std::string> names;
  while (struct dirent *e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  // readdir promises no order; sorting makes the load and log order repeatable.
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    const std::string folder = models_dir + "/" + name;
    if (!IsDir(folder)) continue;
    if (!IsLanguageTag(name)) {
      dlog_print(DLOG_WARN, tag, "models: %s is not a language tag: skipped", name.c_str());
      continue;
    }
    std::map<std::string, std::string> conf;
    if (!ReadConf(folder + "/model.conf", &conf)) {
      dlog_print(DLOG_WARN, tag, "models: %s has no readable model.conf: skipped", name.c_str());
      continue;
    }
    ModelSpec spec;
    spec.language = name;
    // operator[] yields an empty string for a missing key. Resolve passes it on, so a missing hmm
    // or dict fails the file check below, while a missing lm or domain_lm counts as not given.
    spec.hmm = Resolve(folder, conf["hmm"]);
    spec.dict = Resolve(folder, conf["dict"]);
    spec.lm = Resolve(folder, conf["lm"]);
    spec.domain_lm = Resolve(folder, conf["domain_lm"]);
    if (!conf["domain_weight"].empty() && !ParseWeight(conf["domain_weight"], &spec.domain_weight)) {
      dlog_print(DLOG_WARN, tag, "models: %s has a domain_weight outside 0 to 1: skipped", name.c_str());
      continue;
    }
    // A domain model is accepted only beside an lm, which it is interpolated with.
    if (!IsDir(spec.hmm) || !IsFile(spec.dict) || (!spec.lm.empty() && !IsFile(spec.lm)) ||
        (!spec.domain_lm.empty() && (spec.lm.empty() || !IsFile(spec.domain_lm)))) {
      dlog_print(DLOG_WARN, tag, "models: %s names missing model files: skipped", name.c_str());
      continue;
    }
    Add(spec);
  }
}

// The match is exact, case included, and null means the language is not listed. The pointer leads
// into models_, so a later Load or Add can invalidate it.
const ModelSpec *ModelCatalog::Find(const std::string &language) const {
  for (const ModelSpec &m : models_)
    if (m.language == language) return &m;
  return nullptr;
}

std::vector<std::string> ModelCatalog::Languages() const {
  std::vector<std::string> out;
  for (const ModelSpec &m : models_) out.push_back(m.language);
  std::sort(out.begin(), out.end(), [](const std::string &a, const std::string &b) {
    // Two English tags must compare false, or std::sort would not get a valid ordering.
    if (a == kEnglish || b == kEnglish) return a == kEnglish && b != kEnglish;
    return a < b;
  });
  return out;
}

}  // namespace asr
}  // namespace velmora
