// The command line of velmora-dictate, parsed directly.
#include "options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common.h"

namespace {

// Runs ParseOptions in-process on made-up command lines and checks its return value, the options
// it filled in and what it wrote to stderr. Parse does the call and hands all three back in a
// Parsed, so the tests share no state. A ret of -1 means the line was accepted; bad usage gives
// kExitUsage instead.
struct Parsed {
  int ret;
  Options options;
  std::string err;
};

Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "velmora-dictate");
  std::vector<char *> argv;
  // These pointers lead into the strings of args, so args must not grow or change between here and
  // the ParseOptions call.
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  Parsed p;
  testing::internal::CaptureStderr();
  // The count includes the program name but not the closing null, as main's argc does.
  p.ret = ParseOptions(static_cast<int>(args.size()), argv.data(), &p.options);
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

TEST(DictateOptions, LongOptionsTakeTheirValueAfterSpaceOrEquals) {
  for (bool equals : {false, true}) {
    SCOPED_TRACE(equals ? "--name=value" : "--name value");
    auto arg = [equals](const std::string &name, const std::string &value) {
      return equals ? std::vector<std::string>{name + "=" + value} : std::vector<std::string>{name, value};
    };
    std::vector<std::string> args;
    // With equals the last part is the single argument "--grammar=a=b.jsgf"; without it,
    // "--grammar" and "a=b.jsgf".
    for (auto part : {arg("--timeout", "0.25"), arg("--language", "en-gb"), arg("--grammar", "a=b.jsgf")})
      args.insert(args.end(), part.begin(), part.end());
    args.push_back("f.wav");
    Parsed p = Parse(args);
    ASSERT_EQ(p.ret, -1) << p.err;
    EXPECT_DOUBLE_EQ(p.options.timeout, 0.25);
    EXPECT_EQ(p.options.timeout_text, "0.25");
    // Given as en-gb: the region comes back in upper case.
    EXPECT_EQ(p.options.language, "en-GB");
    EXPECT_EQ(p.options.grammar_file, "a=b.jsgf");  // only the first '=' splits
    EXPECT_EQ(p.options.file, "f.wav");
  }
  // No audio file is named here, yet with --source the line is accepted.
  Parsed vt = Parse({"--voice-typing", "--source=alsa:default", "--verbose"});
  ASSERT_EQ(vt.ret, -1) << vt.err;
  EXPECT_EQ(vt.options.source, "alsa:default");
  EXPECT_TRUE(vt.options.verbose);
}

// Bad usage is one line on what is wrong and a pointer to --help, never
// the whole usage text.
TEST(DictateOptions, BadUsageIsOneLineAndAPointerToHelp) {
  // In the fourth case --timeout stands last, since placed first it would take f.wav as its value.
  const struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"--bogus", "f.wav"}, "unknown option --bogus"},
      {{"--bogus=1", "f.wav"}, "unknown option --bogus"},
      {{"--json=yes", "f.wav"}, "--json takes no value"},
      {{"f.wav", "--timeout"}, "--timeout needs a value"},
      {{"--timeout=", "f.wav"}, "--timeout wants a number"},
      {{"--timeout=0", "f.wav"}, "more than 0 and at most 86400"},
      {{"--language=e n", "f.wav"}, "--language wants a language tag"},
      {{}, "no audio file given"},
      {{"a.wav", "b.wav"}, "one audio file at a time"},
  };
  for (const auto &c : cases) {
    Parsed p = Parse(c.args);
    SCOPED_TRACE(p.err);
    EXPECT_EQ(p.ret, kExitUsage);
    EXPECT_NE(p.err.find(c.message), std::string::npos);
    EXPECT_NE(p.err.find("Try 'velmora-dictate --help' for more information.\n"), std::string::npos);
    // One newline ends the message and one the pointer, so any further line fails here.
    EXPECT_EQ(std::count(p.err.begin(), p.err.end(), '\n'), 2);
  }
}

TEST(DictateOptions, AfterDoubleDashADashedNameIsTheFile) {
  Parsed p = Parse({"--json", "--", "--odd-name.wav"});
  ASSERT_EQ(p.ret, -1) << p.err;
  EXPECT_EQ(p.options.file, "--odd-name.wav");
  EXPECT_TRUE(p.options.json);
}

}  // namespace
