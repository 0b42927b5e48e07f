// Build tool: writes the training text of the dictation domain language
// model, one sentence a line between <s> and </s>, in lower case, words only.
//
//   velmora-asr-lm-text OUTPUT [--text FILE]... [--tsv FILE]... [--patterns FILE]...
//
// --text      one request a line
// --tsv       tab-separated labelled requests; the third column is the text,
//             lines starting with '#' are headers
// --patterns  one phrasing a line, "(a|b)" choosing one alternative and
//             "[a|b]" an optional one (nesting allowed); '#' starts a comment
//             line. Every expansion becomes a sentence.
//
// A sentence with digits or with characters that are not spoken as written
// ('@', '#', '_') is left out rather than guessed at. The output depends on
// the inputs and their order only.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// More expansions of one pattern line than this is a mistake in the file.
constexpr size_t kMaxExpansions = 5000;

// Lower-cased words of text, apostrophes kept inside words; false when the
// text holds something a speaker would not say as written.
bool Normalise(const std::string &text, std::string *out) {
  std::string cleaned;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isdigit(u) || c == '@' || c == '#' || c == '_' || u >= 0x80) return false;
    if (std::isalpha(u)) {
      cleaned += static_cast<char>(std::tolower(u));
    } else if (c == '\'') {
      cleaned += c;
    } else if (c == '&') {
      cleaned += " and ";
    } else {
      cleaned += ' ';
    }
  }
  std::istringstream words(cleaned);
  out->clear();
  for (std::string w; words >> w;) {
    size_t b = w.find_first_not_of('\''), e = w.find_last_not_of('\'');
    if (b == std::string::npos) continue;
    if (!out->empty()) *out += ' ';
    *out += w.substr(b, e - b + 1);
  }
  return !out->empty();
}

// Expands text[pos..] up to the closing character `close` (0: the end) into
// the alternatives it stands for; pos ends past the closing character.
bool Expand(const std::string &text, size_t *pos, char close, std::vector<std::string> *out) {
  std::vector<std::string> alternatives, current = {""};
  while (true) {
    if (*pos >= text.size()) {
      if (close != 0) return false;
      break;
    }
    char c = text[(*pos)++];
    if (c == close) break;
    if (c == '|') {
      if (close == 0) return false;
      alternatives.insert(alternatives.end(), current.begin(), current.end());
      current = {""};
      continue;
    }
    std::vector<std::string> part;
    if (c == '(' || c == '[') {
      if (!Expand(text, pos, c == '(' ? ')' : ']', &part)) return false;
      if (c == '[') part.push_back("");
    } else if (c == ')' || c == ']') {
      return false;
    } else {
      part = {std::string(1, c)};
    }
    std::vector<std::string> next;
    for (const std::string &a : current)
      for (const std::string &b : part) next.push_back(a + b);
    if (next.size() > kMaxExpansions) return false;
    current.swap(next);
  }
  alternatives.insert(alternatives.end(), current.begin(), current.end());
  out->swap(alternatives);
  return true;
}

class Writer {
 public:
  explicit Writer(std::ostream &out) : out_(out) {}
  void Sentence(const std::string &text) {
    std::string words;
    if (!Normalise(text, &words)) return;
    out_ << "<s> " << words << " </s>\n";
    ++count_;
  }
  size_t count() const { return count_; }

 private:
  std::ostream &out_;
  size_t count_ = 0;
};

bool ReadLines(const std::string &path, std::vector<std::string> *lines) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "velmora-asr-lm-text: cannot read " << path << "\n";
    return false;
  }
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines->push_back(line);
  }
  return true;
}

bool AddFile(const std::string &kind, const std::string &path, Writer *writer) {
  std::vector<std::string> lines;
  if (!ReadLines(path, &lines)) return false;
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string &line = lines[n];
    if (kind == "--text") {
      writer->Sentence(line);
    } else if (kind == "--tsv") {
      if (line.empty() || line[0] == '#') continue;
      size_t first = line.find('\t');
      size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
      if (second == std::string::npos) {
        std::cerr << path << ":" << n + 1 << ": not three tab-separated columns\n";
        return false;
      }
      writer->Sentence(line.substr(second + 1));
    } else {
      if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#') continue;
      size_t pos = 0;
      std::vector<std::string> sentences;
      if (!Expand(line, &pos, 0, &sentences)) {
        std::cerr << path << ":" << n + 1 << ": unbalanced or too many alternatives\n";
        return false;
      }
      for (const std::string &s : sentences) writer->Sentence(s);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || argc % 2 != 0) {
    std::cerr << "usage: velmora-asr-lm-text OUTPUT [--text|--tsv|--patterns FILE]...\n";
    return 2;
  }
  const std::string output = argv[1];
  const std::string partial = output + ".part";
  std::ofstream out(partial, std::ios::trunc);
  if (!out) {
    std::cerr << "velmora-asr-lm-text: cannot write " << partial << "\n";
    return 1;
  }
  Writer writer(out);
  for (int i = 2; i < argc; i += 2) {
    const std::string kind = argv[i];
    if (kind != "--text" && kind != "--tsv" && kind != "--patterns") {
      std::cerr << "velmora-asr-lm-text: unknown option " << kind << "\n";
      return 2;
    }
    if (!AddFile(kind, argv[i + 1], &writer)) return 1;
  }
  out.close();
  if (!out || writer.count() == 0 || std::rename(partial.c_str(), output.c_str()) != 0) {
    std::cerr << "velmora-asr-lm-text: no sentences written to " << output << "\n";
    return 1;
  }
  return 0;
}
