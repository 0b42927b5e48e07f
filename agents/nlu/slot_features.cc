/*
 * Turns one word and its context into strings that the slot tagger uses as keys to its weights.
 * SlotFeatures puts a prefix before each value, so the same word at another position, or as part
 * of a pair, gives another key. Training and tagging both build their keys here, so after a change
 * to a prefix the weights of a model trained earlier are no longer found.
 */
#include "slot_features.h"

namespace velmora {
namespace nlu {

namespace {

// "d" for a run of digits, "a" for letters, the character itself otherwise:
// "6:30" -> "d:d", "5th" -> "da".
std::string Shape(const std::string &word) {
  std::string shape;
  for (unsigned char c : word) {
    // Bytes from 0x80 up count as letters, so a multi-byte character merges into the run of
    // letters around it.
    char k = (c >= '0' && c <= '9') ? 'd' : (c >= 0x80 || (c >= 'a' && c <= 'z')) ? 'a' : static_cast<char>(c);
    if (shape.empty() || shape.back() != k) shape.push_back(k);
  }
  return shape;
}

// Positions outside the utterance give a marker, so the first and last words have neighbours too.
const std::string &WordAt(const std::vector<std::string> &words, long i) {
  static const std::string kStart = "<s>", kEnd = "</s>";
  if (i < 0) return kStart;
  if (i >= static_cast<long>(words.size())) return kEnd;
  return words[static_cast<size_t>(i)];
}

}  // namespace

void SlotFeatures(const std::vector<std::string> &words, size_t i, const std::vector<std::string> &tags,
                  const std::string &intent, std::vector<std::string> *out) {
  out->clear();
  const long n = static_cast<long>(i);
  const std::string &w = words[i];
  const std::string &prev = WordAt(words, n - 1), &next = WordAt(words, n + 1);
  const std::string t1 = i >= 1 ? tags[i - 1] : "<s>";
  const std::string t2 = i >= 2 ? tags[i - 2] : "<s>";
  // Present at every word, so its weights act as a bias for each tag.
  out->push_back("b");
  out->push_back("w=" + w);
  out->push_back("w-1=" + prev);
  out->push_back("w+1=" + next);
  out->push_back("w-2=" + WordAt(words, n - 2));
  out->push_back("w+2=" + WordAt(words, n + 2));
  out->push_back("w-1w=" + prev + "|" + w);
  out->push_back("ww+1=" + w + "|" + next);
  out->push_back("w-1w+1=" + prev + "|" + next);
  out->push_back("sh=" + Shape(w));
  // For shorter words these affixes would only repeat the word; "light" gives "p3=lig" and
  // "s3=ght".
  if (w.size() > 3) {
    out->push_back("p3=" + w.substr(0, 3));
    out->push_back("s3=" + w.substr(w.size() - 3));
  }
  out->push_back("s2=" + (w.size() > 2 ? w.substr(w.size() - 2) : w));
  out->push_back("t-1=" + t1);
  out->push_back("t-2t-1=" + t2 + "|" + t1);
  out->push_back("t-1w=" + t1 + "|" + w);
  out->push_back("i=" + intent);
  out->push_back("iw=" + intent + "|" + w);
  out->push_back("it-1=" + intent + "|" + t1);
  out->push_back("iw-1=" + intent + "|" + prev);
}

}  // namespace nlu
}  // namespace velmora
