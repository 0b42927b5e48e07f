#include "recognizer.h"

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

// The engine's JSGF parser leaks memory on every syntax error, on tags and on
// a rule declared twice, and resolves imports from files. So the text is
// checked against a strict subset of the syntax first, and the parser only
// ever sees text it accepts whole:
//
//   grammar   = header "grammar" name ";" rule+
//   header    = "#JSGF" version [word [word]] ";"      version: V<digits>.<digits>
//   rule      = ["public"] "<" name ">" "=" expansion ";"   each name once
//   expansion = sequence ("|" sequence)*
//   sequence  = ["/" number "/"] item+
//   item      = (word | quoted | "<" name ">" | "(" expansion ")" | "[" expansion "]") ["*" | "+"]
//
// with // and /* */ comments between tokens. Names are letters, digits and
// '_'. Tags ({...}) and imports are refused.
class JsgfChecker {
 public:
  explicit JsgfChecker(const std::string &text) : t_(text) {}

  bool Check(std::string *error) {
    if (t_.find('\0') != std::string::npos) return Fail("a grammar holds no NUL character", error);
    Skip();
    if (!Keyword("#JSGF")) return Fail("a grammar begins with \"#JSGF\"", error);
    if (!Version()) return Fail("the \"#JSGF\" header needs a version such as V1.0", error);
    for (int i = 0; i < 2 && !Peek(';'); ++i)
      if (!Word(nullptr)) break;
    if (!Expect(';')) return Syntax(error);
    if (!Keyword("grammar")) return Fail("a grammar declares its name (\"grammar NAME;\")", error);
    if (!Name(nullptr) || !Expect(';')) return Syntax(error);
    if (Keyword("import")) return Fail("imports are not supported in a grammar", error);
    size_t rules = 0;
    while (pos_ < t_.size()) {
      Keyword("public");
      std::string name;
      if (!Expect('<') || !Name(&name) || !Expect('>') || !Expect('=')) return Syntax(error);
      for (const std::string &seen : names_)
        if (seen == name) return Fail("the grammar declares <" + name + "> twice", error);
      names_.push_back(name);
      if (!Expansion(0) || !Expect(';')) return Syntax(error);
      ++rules;
    }
    if (!error_.empty()) return Fail(error_, error);  // an unterminated comment at the end
    if (rules == 0) return Fail("the grammar has no rule", error);
    return true;
  }

 private:
  static constexpr int kMaxDepth = 64;

  bool Fail(const std::string &why, std::string *error) {
    if (error_.empty()) error_ = why;
    *error = error_;
    return false;
  }
  bool Syntax(std::string *error) {
    return Fail("syntax error in the grammar at byte " + std::to_string(pos_), error);
  }

  // Skips blanks and comments; an unterminated comment ends the text with an
  // error.
  void Skip() {
    while (pos_ < t_.size()) {
      char c = t_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (t_.compare(pos_, 2, "//") == 0) {
        size_t end = t_.find('\n', pos_);
        pos_ = end == std::string::npos ? t_.size() : end + 1;
      } else if (t_.compare(pos_, 2, "/*") == 0) {
        size_t end = t_.find("*/", pos_ + 2);
        if (end == std::string::npos) {
          error_ = "unterminated comment in the grammar";
          pos_ = t_.size();
          return;
        }
        pos_ = end + 2;
      } else {
        return;
      }
    }
  }

  bool Peek(char c) const { return pos_ < t_.size() && t_[pos_] == c; }
  bool Expect(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    Skip();
    return true;
  }

  static bool IsWordChar(char c) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;  // UTF-8 words of other languages
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
    return std::strchr("=;|*+<>()[]{}/\"\\", c) == nullptr;
  }
  static bool IsNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }

  bool Word(std::string *out) {
    size_t end = pos_;
    while (end < t_.size() && IsWordChar(t_[end])) ++end;
    if (end == pos_) return false;
    if (out) *out = t_.substr(pos_, end - pos_);
    pos_ = end;
    Skip();
    return true;
  }
  // The word keyword, consumed only when it stands alone.
  bool Keyword(const char *keyword) {
    size_t n = std::strlen(keyword);
    if (t_.compare(pos_, n, keyword) != 0 || (pos_ + n < t_.size() && IsWordChar(t_[pos_ + n]))) return false;
    pos_ += n;
    Skip();
    return true;
  }
  bool Version() {
    std::string v;
    if (!Word(&v) || v.size() < 4 || v[0] != 'V') return false;
    size_t dot = v.find('.');
    if (dot == std::string::npos || dot == 1 || dot + 1 == v.size()) return false;
    for (size_t i = 1; i < v.size(); ++i)
      if (i != dot && (v[i] < '0' || v[i] > '9')) return false;
    return true;
  }
  bool Name(std::string *out) {
    size_t end = pos_;
    while (end < t_.size() && IsNameChar(t_[end])) ++end;
    if (end == pos_) return false;
    if (out) *out = t_.substr(pos_, end - pos_);
    pos_ = end;
    Skip();
    return true;
  }
  bool Weight() {
    if (!Peek('/')) return true;
    size_t i = pos_ + 1, digits = 0;
    while (i < t_.size() && t_[i] >= '0' && t_[i] <= '9') ++i, ++digits;
    if (i < t_.size() && t_[i] == '.') {
      ++i;
      size_t frac = 0;
      while (i < t_.size() && t_[i] >= '0' && t_[i] <= '9') ++i, ++frac;
      if (frac == 0) return false;
      digits += frac;
    }
    if (digits == 0 || i >= t_.size() || t_[i] != '/') return false;
    pos_ = i + 1;
    Skip();
    return true;
  }
  bool Quoted() {
    size_t end = pos_ + 1;
    while (end < t_.size() && t_[end] != '"') {
      if (t_[end] == '\\' || t_[end] == '\n' || static_cast<unsigned char>(t_[end]) < ' ') return false;
      ++end;
    }
    if (end >= t_.size() || end == pos_ + 1) {
      if (end >= t_.size()) error_ = "unterminated quote in the grammar";
      return false;
    }
    pos_ = end + 1;
    Skip();
    return true;
  }
  bool Item(int depth) {
    if (Peek('{')) {
      error_ = "tags ({...}) are not supported in a grammar";
      return false;
    }
    bool ok;
    if (Peek('"')) {
      ok = Quoted();
    } else if (Peek('<')) {
      ok = Expect('<') && Name(nullptr) && Expect('>');
    } else if (Peek('(')) {
      ok = Expect('(') && Expansion(depth + 1) && Expect(')');
    } else if (Peek('[')) {
      ok = Expect('[') && Expansion(depth + 1) && Expect(']');
    } else {
      ok = Word(nullptr);
    }
    if (!ok) return false;
    if (!Expect('*')) Expect('+');
    if (Peek('{')) {
      error_ = "tags ({...}) are not supported in a grammar";
      return false;
    }
    return true;
  }
  bool StartsItem() const {
    return pos_ < t_.size() && (t_[pos_] == '"' || t_[pos_] == '<' || t_[pos_] == '(' || t_[pos_] == '[' ||
                                t_[pos_] == '{' || IsWordChar(t_[pos_]));
  }
  bool Sequence(int depth) {
    if (!Weight()) return false;
    if (!StartsItem()) return false;
    while (StartsItem())
      if (!Item(depth)) return false;
    return true;
  }
  bool Expansion(int depth) {
    if (depth > kMaxDepth) {
      error_ = "the grammar nests too deeply";
      return false;
    }
    if (!Sequence(depth)) return false;
    while (Expect('|'))
      if (!Sequence(depth)) return false;
    return true;
  }

  const std::string &t_;
  size_t pos_ = 0;
  std::string error_;
  std::vector<std::string> names_;
};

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
  if (!JsgfChecker(grammar).Check(error)) return false;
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
