#include "result_text.h"

#include <cstdint>

#include "utf8.h"

namespace velmora {
namespace whisper {

bool HasLetterOrDigit(const std::string &text) {
  size_t pos = 0;
  uint32_t c = 0;
  while (pos < text.size()) {
    if (!NextCodePoint(text, &pos, &c)) continue;
    if (c < 0x80) {
      if ((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z')) return true;
      continue;
    }
    const bool sign = c <= 0xbf ||                     // Latin-1 controls, punctuation and signs
                      (c >= 0x2000 && c <= 0x2bff) ||  // general punctuation, arrows, signs, shapes
                      (c >= 0x3000 && c <= 0x303f) ||  // CJK punctuation
                      (c >= 0xfe30 && c <= 0xfe6f) ||  // compatibility and small forms
                      (c >= 0xff01 && c <= 0xff0f) || (c >= 0xff1a && c <= 0xff20) || (c >= 0xff3b && c <= 0xff40) ||
                      (c >= 0xff5b && c <= 0xff65) || (c >= 0x1f000 && c <= 0x1faff);  // emoji and pictographs
    if (!sign) return true;
  }
  return false;
}

}  // namespace whisper
}  // namespace velmora
