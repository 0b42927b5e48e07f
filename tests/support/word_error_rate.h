// Word error rate of recognised texts against their references, as the
// end-to-end tests and the agent benchmark measure it: words are the
// whitespace-separated tokens, lower-cased, keeping letters, digits,
// apostrophes and every byte of a non-ASCII character; the errors of a pair are the word-level edit distance
// (substitutions, insertions, deletions). Header-only: the benchmark uses it
// without the test support library.
#ifndef VELMORA_TESTS_WORD_ERROR_RATE_H
#define VELMORA_TESTS_WORD_ERROR_RATE_H

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace vtest {

inline std::vector<std::string> Words(const std::string &text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) {
    std::string clean;
    for (char c : w) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (std::isalnum(u) || c == '\'' || u >= 0x80) clean += static_cast<char>(std::tolower(u));
    }
    if (!clean.empty()) words.push_back(clean);
  }
  return words;
}

inline size_t EditDistance(const std::vector<std::string> &a, const std::vector<std::string> &b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// Errors over reference words of all pairs; a missing hypothesis counts as
// empty. 0 when there are no reference words.
inline double WordErrorRate(const std::vector<std::string> &references, const std::vector<std::string> &hypotheses) {
  size_t errors = 0, words = 0;
  for (size_t i = 0; i < references.size(); ++i) {
    std::vector<std::string> ref = Words(references[i]);
    std::vector<std::string> hyp = i < hypotheses.size() ? Words(hypotheses[i]) : std::vector<std::string>();
    errors += EditDistance(ref, hyp);
    words += ref.size();
  }
  return words ? double(errors) / double(words) : 0.0;
}

}  // namespace vtest

#endif
