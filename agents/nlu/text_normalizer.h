// Text as every part of the NLU agent sees it: UTF-8 decoding that drops
// invalid bytes, one normalisation of an utterance (the same for training
// data and requests), splitting into words, and a test of the script.
#ifndef VELMORA_AGENTS_NLU_TEXT_NORMALIZER_H
#define VELMORA_AGENTS_NLU_TEXT_NORMALIZER_H

#include <string>
#include <vector>

namespace velmora {
namespace nlu {

// Decodes UTF-8, dropping every byte that is not part of a valid, shortest
// form sequence of a scalar value.
std::u32string DecodeUtf8(const std::string &s);
void AppendUtf8(char32_t cp, std::string *out);

// Lower-cases (ASCII and Latin-1 letters), turns punctuation and symbols into
// spaces (except ':', '.' and ',' between digits: "6:30"), drops apostrophes
// ("what's" -> "whats"), collapses white space and trims. Invalid UTF-8 bytes
// are dropped. Hangul and other letters pass unchanged.
std::string Normalize(const std::string &text);

// The words of a normalised text (split at single spaces, empty words dropped).
std::vector<std::string> SplitSpaces(const std::string &s);

// True when the text has at least one Latin letter and no letter or digit of
// another script (punctuation, symbols and ASCII digits do not count).
bool IsLatinScript(const std::string &text);
// True when the text has a letter or digit of a script other than Latin.
bool HasOtherScript(const std::string &text);

}  // namespace nlu
}  // namespace velmora

#endif
