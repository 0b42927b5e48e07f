// UTF-8 as the tokenizer needs it: strict decoding (shortest forms only, no
// surrogates, nothing above U+10FFFF) and keeping only the valid part of a
// byte string.
#ifndef VELMORA_AGENTS_ASR_ENGINES_WHISPER_UTF8_H
#define VELMORA_AGENTS_ASR_ENGINES_WHISPER_UTF8_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora {
namespace whisper {

// Decodes the character at *pos into *code_point and moves *pos past it.
// False, with *pos moved past the one offending byte, when the bytes there
// are not a valid character (or one cut off at the end).
bool NextCodePoint(const std::string &s, size_t *pos, uint32_t *code_point);
void AppendUtf8(uint32_t code_point, std::string *out);
bool IsValidUtf8(const std::string &s);
// The valid characters of s, every byte that is not part of one dropped.
std::string ValidUtf8Only(const std::string &s);

}  // namespace whisper
}  // namespace velmora

#endif
