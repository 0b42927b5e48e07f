/*
 * Turns a model's settings into checked paths and a mixing weight, and describes the en-US model.
 * CheckModel and Create both go through From. It tests only that files exist and are of the right
 * kind, so a damaged one surfaces when the decoder loads it.
 */
#include "pocketsphinx_model.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace velmora {
namespace asr {

namespace {

bool IsDir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A weight from 0 to 1 written as a decimal number.
bool ParseWeight(const std::string &text, float *out) {
  char *end = nullptr;
  errno = 0;
  double v = strtod(text.c_str(), &end);
  // The negated range test also rejects NaN, which fails both comparisons; "0.5x" fails because
  // end stops at the x.
  if (errno != 0 || end == text.c_str() || *end != '\0' || !(v >= 0.0 && v <= 1.0)) return false;
  *out = static_cast<float>(v);
  return true;
}

}  // namespace

bool PocketSphinxModel::From(const ModelSpec &spec, PocketSphinxModel *out, std::string *why) {
  PocketSphinxModel m;
  m.hmm = spec.Path("hmm");
  m.dict = spec.Path("dict");
  m.lm = spec.Path("lm");
  m.domain_lm = spec.Path("domain_lm");
  const std::string weight = spec.Get("domain_weight");
  if (!weight.empty() && !ParseWeight(weight, &m.domain_weight)) {
    *why = "a domain_weight outside 0 to 1";
    return false;
  }
  // A domain model needs lm beside it, as SetDictation interpolates the two.
  if (!IsDir(m.hmm) || !IsFile(m.dict) || (!m.lm.empty() && !IsFile(m.lm)) ||
      (!m.domain_lm.empty() && (m.lm.empty() || !IsFile(m.domain_lm)))) {
    *why = "names missing model files";
    return false;
  }
  *out = m;
  return true;
}

std::string PocketSphinxDomainModelPath() {
  const char *env = getenv("VELMORA_ASR_DOMAIN_LM");
  if (env != nullptr && env[0] != '\0') return env;
  return VELMORA_ASR_DOMAIN_LM_DEFAULT;
}

ModelSpec PocketSphinxBuiltinEnglish() {
  const std::string dir = VELMORA_POCKETSPHINX_MODELDIR "/en-us";
  ModelSpec spec;
  spec.language = "en-US";
  spec.settings["hmm"] = dir + "/en-us";
  spec.settings["dict"] = dir + "/cmudict-en-us.dict";
  spec.settings["lm"] = dir + "/en-us.lm.bin";
  const std::string domain = PocketSphinxDomainModelPath();
  // Set only when present, because From would otherwise reject the whole model.
  if (IsFile(domain)) spec.settings["domain_lm"] = domain;
  return spec;
}

}  // namespace asr
}  // namespace velmora
