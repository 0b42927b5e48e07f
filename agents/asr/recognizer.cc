#include "recognizer.h"

#include "grammar_check.h"

#include <pocketsphinx.h>
#include <sphinxbase/fsg_model.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/jsgf.h>

#include <cstring>
#include <type_traits>
#include <vector>

namespace velmora {
namespace asr {

namespace {

constexpr char kGrammarSearch[] = "grammar";

// The first public rule of a parsed grammar, or null.
jsgf_rule_t *PublicRule(jsgf_t *jsgf) {
  for (jsgf_rule_iter_t *it = jsgf_rule_iter(jsgf); it != nullptr; it = jsgf_rule_iter_next(it)) {
    jsgf_rule_t *rule = jsgf_rule_iter_rule(it);
    if (jsgf_rule_public(rule)) {
      jsgf_rule_iter_free(it);
      return rule;
    }
  }
  return nullptr;
}

// PocketSphinx writes its own log to stderr unless told otherwise; the
// grammar parser runs before any decoder could tell it.
void SilenceEngineLog() {
  static bool done = false;
  if (!done) err_set_logfp(nullptr);
  done = true;
}

}  // namespace

bool CheckGrammar(const std::string &grammar, std::string *error) {
  if (grammar.size() > kMaxGrammarSize) {
    *error = "the grammar is larger than " + std::to_string(kMaxGrammarSize) + " bytes";
    return false;
  }
  if (!CheckGrammarSyntax(grammar, error)) return false;
  SilenceEngineLog();
  jsgf_t *jsgf = jsgf_parse_string(grammar.c_str(), nullptr);
  if (jsgf == nullptr) {
    *error = "the grammar does not parse";
    return false;
  }
  bool ok = PublicRule(jsgf) != nullptr;
  jsgf_grammar_free(jsgf);
  if (!ok) *error = "the grammar has no public rule";
  return ok;
}

std::unique_ptr<Decoder> Decoder::Create(const ModelSpec &model, const std::string &grammar,
                                         std::string *error) {
  if (grammar.empty() && model.lm.empty()) {
    *error = "language " + model.language + " has no language model: set a grammar";
    return nullptr;
  }
  if (!grammar.empty() && !CheckGrammar(grammar, error)) return nullptr;

  std::unique_ptr<Decoder> d(new Decoder());
  d->language_ = model.language;
  d->grammar_ = grammar;
  std::vector<const char *> args = {"-hmm", model.hmm.c_str(), "-dict", model.dict.c_str(),
                                    "-logfn", "/dev/null"};
  if (grammar.empty()) {
    // Dictation searches the whole vocabulary, so its first pass is bounded:
    // at most 2000 active HMMs and 5 word exits a frame, and a 10-frame
    // phone lookahead that prunes word entries early. Over the test phrases
    // this keeps the word error rate of the full search and takes about a
    // third less CPU time. The grammar search is small and runs unbounded.
    args.insert(args.end(), {"-lm", model.lm.c_str(), "-maxhmmpf", "2000", "-maxwpf", "5",
                             "-pl_window", "10"});
  }
  d->config_ = cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(args.size()),
                              const_cast<char **>(args.data()), TRUE);
  if (d->config_ == nullptr) {
    *error = "cannot configure the decoder for " + model.language;
    return nullptr;
  }
  d->ps_ = ps_init(d->config_);
  if (d->ps_ == nullptr) {
    *error = "cannot load the model of " + model.language;
    return nullptr;
  }
  if (!grammar.empty()) {
    // The grammar goes through jsgf_build_fsg and ps_set_fsg rather than
    // ps_set_jsgf_string, which does not release the parsed grammar.
    jsgf_t *jsgf = jsgf_parse_string(grammar.c_str(), nullptr);
    jsgf_rule_t *rule = jsgf ? PublicRule(jsgf) : nullptr;
    fsg_model_t *fsg = rule ? jsgf_build_fsg(jsgf, rule, ps_get_logmath(d->ps_),
                                             cmd_ln_float32_r(d->config_, "-lw"))
                            : nullptr;
    int set = fsg ? ps_set_fsg(d->ps_, kGrammarSearch, fsg) : -1;
    if (fsg) fsg_model_free(fsg);
    if (jsgf) jsgf_grammar_free(jsgf);
    if (set != 0 || ps_set_search(d->ps_, kGrammarSearch) != 0) {
      *error = "the grammar cannot be used with " + model.language +
               " (a word missing from its dictionary?)";
      return nullptr;
    }
  }
  feat_t *feat = ps_get_feat(d->ps_);
  if (feat != nullptr && feat->cmn_struct != nullptr && feat->cmn_struct->cmn_mean != nullptr) {
    const cmn_t *cmn = feat->cmn_struct;
    d->initial_cmn_.assign(cmn->cmn_mean, cmn->cmn_mean + cmn->veclen);
  }
  return d;
}

static_assert(std::is_same<mfcc_t, float>::value, "cepstra are floating point in this build");

void Decoder::ResetAdaptation() {
  if (in_utterance_) EndUtterance();
  ps_start_stream(ps_);
  feat_t *feat = ps_get_feat(ps_);
  if (feat != nullptr && feat->cmn_struct != nullptr && !initial_cmn_.empty() &&
      static_cast<size_t>(feat->cmn_struct->veclen) == initial_cmn_.size())
    cmn_live_set(feat->cmn_struct, initial_cmn_.data());
}

Decoder::~Decoder() {
  if (ps_) {
    if (in_utterance_) ps_end_utt(ps_);
    ps_free(ps_);
  }
  if (config_) cmd_ln_free_r(config_);
}

bool Decoder::StartUtterance() {
  if (in_utterance_) ps_end_utt(ps_);
  in_utterance_ = ps_start_utt(ps_) == 0;
  return in_utterance_;
}

bool Decoder::Process(const int16_t *samples, size_t count) {
  if (!in_utterance_) return false;
  if (count == 0) return true;
  return ps_process_raw(ps_, samples, count, FALSE, FALSE) >= 0;
}

std::string Decoder::Hypothesis() {
  int32 score = 0;
  const char *hyp = ps_get_hyp(ps_, &score);
  return hyp ? hyp : "";
}

std::string Decoder::EndUtterance() {
  if (!in_utterance_) return "";
  ps_end_utt(ps_);
  in_utterance_ = false;
  return Hypothesis();
}

std::unique_ptr<Decoder> DecoderPool::Take(const ModelSpec &model, const std::string &grammar,
                                           std::string *error) {
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if ((*it)->language() == model.language && (*it)->grammar() == grammar) {
      std::unique_ptr<Decoder> d = std::move(*it);
      idle_.erase(it);
      d->ResetAdaptation();
      return d;
    }
  }
  return Decoder::Create(model, grammar, error);
}

void DecoderPool::Give(std::unique_ptr<Decoder> decoder) {
  if (!decoder || max_idle_ == 0) return;
  if (decoder->in_utterance()) decoder->EndUtterance();
  idle_.push_back(std::move(decoder));
  while (idle_.size() > max_idle_) idle_.pop_front();
}

}  // namespace asr
}  // namespace velmora
