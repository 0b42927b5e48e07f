#include "grammar_check.h"

#include <cstring>
#include <vector>

namespace velmora {
namespace asr {

namespace {

// The engine's JSGF parser leaks memory on every syntax error, on tags and on
// a rule declared twice, and resolves imports from files. So the text is
// checked against a strict subset of the syntax first, and the parser only
// ever sees text it accepts whole:
//
//   grammar   = header "grammar" grammar-name ";" rule+
//   header    = "#JSGF" version [word [word]] ";"      version: V<digits>.<digits> (or v)
//   grammar-name = name ("." name)*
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
    if (!GrammarName() || !Expect(';')) return Syntax(error);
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
  bool Syntax(std::string *error) { return Fail("syntax error in the grammar at byte " + std::to_string(pos_), error); }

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
    if (!Word(&v) || v.size() < 4 || (v[0] != 'V' && v[0] != 'v')) return false;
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
  // A grammar's name may be package-qualified: names joined by dots.
  bool GrammarName() {
    size_t end = pos_;
    for (;;) {
      size_t start = end;
      while (end < t_.size() && IsNameChar(t_[end])) ++end;
      if (end == start) return false;
      if (end < t_.size() && t_[end] == '.') {
        ++end;
        continue;
      }
      break;
    }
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
      std::string name;
      ok = Expect('<') && Name(&name) && Expect('>');
      if (ok && name == "VOID") {
        // The parser leaks what it makes of <VOID>; an alternative with it
        // can never match anyway.
        error_ = "<VOID> is not supported in a grammar (leave out the alternative)";
        return false;
      }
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

}  // namespace

bool CheckGrammarSyntax(const std::string &text, std::string *error) { return JsgfChecker(text).Check(error); }

}  // namespace asr
}  // namespace velmora
