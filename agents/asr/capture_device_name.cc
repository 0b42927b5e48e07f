/*
 * Accepts or refuses a device name by scanning it in place over [begin, end) ranges, where a
 * single character outside the accepted shapes refuses the whole name.
 */
#include "capture_device_name.h"

#include <cstddef>

namespace velmora {
namespace asr {

namespace {

constexpr size_t kMaxNameSize = 64;
constexpr int kMaxArguments = 3;

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsWord(const std::string &text, size_t begin, size_t end) {
  // An empty range is no word, which refuses "hw:", "hw:0," and "hw:CARD=".
  if (begin >= end) return false;
  for (size_t i = begin; i < end; ++i)
    if (!IsWordChar(text[i])) return false;
  return true;
}

bool StartsWith(const std::string &text, const char *prefix, size_t *after) {
  const std::string p(prefix);
  if (text.compare(0, p.size(), p) != 0) return false;
  *after = p.size();
  return true;
}

// One argument of a hw device: a word, or CARD=, DEV= or SUBDEV= and a word.
bool IsArgument(const std::string &text, size_t begin, size_t end) {
  const size_t equals = text.find('=', begin);
  // The search for '=' runs on past this argument, so in "hw:0,DEV=1" the first one finds the '='
  // of the second and has to be checked as a plain word.
  if (equals == std::string::npos || equals >= end) return IsWord(text, begin, end);
  const std::string key = text.substr(begin, equals - begin);
  if (key != "CARD" && key != "DEV" && key != "SUBDEV") return false;
  return IsWord(text, equals + 1, end);
}

}  // namespace

bool IsCaptureDeviceName(const std::string &name) {
  if (name.empty() || name.size() > kMaxNameSize) return false;
  size_t args = 0;
  // Without either prefix the name must be one word, so "dmix:0" fails at its ':'.
  if (!StartsWith(name, "hw:", &args) && !StartsWith(name, "plughw:", &args)) return IsWord(name, 0, name.size());
  int count = 0;
  for (size_t begin = args;;) {
    size_t end = name.find(',', begin);
    if (end == std::string::npos) end = name.size();
    if (++count > kMaxArguments || !IsArgument(name, begin, end)) return false;
    if (end == name.size()) return true;
    begin = end + 1;
  }
}

}  // namespace asr
}  // namespace velmora
