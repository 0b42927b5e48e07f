/*
 * Converts between UTF-8 bytes and code points. The validity check and the filter both walk a
 * string with the one strict decoder, which advances the position even on failure, so their loops
 * end on malformed input too.
 */
#include "utf8.h"

namespace velmora {
namespace whisper {

// *pos must be below s.size(): at the end, s[start] reads the terminating null and would pass as
// U+0000.
bool NextCodePoint(const std::string &s, size_t *pos, uint32_t *code_point) {
  const size_t start = *pos;
  const unsigned char lead = static_cast<unsigned char>(s[start]);
  *pos = start + 1;
  size_t length;
  uint32_t c, min;
  if (lead < 0x80) {
    *code_point = lead;
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07, min = 0x10000;
  } else {
    return false;
  }
  // *pos already stands at start + 1, so a failure from here on skips only the lead byte: in E2 41
  // the "A" is still decoded next.
  if (s.size() - start < length) return false;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(s[start + i]);
    if ((next & 0xC0) != 0x80) return false;
    // E2 82 AC: 0x2, then 0x82, then 0x20AC.
    c = (c << 6) | (next & 0x3F);
  }
  // min catches overlong forms: E0 80 80 has well-formed bytes but gives 0, below 0x800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  *pos = start + length;
  *code_point = c;
  return true;
}

// Does not check c: a surrogate would be written as three bytes that NextCodePoint rejects.
void AppendUtf8(uint32_t c, std::string *out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool IsValidUtf8(const std::string &s) {
  uint32_t c;
  for (size_t i = 0; i < s.size();)
    if (!NextCodePoint(s, &i, &c)) return false;
  return true;
}

std::string ValidUtf8Only(const std::string &s) {
  std::string out;
  out.reserve(s.size());
  uint32_t c;
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    if (NextCodePoint(s, &i, &c)) out.append(s, start, i - start);
  }
  return out;
}

}  // namespace whisper
}  // namespace velmora
