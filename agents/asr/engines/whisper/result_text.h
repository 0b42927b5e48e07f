// What counts as text in a recognition: the models sometimes answer
// non-speech with punctuation alone ("...", " - ") or a music note.
#ifndef VELMORA_AGENTS_ASR_ENGINES_WHISPER_RESULT_TEXT_H
#define VELMORA_AGENTS_ASR_ENGINES_WHISPER_RESULT_TEXT_H

#include <string>

namespace velmora {
namespace whisper {

// Whether the UTF-8 text holds a letter or a digit of any script: a
// character outside ASCII's punctuation, the Latin-1 signs, the general
// punctuation, arrows, signs and shapes, the CJK and full-width
// punctuation, and the emoji. Invalid bytes are skipped.
bool HasLetterOrDigit(const std::string &text);

}  // namespace whisper
}  // namespace velmora

#endif
