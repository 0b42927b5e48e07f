// The text that tunes a Whisper model to spoken commands: a few typical
// requests to the assistant, in the wording and spelling its results should
// have (digits, times like 7:30), given to the decoder as the text that came
// before the audio (DecodeOptions::previous_text). One data file per
// language tag, <folder>/<tag>.txt: lines beginning with '#' are comments,
// the others are joined with spaces. Voice typing (free text) gets none.
// Off unless turned on (CommandPromptFromEnvironment).
#ifndef VELMORA_AGENTS_ASR_ENGINES_WHISPER_COMMAND_PROMPT_H
#define VELMORA_AGENTS_ASR_ENGINES_WHISPER_COMMAND_PROMPT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tokenizer.h"

namespace velmora {
namespace whisper {

// Larger prompt files are refused: a prompt is tens of tokens.
constexpr size_t kMaxCommandPromptBytes = 4096;

// Whether commands are recognised with their prompt:
// VELMORA_WHISPER_COMMAND_PROMPT "1", or "0" (the default when unset or
// empty: on the dev lists the prompts cost more words than they saved, see
// docs/agents.md); another value is an error (*error names the variable).
bool CommandPromptFromEnvironment(bool *on, std::string *error);

// The file of a language's prompt in folder (VELMORA_ASR_COMMAND_PROMPTS
// when empty, else the agent's installed one); empty when the tag is not
// a plain language tag (letters, digits, '-' and '_').
std::string CommandPromptPath(const std::string &tag, const std::string &folder = "");

// The prompt text of a file's contents; false with *error when it is too
// large, not UTF-8 or holds no text.
bool ParseCommandPrompt(const std::string &contents, std::string *text, std::string *error);

// Reads and parses a prompt file. *present is false (and the result true)
// when there is no file: the language has no prompt.
bool ReadCommandPrompt(const std::string &path, std::string *text, bool *present, std::string *error);

// The text tokens of a prompt as the model takes earlier text: after a
// space, as one more sentence of the same speech. False with *error when
// the tokenizer cannot encode it.
bool CommandPromptTokens(const Tokenizer &tokenizer, const std::string &text, std::vector<int64_t> *ids,
                         std::string *error);

}  // namespace whisper
}  // namespace velmora

#endif
