// The JSGF text the ASR agent hands PocketSphinx's parser: checked here first,
// as that parser leaks memory on every syntax error, on tags and on a rule
// declared twice, and resolves imports from files.
#ifndef VELMORA_AGENTS_ASR_ENGINES_POCKETSPHINX_GRAMMAR_CHECK_H
#define VELMORA_AGENTS_ASR_ENGINES_POCKETSPHINX_GRAMMAR_CHECK_H

#include <string>

namespace velmora {
namespace asr {

// True when text is a grammar of the accepted JSGF (see grammar_check.cc);
// else false with why.
bool CheckGrammarSyntax(const std::string &text, std::string *error);

}  // namespace asr
}  // namespace velmora

#endif
