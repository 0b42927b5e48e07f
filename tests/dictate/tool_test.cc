// velmora-dictate as a user runs it: the built program, its exit status,
// stdout and stderr, with the reference agents of the build where it needs
// them.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "test_env.h"

namespace {

const std::string &Scratch() {
  static std::string dir = [] {
    char path[] = "/tmp/vdictate.XXXXXX";
    return std::string(mkdtemp(path) ? path : "");
  }();
  return dir;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// A 16-bit PCM WAV file of silence.
std::string SilenceWav(const std::string &name, int rate, int channels, double seconds) {
  const std::string path = Scratch() + "/" + name;
  const uint32_t frames = static_cast<uint32_t>(rate * seconds);
  const uint32_t data = frames * channels * 2;
  std::string h = "RIFF";
  auto u32 = [&h](uint32_t v) {
    for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  auto u16 = [&h](uint16_t v) {
    h += static_cast<char>(v & 0xff);
    h += static_cast<char>(v >> 8);
  };
  u32(36 + data);
  h += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(static_cast<uint16_t>(channels));
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate * channels * 2));
  u16(static_cast<uint16_t>(channels * 2));
  u16(16);
  h += "data";
  u32(data);
  WriteFile(path, h + std::string(data, '\0'));
  return path;
}

// One run of the built tool. The watched stream (1 stdout, 2 stderr, 0
// none) comes through a pipe, line by line; the others go to files.
class Tool {
 public:
  explicit Tool(const std::vector<std::string> &args, int watch = 0, const std::string &stdout_path = "",
                const std::vector<std::string> &env = {})
      : watch_(watch) {
    static int runs = 0;
    const std::string base = Scratch() + "/run" + std::to_string(++runs);
    out_path_ = stdout_path.empty() ? base + ".out" : stdout_path;
    err_path_ = base + ".err";
    int fds[2] = {-1, -1};
    if (watch_ != 0 && pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      for (const std::string &e : env) putenv(strdup(e.c_str()));
      int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(watch_ == 1 ? fds[1] : out, 1);
      dup2(watch_ == 2 ? fds[1] : err, 2);
      std::vector<char *> argv{const_cast<char *>(VELMORA_DICTATE_TOOL)};
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (watch_ != 0) {
      close(fds[1]);
      fd_ = fds[0];
    }
  }
  ~Tool() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (fd_ >= 0) close(fd_);
  }

  // The next line of the watched stream; false at its end.
  bool ReadLine(std::string *line) {
    for (;;) {
      size_t nl = pending_.find('\n');
      if (nl != std::string::npos) {
        *line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        return true;
      }
      char buf[4096];
      ssize_t n = fd_ >= 0 ? read(fd_, buf, sizeof(buf)) : 0;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pending_.append(buf, static_cast<size_t>(n));
      watched_.append(buf, static_cast<size_t>(n));
    }
  }
  void Signal(int sig) { kill(pid_, sig); }
  // The exit status; 128 + N after signal N.
  int Wait() {
    if (status_ >= 0) return status_;
    std::string line;
    while (ReadLine(&line)) {
    }
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  std::string out() { return watch_ == 1 ? watched_ : ReadFile(out_path_); }
  std::string err() { return watch_ == 2 ? watched_ : ReadFile(err_path_); }

 private:
  int watch_;
  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
  std::string out_path_, err_path_, pending_, watched_;
};

bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The ASR agent this test program started (its runtime folder), or -1.
pid_t AsrAgentPid() {
  char agent[PATH_MAX];
  if (realpath(VELMORA_E2E_ASR_AGENT, agent) == nullptr) return -1;
  const std::string runtime = "VELMORA_RUNTIME_DIR=" + vtest::RuntimeDir();
  DIR *proc = opendir("/proc");
  pid_t found = -1;
  while (dirent *d = proc ? readdir(proc) : nullptr) {
    const pid_t pid = static_cast<pid_t>(atoi(d->d_name));
    if (pid <= 0) continue;
    char exe[PATH_MAX];
    ssize_t n = readlink(("/proc/" + std::string(d->d_name) + "/exe").c_str(), exe, sizeof(exe) - 1);
    if (n <= 0) continue;
    exe[n] = '\0';
    if (strcmp(exe, agent) != 0) continue;
    std::string environ = ReadFile("/proc/" + std::string(d->d_name) + "/environ");
    for (size_t at = 0; at < environ.size(); at = environ.find('\0', at) + 1) {
      if (environ.compare(at, runtime.size() + 1, runtime + '\0') == 0) found = pid;
      if (environ.find('\0', at) == std::string::npos) break;
    }
  }
  if (proc) closedir(proc);
  return found;
}

class DictateTool : public testing::Test {
 protected:
  static void SetUpTestSuite() { e2e::InstallBuiltAgents(); }
};

TEST_F(DictateTool, HelpAndVersionFailOnAnUnwritableOutput) {
  for (const char *option : {"--help", "--version"}) {
    SCOPED_TRACE(option);
    Tool written({option});
    EXPECT_EQ(written.Wait(), 0);
    EXPECT_TRUE(Has(written.out(), option[2] == 'h' ? "Usage: " : "velmora-dictate "));
    Tool full({option}, 0, "/dev/full");
    EXPECT_EQ(full.Wait(), 8);
    EXPECT_TRUE(Has(full.err(), "cannot write the output")) << full.err();
  }
}

TEST_F(DictateTool, GrammarThatIsNoReadableFileIsAMissingFile) {
  const std::string wav = SilenceWav("quiet.wav", 16000, 1, 0.5);
  for (const std::string &grammar : {Scratch(), Scratch() + "/none.jsgf"}) {
    SCOPED_TRACE(grammar);
    Tool t({"--grammar", grammar, wav});
    EXPECT_EQ(t.Wait(), 3) << t.err();
    EXPECT_TRUE(Has(t.err(), "velmora-dictate: " + grammar + ": ")) << t.err();
  }
}

// The agent's reason reaches the user, whether it refuses the grammar as
// it is stored or when a recognition would use it.
TEST_F(DictateTool, RefusedGrammarShowsTheAgentsReason) {
  const std::string wav = SilenceWav("quiet.wav", 16000, 1, 0.5);
  const std::string head = "#JSGF V1.0;\ngrammar g;\n";
  const struct {
    const char *body;
    const char *reason;
  } cases[] = {
      {"public <a> = ( turn on ;\n", "syntax error in the grammar at byte"},
      {"public <a> = turn on {on} ;\n", "tags ({...}) are not supported"},
      {"public <a> = turn on the zqxvbwy ;\n", "\"zqxvbwy\""},
  };
  int n = 0;
  for (const auto &c : cases) {
    const std::string path = Scratch() + "/g" + std::to_string(++n) + ".jsgf";
    WriteFile(path, head + c.body);
    Tool t({"--grammar", path, wav});
    EXPECT_EQ(t.Wait(), 6) << t.err();
    EXPECT_TRUE(Has(t.err(), c.reason)) << t.err();
  }
}

// An agent whose package names a program that is not there is reported as
// one that could not be started, with the log that says why, in both modes.
TEST_F(DictateTool, AnAgentThatCannotBeStartedIsSaidSo) {
  const std::string wav = SilenceWav("quiet.wav", 16000, 1, 0.5);
  vtest::InstallPackage(VELMORA_NLU_AGENT_ID, "/nonexistent/velmora-nlu-agent");
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{wav}, std::vector<std::string>{"--voice-typing", wav}}) {
    Tool t(args);
    EXPECT_EQ(t.Wait(), 5) << t.err();
    EXPECT_TRUE(Has(t.err(), "agent could not be started (the reason is in ")) << t.err();
    EXPECT_TRUE(Has(t.err(), std::string(VELMORA_NLU_AGENT_ID) + ".log")) << t.err();
    EXPECT_FALSE(Has(t.err(), "rejected")) << t.err();
  }
  vtest::InstallPackage(VELMORA_NLU_AGENT_ID);
}

// The tool's own message says what is not supported; the library's log
// lines go to the tool's log file unless --verbose asks for them. (Files of
// any rate and channel count are converted by the tool, so a language is
// what a user can still ask for in vain.)
TEST_F(DictateTool, UnsupportedInputIsTheToolsMessageOnly) {
  const std::string wav = SilenceWav("quiet.wav", 16000, 1, 0.5);
  const std::vector<std::string> level{"VELMORA_LOG_LEVEL=W"};
  const struct {
    std::vector<std::string> args;
    const char *message;
  } cases[] = {
      {{"--language", "en-GB", wav}, "language en-GB is not installed"},
      {{"--language", "ko-KR", wav}, "language ko-KR is not installed"},
      {{"--voice-typing", "--language", "ko-KR", wav}, "language ko-KR is not installed"},
  };
  for (const auto &c : cases) {
    Tool t(c.args, 0, "", level);
    EXPECT_EQ(t.Wait(), 4);
    SCOPED_TRACE(t.err());
    EXPECT_TRUE(Has(t.err(), c.message));
    // A missing language comes with those there are.
    if (Has(c.message, "language")) {
      EXPECT_TRUE(Has(t.err(), "; installed: en-US"));
    }
    EXPECT_EQ(t.err().find("velmora-dictate: "), 0u);
    for (const char *line : {"[PROXY]", "Critical", "/VELMORA"}) EXPECT_FALSE(Has(t.err(), line));
  }

  const std::string log = vtest::RuntimeDir() + "/velmora-dictate.log";
  unlink(log.c_str());
  Tool quiet({"--language", "en-GB", wav}, 0, "", {"VELMORA_LOG_LEVEL=D"});
  EXPECT_EQ(quiet.Wait(), 4);
  EXPECT_TRUE(Has(ReadFile(log), "[PROXY]")) << "the library's lines are not in " << log;
  Tool verbose({"--verbose", "--language", "en-GB", wav}, 0, "", {"VELMORA_LOG_LEVEL=D"});
  EXPECT_EQ(verbose.Wait(), 4);
  EXPECT_TRUE(Has(verbose.err(), "[PROXY]")) << verbose.err();
}

// --timeout limits the wait for a result, not the start of recognition, and
// its messages give the value as it was given.
TEST_F(DictateTool, TimeoutCoversOnlyTheWaitForTheResult) {
  Tool t({"--timeout", "0.001", SilenceWav("quiet.wav", 16000, 1, 0.5)});
  const int status = t.Wait();
  SCOPED_TRACE(t.err());
  EXPECT_TRUE(status == 0 || status == 7);
  EXPECT_FALSE(Has(t.err(), "start recognising"));
  if (status == 7) {
    EXPECT_TRUE(Has(t.err(), "within 0.001 s beyond the length of the audio"));
  }
}

class DictateSpeech : public DictateTool {
 protected:
  void SetUp() override {
    const std::string missing = e2e::MissingTools();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
  // About fifteen seconds of speech: the runs below are cut short long
  // before its end.
  static std::string LongSpeech() {
    static std::string path = e2e::Synthesize(
        "please turn on the flashlight and then open the camera and after that close the browser and "
        "tell me what time it is and play some music and then turn off the flashlight and close the "
        "camera and open the browser again and tell me the weather for tomorrow");
    return path;
  }
};

// What was shown before the ASR agent died is printed again as what was
// recognised, with the error's exit status.
TEST_F(DictateSpeech, AgentDeathKeepsWhatWasRecognised) {
  ASSERT_FALSE(LongSpeech().empty());
  Tool t({"--json", "--realtime", LongSpeech()}, 1);
  std::string line, shown;
  while (shown.empty() && t.ReadLine(&line)) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    ASSERT_EQ(j.value("type", ""), "partial") << line;
    EXPECT_EQ(j.value("final", true), false) << line;
    shown = j.value("text", "");
  }
  ASSERT_FALSE(shown.empty()) << "no partial result before the end: " << t.err();
  const pid_t agent = AsrAgentPid();
  ASSERT_GT(agent, 0);
  kill(agent, SIGKILL);
  const int status = t.Wait();
  SCOPED_TRACE(t.out() + t.err());
  EXPECT_TRUE(status == 5 || status == 6);
  // The last line repeats the last partial result shown before it.
  std::vector<nlohmann::json> lines;
  std::istringstream out(t.out());
  while (std::getline(out, line)) lines.push_back(nlohmann::json::parse(line, nullptr, false));
  ASSERT_GE(lines.size(), 2u);
  const nlohmann::json &last = lines.back(), &before = lines[lines.size() - 2];
  ASSERT_TRUE(last.is_object() && before.is_object());
  EXPECT_EQ(last.value("type", ""), "partial");
  EXPECT_EQ(last.value("final", true), false);
  EXPECT_EQ(last.value("cause", ""), "error");
  EXPECT_FALSE(before.contains("cause"));
  EXPECT_EQ(last.value("text", ""), before.value("text", "-"));
}

// Ctrl-C during voice typing is an interrupt: exit 130, and what was
// recognised until then marked as partial.
TEST_F(DictateSpeech, VoiceTypingInterruptExits130WithThePartialText) {
  ASSERT_FALSE(LongSpeech().empty());
  // The library's debug lines tell when the agent has recognised words.
  Tool t({"--voice-typing", "--verbose", LongSpeech()}, 2, "", {"VELMORA_LOG_LEVEL=D"});
  std::string line;
  bool words = false;
  while (!words && t.ReadLine(&line)) {
    size_t at = line.find("result_cb. event(");
    words = at != std::string::npos && line.find("event(0)") == std::string::npos &&
            !Has(line, "result()") && !Has(line, "result((null))");
  }
  ASSERT_TRUE(words) << t.err();
  t.Signal(SIGINT);
  EXPECT_EQ(t.Wait(), 130);
  const std::string marker = "text (partial, cut short by an interrupt): ";
  const std::string out = t.out();
  ASSERT_EQ(out.rfind(marker, 0), 0u) << out;
  EXPECT_GT(out.size(), marker.size() + 1);
  EXPECT_FALSE(Has(out, "intent:"));
}

// Text and JSON tell the same about the NLU agent's locale, and JSON holds
// only what the agents said.
TEST_F(DictateSpeech, VoiceTypingTextAndJsonAgree) {
  const std::string wav = e2e::Synthesize("turn on the flashlight");
  ASSERT_FALSE(wav.empty());
  Tool json({"--voice-typing", "--json", wav});
  ASSERT_EQ(json.Wait(), 0) << json.err();
  EXPECT_FALSE(Has(json.out(), "(recording)"));
  nlohmann::json j = nlohmann::json::parse(json.out(), nullptr, false);
  ASSERT_TRUE(j.is_object()) << json.out();
  EXPECT_EQ(j.value("type", ""), "voice_typing");
  Tool text({"--voice-typing", wav});
  ASSERT_EQ(text.Wait(), 0) << text.err();
  const std::string out = text.out();
  const std::string intent_line = out.substr(out.find("intent: "));
  if (j["intent"].is_object() && j["intent"].contains("locale"))
    EXPECT_TRUE(Has(intent_line, "locale " + j["intent"]["locale"].get<std::string>())) << out << json.out();
  else
    EXPECT_FALSE(Has(intent_line, "locale")) << out << json.out();
  EXPECT_FALSE(Has(intent_line, "ko-KR") && !Has(json.out(), "ko-KR")) << out << json.out();
}

}  // namespace
