// The command prompt's files and switch: what a file may hold, where it is
// looked for, and the variable that turns it off; the prompts shipped.
#include "command_prompt.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scoped_env.h"
#include "whisper_test_files.h"

namespace {

using namespace velmora::whisper;

// Each row pairs a file's contents with the one line expected from it, or null where the parser
// must return false and give a reason. The oversized row is one byte past kMaxCommandPromptBytes,
// the smallest size that breaks the limit.
TEST(CommandPrompt, FileContentsGiveOneLineOfText) {
  struct Case {
    const char *what;
    std::string contents;
    const char *text;  // null: refused
  } cases[] = {
      {"lines joined", "Turn on the lights.\nPlay some jazz.\n", "Turn on the lights. Play some jazz."},
      {"comments, blank lines, CRLF and indents left out",
       "# about it\r\n\r\n  Set an alarm for 7:30. \r\n\t# more\nCall Anna.", "Set an alarm for 7:30. Call Anna."},
      {"UTF-8 kept", "알람 맞춰 줘.\n", "알람 맞춰 줘."},
      {"empty", "", nullptr},
      {"comments only", "# nothing\n   \n#\n", nullptr},
      {"not UTF-8", "Turn on the \xff lights\n", nullptr},
      {"too large", std::string(kMaxCommandPromptBytes + 1, 'a'), nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Starts with a value no row expects, so a parser that returns true without writing the text
    // fails the comparison.
    std::string text = "unchanged", error;
    ASSERT_EQ(ParseCommandPrompt(c.contents, &text, &error), c.text != nullptr) << error;
    if (c.text)
      EXPECT_EQ(text, c.text);
    else
      EXPECT_FALSE(error.empty());
  }
}

TEST(CommandPrompt, IsLookedForByLanguageTagInItsFolder) {
  EXPECT_EQ(CommandPromptPath("en-US", "/data"), "/data/en-US.txt");
  // A tag becomes a file name, so one that is empty or holds a slash, a space or only dots gives
  // an empty path instead of one that could leave the folder.
  for (const char *tag : {"", "../en-US", "en/US", "en US", ".."}) EXPECT_EQ(CommandPromptPath(tag, "/data"), "") << tag;
  // Applies to calls without a folder argument; the later calls pass base and so do not depend on
  // it.
  vtest::ScopedEnv folder("VELMORA_ASR_COMMAND_PROMPTS", "/elsewhere");
  EXPECT_EQ(CommandPromptPath("ko-KR"), "/elsewhere/ko-KR.txt");

  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char dir[] = "/tmp/velmora-command-prompt.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = dir;
  std::string text, error;
  // Starts true so that the missing file has to set it to false.
  bool present = true;
  // No file: no prompt for that language, and no error.
  EXPECT_TRUE(ReadCommandPrompt(CommandPromptPath("xx-XX", base), &text, &present, &error)) << error;
  EXPECT_FALSE(present);
  // The temporary stream closes at the end of the statement, so the contents are on disk before
  // the next line reads them.
  std::ofstream(base + "/en-US.txt") << "# commands\nOpen the camera.\n";
  EXPECT_TRUE(ReadCommandPrompt(CommandPromptPath("en-US", base), &text, &present, &error)) << error;
  EXPECT_TRUE(present);
  EXPECT_EQ(text, "Open the camera.");
  // A file that is no prompt is an error that names it.
  std::ofstream(base + "/de-DE.txt") << std::string(kMaxCommandPromptBytes + 1, 'x');
  // A directory with a prompt's name exists but cannot be read as text, so it must give an error
  // and not count as absent.
  ASSERT_EQ(mkdir((base + "/fr-FR.txt").c_str(), 0700), 0);
  for (const char *tag : {"de-DE", "fr-FR"}) {
    SCOPED_TRACE(tag);
    EXPECT_FALSE(ReadCommandPrompt(CommandPromptPath(tag, base), &text, &present, &error));
    EXPECT_NE(error.find(tag), std::string::npos) << error;
  }
  // rmdir removes only empty directories, so the entries go before the folder itself.
  rmdir((base + "/fr-FR.txt").c_str());
  unlink((base + "/de-DE.txt").c_str());
  unlink((base + "/en-US.txt").c_str());
  rmdir(dir);
}

TEST(CommandPrompt, IsOffUnlessTheEnvironmentTurnsItOn) {
  struct Case {
    const char *value;  // of VELMORA_WHISPER_COMMAND_PROMPT; null: unset
    int on;             // -1: refused
  } cases[] = {{nullptr, 0}, {"", 0}, {"1", 1}, {"0", 0}, {"on", -1}, {"01", -1}, {"2", -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    vtest::ScopedEnv env("VELMORA_WHISPER_COMMAND_PROMPT", c.value);
    // Starts as the opposite of the expected answer: false for "1", true for "0" or unset. A call
    // that succeeds without writing it is caught.
    bool on = c.on != 1;
    std::string error;
    ASSERT_EQ(CommandPromptFromEnvironment(&on, &error), c.on >= 0);
    if (c.on >= 0)
      EXPECT_EQ(on, c.on == 1);
    else
      EXPECT_NE(error.find("VELMORA_WHISPER_COMMAND_PROMPT"), std::string::npos) << error;
  }
}

// Every recognition of a command decodes its prompt first: the shipped ones
// read, and stay short in the tokens of the models' vocabulary.
TEST(CommandPrompt, TheShippedPromptsReadAndStayShort) {
  const std::string folder = VELMORA_ASR_COMMAND_PROMPTS_SOURCE;
  std::vector<std::string> tags;
  if (DIR *d = opendir(folder.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      // "en-US.txt" has 9 characters: the last 4 match and the first 5 become the tag. A bare
      // ".txt" is skipped, as its tag would be empty.
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".txt") == 0) tags.push_back(name.substr(0, name.size() - 4));
    }
    closedir(d);
  }
  // Without this, a wrong or empty folder would pass, since the loop below would have nothing to
  // check.
  ASSERT_FALSE(tags.empty()) << folder;
  std::unique_ptr<Tokenizer> tokenizer;
  std::string error;
  if (!wtest::WhisperTiny().empty()) tokenizer = Tokenizer::Load(wtest::WhisperTiny(), &error);
  for (const std::string &tag : tags) {
    SCOPED_TRACE(tag);
    std::string text;
    bool present = false;
    ASSERT_TRUE(ReadCommandPrompt(CommandPromptPath(tag, folder), &text, &present, &error)) << error;
    EXPECT_TRUE(present);
    // With no model files there is no vocabulary to count in, so only the reading is checked.
    if (!tokenizer) continue;
    std::vector<int64_t> ids;
    ASSERT_TRUE(CommandPromptTokens(*tokenizer, text, &ids, &error)) << error;
    EXPECT_LE(ids.size(), 64u) << text;
  }
}

}  // namespace
