/*
 * Finds, reads and tokenizes the optional per-language text given to the decoder as earlier
 * speech. The path is built from a checked language tag, the file is reduced to one line of text,
 * and that line is encoded into token ids. Failures come back as false with a message, while a
 * missing file counts as success with nothing present.
 */
#include "command_prompt.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "utf8.h"

#ifndef VELMORA_ASR_COMMAND_PROMPTS_DEFAULT
#define VELMORA_ASR_COMMAND_PROMPTS_DEFAULT "/usr/share/velmora/asr-agent/command-prompts"
#endif

namespace velmora {
namespace whisper {

namespace {

constexpr char kSwitchVariable[] = "VELMORA_WHISPER_COMMAND_PROMPT";
constexpr char kFolderVariable[] = "VELMORA_ASR_COMMAND_PROMPTS";

// Refusing '/' and '.' keeps a tag from naming a file outside the prompt folder.
bool IsPlainTag(const std::string &tag) {
  if (tag.empty() || tag.size() > 35) return false;
  for (char c : tag)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

}  // namespace

// On an unknown value *on is left as it was.
bool CommandPromptFromEnvironment(bool *on, std::string *error) {
  const char *value = getenv(kSwitchVariable);
  if (value == nullptr || *value == '\0' || strcmp(value, "0") == 0) {
    *on = false;
    return true;
  }
  if (strcmp(value, "1") == 0) {
    *on = true;
    return true;
  }
  *error = std::string(kSwitchVariable) + "=" + value + " is neither 1 (on) nor 0 (off)";
  return false;
}

std::string CommandPromptPath(const std::string &tag, const std::string &folder) {
  if (!IsPlainTag(tag)) return "";
  std::string dir = folder;
  if (dir.empty()) {
    const char *env = getenv(kFolderVariable);
    dir = env != nullptr && *env != '\0' ? env : VELMORA_ASR_COMMAND_PROMPTS_DEFAULT;
  }
  return dir + "/" + tag + ".txt";
}

// Writes *text only on success. "# times", "  set a timer " and "wake me at 7:30" on three lines
// give "set a timer wake me at 7:30".
bool ParseCommandPrompt(const std::string &contents, std::string *text, std::string *error) {
  if (contents.size() > kMaxCommandPromptBytes) {
    *error = "larger than " + std::to_string(kMaxCommandPromptBytes) + " bytes";
    return false;
  }
  if (!IsValidUtf8(contents)) {
    *error = "not valid UTF-8";
    return false;
  }
  std::string joined;
  std::istringstream lines(contents);
  std::string line;
  while (std::getline(lines, line)) {
    // Trimming '\r' lets files with Windows line ends parse alike; an indented '#' still starts a
    // comment.
    size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos || line[begin] == '#') continue;
    size_t end = line.find_last_not_of(" \t\r");
    if (!joined.empty()) joined += ' ';
    joined.append(line, begin, end - begin + 1);
  }
  if (joined.empty()) {
    *error = "no text (only comments or blank lines)";
    return false;
  }
  *text = std::move(joined);
  return true;
}

bool ReadCommandPrompt(const std::string &path, std::string *text, bool *present, std::string *error) {
  *present = false;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // Only a path that does not exist means no prompt; other stat failures, such as denied access,
    // are errors.
    if (errno == ENOENT) return true;
    *error = path + ": " + strerror(errno);
    return false;
  }
  *present = true;
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a file";
    return false;
  }
  // Checked before reading, so a huge file is not loaded; the parser checks again what was
  // actually read.
  if (static_cast<unsigned long long>(st.st_size) > kMaxCommandPromptBytes) {
    *error = path + ": larger than " + std::to_string(kMaxCommandPromptBytes) + " bytes";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  // This catches a file that did not open. An empty file passes and is refused by the parser for
  // having no text.
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  if (!ParseCommandPrompt(contents.str(), text, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

bool CommandPromptTokens(const Tokenizer &tokenizer, const std::string &text, std::vector<int64_t> *ids,
                         std::string *error) {
  std::vector<int> encoded;
  // The leading space makes the first word encode as one inside running text.
  if (!tokenizer.Encode(" " + text, &encoded, error)) return false;
  ids->assign(encoded.begin(), encoded.end());
  return true;
}

}  // namespace whisper
}  // namespace velmora
