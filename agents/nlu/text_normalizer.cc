/*
 * Turns UTF-8 text into code points, sorts each into space, punctuation, apostrophe or letter, and
 * writes one lower-cased form with single spaces between words. Normalize decodes the whole text
 * first, so that it can look at a character's neighbours, then encodes what it keeps with
 * AppendUtf8. The script tests decode the raw text and use the same character classes, so changing
 * a class moves both the word boundaries and what counts as another script. No state is kept
 * between calls.
 */
#include "text_normalizer.h"

#include <algorithm>

namespace velmora {
namespace nlu {

namespace {

bool IsApostrophe(char32_t c) { return c == U'\'' || c == U'`' || c == 0x2018 || c == 0x2019; }

// Control characters, the zero-width space (U+200B) and the byte order mark (U+FEFF) count too, so
// they part words instead of sticking to them unseen.
bool IsSpace(char32_t c) {
  return c <= 0x20 || c == 0x7F || (c >= 0x80 && c <= 0xA0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200B) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Punctuation and symbols of the blocks that speech recognisers and keyboards
// produce for these languages.
bool IsPunct(char32_t c) {
  // All of ASCII but letters and digits, so space and apostrophe count here as well; callers that
  // treat those differently must test for them first.
  if (c < 0x80) return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  // The three exceptions are ª, µ and º, which are letters.
  if (c >= 0xA1 && c <= 0xBF) return c != 0xAA && c != 0xB5 && c != 0xBA;
  if (c == 0xD7 || c == 0xF7) return true;
  if (c >= 0x2010 && c <= 0x2027) return true;
  if (c >= 0x2030 && c <= 0x205E) return true;
  if (c >= 0x20A0 && c <= 0x20CF) return true;  // currency signs
  if (c >= 0x3001 && c <= 0x3003) return true;
  if (c >= 0x3008 && c <= 0x3011) return true;
  if (c >= 0x3014 && c <= 0x301F) return true;
  if (c >= 0xFF01 && c <= 0xFF0F) return true;
  if (c >= 0xFF1A && c <= 0xFF20) return true;
  if (c >= 0xFF3B && c <= 0xFF40) return true;
  if (c >= 0xFF5B && c <= 0xFF65) return true;
  return false;
}

char32_t Lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  // Latin-1 capitals lie 32 below their small letters: É (0xC9) gives é (0xE9). Without the
  // exception × (0xD7) would turn into ÷ (0xF7).
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  return c;
}

bool IsLatinLetter(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0x24F && c != 0xD7 && c != 0xF7);
}

}  // namespace

// Decodes UTF-8, dropping every byte that is not part of a valid, shortest
// form sequence of a scalar value.
std::u32string DecodeUtf8(const std::string &s) {
  std::u32string out;
  out.reserve(s.size());
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t len;
    // min is the smallest code point that needs this length; C0 80 decodes to 0, below 0x80, and
    // is refused as overlong.
    char32_t cp, min;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      ++i;
      continue;
    }
    if (i + len > n) {
      ++i;
      continue;
    }
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // Skips the lead byte only, so a good character behind a broken one survives: C3 41 gives
      // "A".
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Checks nothing: cp must be a scalar value, as DecodeUtf8 yields.
void AppendUtf8(char32_t cp, std::string *out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string Normalize(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  // A space owed but not yet written. It goes out only before the next kept character, so runs
  // collapse and none is left at the end.
  bool pending_space = false;
  std::u32string in = DecodeUtf8(text);
  auto digit = [&](size_t i) { return i < in.size() && in[i] >= '0' && in[i] <= '9'; };
  auto letter = [&](size_t i) {
    return i < in.size() && !digit(i) && !IsSpace(in[i]) && !IsPunct(in[i]) && !IsApostrophe(in[i]);
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    // Must come before the punctuation test, which would split "what's" in two.
    if (IsApostrophe(c)) continue;
    // Single letters joined by periods are one word: "a.m." -> "am",
    // "U.S." -> "us", as a recogniser writes times and abbreviations.
    if (c == '.' && i > 0 && letter(i - 1) && (i < 2 || !letter(i - 2)) && letter(i + 1)) continue;
    // "6:30", "2.5" and "1,000" keep their separator.
    bool separator = (c == ':' || c == '.' || c == ',') && i > 0 && digit(i - 1) && digit(i + 1) && !pending_space;
    if (!separator && (IsSpace(c) || IsPunct(c))) {
      // Nothing is owed while the output is empty, which trims the start.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    AppendUtf8(Lower(c), &out);
  }
  return out;
}

std::vector<std::string> SplitSpaces(const std::string &s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool HasOtherScript(const std::string &text) {
  for (char32_t c : DecodeUtf8(text))
    if (c >= 0x80 && !IsLatinLetter(c) && !IsSpace(c) && !IsPunct(c) && !IsApostrophe(c)) return true;
  return false;
}

// Digits and punctuation alone, as "6:30", hold no other script but no Latin letter either, so the
// answer is false, as for an empty text.
bool IsLatinScript(const std::string &text) {
  if (HasOtherScript(text)) return false;
  const std::u32string chars = DecodeUtf8(text);
  return std::any_of(chars.begin(), chars.end(), IsLatinLetter);
}

}  // namespace nlu
}  // namespace velmora
