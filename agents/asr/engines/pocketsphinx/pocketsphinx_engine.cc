#include "pocketsphinx_engine.h"

#include "audio_processing.h"
#include "grammar_check.h"

#include <dlog.h>
#include <pocketsphinx.h>
#include <sphinxbase/fsg_model.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/fe.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/jsgf.h>
#include <sphinxbase/ngram_model.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

namespace velmora {
namespace asr {

namespace {

constexpr char kGrammarSearch[] = "grammar";
constexpr char kDictationSearch[] = "dictation";

// The acoustic model was trained on cepstra normalised by the mean of each
// whole utterance. A streaming decoder cannot know that mean; left at the
// model's initial value it costs real speech about 15 points of word error
// rate (and espeak-ng speech 10) against decoding the whole utterance. So
// the first 1.5 seconds are held back, their mean computed with a front end
// of our own, set, and only then decoded: a spoken command is mostly
// shorter, so it gets its whole mean, and longer dictation about what the
// whole utterance gives. Partial results of those 1.5 seconds come from a
// cheap provisional decode with the model's mean (below), which is then
// started over. The price: those seconds are decoded twice, once cheaply,
// and an utterance that ends within them is decoded in full at its end (its
// final result comes that much later). One second was 4 points worse on commands; updating the mean as
// the utterance goes on did worse than either.
constexpr size_t kMeanEstimateSamples = kModelRate * 3 / 2;

// Partial results of dictation while the start of an utterance is held
// back come from a second, cheap search, bounded to 300 HMMs a frame with
// beams of 1e-20 (words 1e-10) and no second passes. That audio is decoded
// again in full once its mean is known, so this decode only has to give the
// user something to see. Decoding it with the full search instead made the
// held-back mean cost a second full decode of nearly every command.
//
// With those bounds alone the provisional decode still cost about a seventh
// of the decoder's CPU on short commands, nearly all of it per frame
// whatever the bounds (100 or 150 HMMs a frame, or beams of 1e-15, saved
// nothing measurable): the phone-loop lookahead, which scores every
// context-free phone each frame, and the lexicon tree and language-model
// lookups of the whole interpolated vocabulary. So the provisional search
// runs without the lookahead (PocketSphinx takes -pl_window from the
// configuration when a search is set, not when it is made) and searches the
// domain model alone, when there is one: its few thousand words of requests
// to the device instead of the generic model's 134,000. Together that takes
// about half off the provisional decode; without the lookahead alone a
// quarter, the domain model alone with the lookahead nothing measurable.
// The final words do not depend on it (the full search decodes the same
// audio from a fresh start): the same on every phrase of the tuning, test,
// end-to-end and real-speech sets (docs/agents.md).
constexpr char kProvisionalSearch[] = "provisional";
constexpr long kProvisionalMaxHmm = 300;
constexpr double kProvisionalBeam = 1e-20;
constexpr double kProvisionalWordBeam = 1e-10;
constexpr long kProvisionalLookahead = 0;

// The bounds of a search, as the configuration holds them when the search
// is made.
struct SearchBounds {
  long max_hmm;
  double beam, phone_beam, word_beam;
  bool fwdflat, bestpath;

  static SearchBounds Of(cmd_ln_t *config) {
    return {cmd_ln_int32_r(config, "-maxhmmpf"),       cmd_ln_float64_r(config, "-beam"),
            cmd_ln_float64_r(config, "-pbeam"),        cmd_ln_float64_r(config, "-wbeam"),
            cmd_ln_boolean_r(config, "-fwdflat") != 0, cmd_ln_boolean_r(config, "-bestpath") != 0};
  }
  static SearchBounds Provisional() {
    return {kProvisionalMaxHmm, kProvisionalBeam, kProvisionalBeam, kProvisionalWordBeam, false, false};
  }
  void ApplyTo(cmd_ln_t *config) const {
    cmd_ln_set_int32_r(config, "-maxhmmpf", max_hmm);
    cmd_ln_set_float64_r(config, "-beam", beam);
    cmd_ln_set_float64_r(config, "-pbeam", phone_beam);
    cmd_ln_set_float64_r(config, "-wbeam", word_beam);
    cmd_ln_set_boolean_r(config, "-fwdflat", fwdflat);
    cmd_ln_set_boolean_r(config, "-bestpath", bestpath);
  }
};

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

bool CheckJsgfGrammar(const std::string &grammar, std::string *error) {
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

std::unique_ptr<Engine> PocketSphinxEngine::Create(const EngineSetup &setup, std::string *error) {
  PocketSphinxModel model;
  const std::string &language = setup.model.language;
  const std::string &grammar = setup.options.grammar;
  if (!PocketSphinxModel::From(setup.model, &model, error)) {
    *error = "the model of " + language + " " + *error;
    return nullptr;
  }
  if (grammar.empty() && model.lm.empty()) {
    *error = "language " + language + " has no language model: set a grammar";
    return nullptr;
  }
  if (!grammar.empty() && !CheckJsgfGrammar(grammar, error)) return nullptr;

  std::unique_ptr<PocketSphinxEngine> d(new PocketSphinxEngine(setup));
  std::vector<const char *> args = {"-hmm", model.hmm.c_str(), "-dict", model.dict.c_str(), "-logfn", "/dev/null"};
  if (grammar.empty()) {
    // Dictation searches the whole vocabulary, so its first pass is bounded
    // to 5000 active HMMs a frame. Tighter bounds (2000 HMMs, 5 word exits
    // a frame, a 10-frame phone lookahead) cost nothing on synthetic speech
    // but 5 to 15 points of word error rate on real speech and on commands
    // with the domain model; 5000 keeps within a point of the unbounded
    // search for a quarter less CPU (docs/agents.md). The grammar search is
    // small and runs unbounded.
    //
    // The phone-loop lookahead decides which words may start: a one-frame
    // lookahead weighted 3.5 (PocketSphinx: 5 frames, 3.0) lets a fifth
    // fewer senones and a third fewer HMMs into the first pass. With each
    // utterance's own mean it gave the same words on every phrase of the
    // tuning and real-speech sets; with the held-back mean one long real
    // sentence lost two words. Longer lookaheads cost more, not less, and
    // weights of 4.5 and more began to lose words on commands.
    //
    // The second pass (fwdflat) considers words that the first pass let
    // start within 15 frames (PocketSphinx: 25) of each frame, and the first
    // pass keeps word exits within 1e-25 of the best (7e-29): the same words
    // on every phrase of the tuning, end-to-end and real-speech sets, for
    // about 6% less of the decoder's CPU. Narrower (a 1e-20 word beam,
    // fwdflat's own beams) lost words.
    args.insert(args.end(), {"-maxhmmpf", "5000", "-pl_window", "1", "-pl_weight", "3.5", "-fwdflatsfwin", "15",
                             "-wbeam", "1e-25"});
  }
  d->config_ =
      cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(args.size()), const_cast<char **>(args.data()), TRUE);
  if (d->config_ == nullptr) {
    *error = "cannot configure the decoder for " + language;
    return nullptr;
  }
  d->ps_ = ps_init(d->config_);
  if (d->ps_ == nullptr) {
    *error = "cannot load the model of " + language;
    return nullptr;
  }
  if (grammar.empty()) {
    if (!d->SetDictation(model, language, error)) return nullptr;
  } else {
    // The grammar goes through jsgf_build_fsg and ps_set_fsg rather than
    // ps_set_jsgf_string, which does not release the parsed grammar.
    jsgf_t *jsgf = jsgf_parse_string(grammar.c_str(), nullptr);
    jsgf_rule_t *rule = jsgf ? PublicRule(jsgf) : nullptr;
    fsg_model_t *fsg =
        rule ? jsgf_build_fsg(jsgf, rule, ps_get_logmath(d->ps_), cmd_ln_float32_r(d->config_, "-lw")) : nullptr;
    int set = fsg ? ps_set_fsg(d->ps_, kGrammarSearch, fsg) : -1;
    if (fsg) fsg_model_free(fsg);
    if (jsgf) jsgf_grammar_free(jsgf);
    if (set != 0 || ps_set_search(d->ps_, kGrammarSearch) != 0) {
      *error = "the grammar cannot be used with " + language + " (a word missing from its dictionary?)";
      return nullptr;
    }
  }
  feat_t *feat = ps_get_feat(d->ps_);
  if (feat != nullptr && feat->cmn_struct != nullptr && feat->cmn_struct->cmn_mean != nullptr) {
    const cmn_t *cmn = feat->cmn_struct;
    d->initial_cmn_.assign(cmn->cmn_mean, cmn->cmn_mean + cmn->veclen);
  }
  // A new decoder starts its first session exactly as a reused one does.
  ps_start_stream(d->ps_);
  return std::unique_ptr<Engine>(std::move(d));
}

bool PocketSphinxEngine::SetDictation(const PocketSphinxModel &model, const std::string &language, std::string *error) {
  logmath_t *lmath = ps_get_logmath(ps_);
  ngram_model_t *lm = ngram_model_read(config_, model.lm.c_str(), NGRAM_AUTO, lmath);
  if (lm == nullptr) {
    *error = "cannot read the language model of " + language;
    return false;
  }
  if (!model.domain_lm.empty()) {
    // The two models are interpolated word by word at run time: the
    // domain model knows how requests to the device go on, the generic one
    // keeps the rest of the language.
    ngram_model_t *domain = ngram_model_read(config_, model.domain_lm.c_str(), NGRAM_AUTO, lmath);
    if (domain == nullptr) {
      ngram_model_free(lm);
      *error = "cannot read the domain language model of " + language;
      return false;
    }
    ngram_model_t *models[] = {lm, domain};
    const char *names[] = {"generic", "domain"};
    const float32 weights[] = {1.0f - model.domain_weight, model.domain_weight};
    // The set keeps references of its own to both models.
    lm = ngram_model_set_init(config_, models, const_cast<char **>(names), weights, 2);
    ngram_model_free(models[0]);
    ngram_model_free(models[1]);
    if (lm == nullptr) {
      *error = "cannot interpolate the language models of " + language;
      return false;
    }
  }
  // Each search keeps its own reference to the model and takes its bounds
  // from the configuration as it is made: the provisional search is made
  // with its own, then the configuration is put back. It searches the
  // domain model alone (see kProvisionalSearch); the set keeps that model.
  const SearchBounds full = SearchBounds::Of(config_);
  SearchBounds::Provisional().ApplyTo(config_);
  ngram_model_t *provisional = model.domain_lm.empty() ? lm : ngram_model_set_lookup(lm, "domain");
  int set = provisional ? ps_set_lm(ps_, kProvisionalSearch, provisional) : -1;
  full.ApplyTo(config_);
  if (set == 0) set = ps_set_lm(ps_, kDictationSearch, lm);
  ngram_model_free(lm);
  lookahead_ = cmd_ln_int32_r(config_, "-pl_window");
  if (set != 0 || !SetSearch(kDictationSearch, lookahead_)) {
    *error = "cannot search the language model of " + language;
    return false;
  }
  dictation_ = true;
  return true;
}

bool PocketSphinxEngine::SetSearch(const char *name, long lookahead) {
  // The phone-loop lookahead of a language-model search is read from the
  // configuration by ps_set_search; the configuration is left with the full
  // search's.
  cmd_ln_set_int32_r(config_, "-pl_window", lookahead);
  const bool ok = ps_set_search(ps_, name) == 0;
  cmd_ln_set_int32_r(config_, "-pl_window", lookahead_);
  return ok;
}

static_assert(std::is_same<mfcc_t, float>::value, "cepstra are floating point in this build");

void PocketSphinxEngine::ResetAdaptation() {
  if (in_utterance_) EndUtterance();
  ps_start_stream(ps_);
  feat_t *feat = ps_get_feat(ps_);
  if (feat != nullptr && feat->cmn_struct != nullptr && !initial_cmn_.empty() &&
      static_cast<size_t>(feat->cmn_struct->veclen) == initial_cmn_.size())
    cmn_live_set(feat->cmn_struct, initial_cmn_.data());
}

PocketSphinxEngine::~PocketSphinxEngine() {
  if (fe_) fe_free(fe_);
  if (ps_) {
    if (in_utterance_) ps_end_utt(ps_);
    ps_free(ps_);
  }
  if (config_) cmd_ln_free_r(config_);
}

bool PocketSphinxEngine::StartUtterance(const UtteranceOptions &) {
  if (in_utterance_) ps_end_utt(ps_);
  held_back_.clear();
  mean_known_ = false;
  // A grammar decoder has one search; dictation starts on the provisional one.
  in_utterance_ = (!dictation_ || SetSearch(kProvisionalSearch, kProvisionalLookahead)) && ps_start_utt(ps_) == 0;
  return in_utterance_;
}

bool PocketSphinxEngine::Process(const int16_t *samples, size_t count) {
  if (!in_utterance_) return false;
  if (count == 0) return true;
  if (mean_known_) return ps_process_raw(ps_, samples, count, FALSE, FALSE) >= 0;
  // The mean is taken over exactly the first kMeanEstimateSamples, however
  // the audio comes in; the rest of this call's audio follows them.
  const size_t take = std::min(count, kMeanEstimateSamples - held_back_.size());
  held_back_.insert(held_back_.end(), samples, samples + take);
  if (held_back_.size() >= kMeanEstimateSamples)
    return DecodeHeldBack() && (take == count || ps_process_raw(ps_, samples + take, count - take, FALSE, FALSE) >= 0);
  // Meanwhile a cheap provisional decode with the model's mean gives the partial
  // results; DecodeHeldBack starts it over.
  return ps_process_raw(ps_, samples, count, FALSE, FALSE) >= 0;
}

bool PocketSphinxEngine::DecodeHeldBack() {
  mean_known_ = true;
  if (held_back_.empty()) return true;
  feat_t *feat = ps_get_feat(ps_);
  if (fe_ == nullptr) fe_ = fe_init_auto_r(config_);
  const int32 veclen = feat && feat->cmn_struct ? feat->cmn_struct->veclen : 0;
  std::vector<float> utterance_mean;
  if (fe_ != nullptr) fe_start_stream(fe_);  // the same noise estimate as the decoder's front end
  if (fe_ != nullptr && veclen > 0 && fe_get_output_size(fe_) == veclen && fe_start_utt(fe_) == 0) {
    std::vector<double> sum(static_cast<size_t>(veclen), 0.0);
    long frames = 0;
    constexpr int32 kBlock = 64;
    std::vector<mfcc_t> cep_data(static_cast<size_t>(kBlock) * veclen);
    std::vector<mfcc_t *> cep(kBlock);
    for (int32 i = 0; i < kBlock; ++i) cep[i] = cep_data.data() + static_cast<size_t>(i) * veclen;
    auto add = [&](int32 n) {
      for (int32 f = 0; f < n; ++f, ++frames)
        for (int32 k = 0; k < veclen; ++k) sum[k] += cep[f][k];
    };
    const int16 *in = held_back_.data();
    size_t left = held_back_.size();
    while (left > 0) {
      int32 n = kBlock;
      if (fe_process_frames(fe_, &in, &left, cep.data(), &n, nullptr) < 0) break;
      add(n);
      if (n == 0) break;
    }
    int32 last = 0;
    fe_end_utt(fe_, cep[0], &last);
    add(last);
    if (frames > 0) {
      utterance_mean.assign(static_cast<size_t>(veclen), 0.0f);
      for (int32 k = 0; k < veclen; ++k) utterance_mean[k] = static_cast<mfcc_t>(sum[k] / frames);
    }
  }
  // The provisional decode is dropped and the audio decoded again, by the
  // full search, from a fresh stream (the front end's noise estimate as at the start), now
  // with the utterance's own mean.
  const std::vector<float> &mean = utterance_mean.empty() ? initial_cmn_ : utterance_mean;
  ps_end_utt(ps_);
  bool ok = !dictation_ || SetSearch(kDictationSearch, lookahead_);
  ps_start_stream(ps_);
  ok = ok && ps_start_utt(ps_) == 0;
  if (feat && feat->cmn_struct && static_cast<size_t>(veclen) == mean.size())
    cmn_live_set(feat->cmn_struct, mean.data());
  ok = ok && ps_process_raw(ps_, held_back_.data(), held_back_.size(), FALSE, FALSE) >= 0;
  held_back_.clear();
  if (!ok) in_utterance_ = false;
  return ok;
}

std::string PocketSphinxEngine::Hypothesis() {
  int32 score = 0;
  const char *hyp = ps_get_hyp(ps_, &score);
  return hyp ? hyp : "";
}

std::string PocketSphinxEngine::EndUtterance() {
  if (!in_utterance_) return "";
  if (!mean_known_) DecodeHeldBack();
  ps_end_utt(ps_);
  in_utterance_ = false;
  return Hypothesis();
}

namespace {

std::vector<ModelSpec> BuiltinModels(const char *tag) {
  ModelSpec english = PocketSphinxBuiltinEnglish();
  static bool told = false;
  if (english.Get("domain_lm").empty() && !told)
    dlog_print(DLOG_WARN, tag, "models: no domain language model at %s: en-US dictates with the generic one",
               PocketSphinxDomainModelPath().c_str());
  told = true;
  return {english};
}

bool CheckModel(const ModelSpec &spec, std::string *why) {
  PocketSphinxModel model;
  return PocketSphinxModel::From(spec, &model, why);
}

}  // namespace

const EngineType &PocketSphinxEngineType() {
  static const EngineType type = {
      "pocketsphinx", true, CheckJsgfGrammar, BuiltinModels, CheckModel, OwnLanguage, PocketSphinxEngine::Create,
  };
  return type;
}

}  // namespace asr
}  // namespace velmora
