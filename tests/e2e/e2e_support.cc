/*
 * Turns fixed command phrases into speech files and decoded samples, and prepares the processes
 * that the end-to-end tests talk to. Synthesised audio goes through shell commands into one
 * scratch folder per process, which the first use creates and the exit of the process removes.
 * Agents get their settings through environment variables of the test process, so these must be
 * set before an agent is launched. An audio source is passed the same way, which is why a test
 * that needs one is run again in a child process.
 */
#include "e2e_support.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_env.h"

namespace e2e {

namespace {

// Closes the quoted string, adds an escaped quote and opens it again, as a single-quoted shell
// word cannot hold a quote: it's becomes 'it'\''s'.
std::string Quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool Executable(const char *path) { return path[0] != '\0' && access(path, X_OK) == 0; }

struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/velmora-e2e-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir = tmpl;
  }
  ~Scratch() {
    if (!dir.empty()) std::system(("rm -rf " + Quote(dir)).c_str());
  }
};

// The folder is made on the first call; the result is empty when mkdtemp failed, and the
// destructor then deletes nothing.
const std::string &ScratchDir() {
  static Scratch scratch;
  return scratch.dir;
}

}  // namespace

const std::vector<Phrase> &Phrases() {
  static const std::vector<Phrase> phrases = {
      {"turn on the flashlight", "setting_on", {{"device_type", "flashlight"}}},
      {"open the camera", "open_app", {{"app_name", "camera"}}},
      {"close the browser", "close_app", {{"app_name", "browser"}}},
      {"what time is it", "datetime_query", {}},
      {"take a photo", "take_photo", {}},
      {"set an alarm for seven", "alarm_set", {{"time", "seven"}}},
      {"increase the brightness", "brightness_up", {}},
      {"what is the weather like today", "weather_query", {{"date", "today"}}},
      {"play some music", "play_music", {}},
      {"volume up", "audio_volume_up", {}},
  };
  return phrases;
}

std::string PhraseGrammar() {
  std::string g = "#JSGF V1.0;\ngrammar commands;\npublic <command> = ";
  for (size_t i = 0; i < Phrases().size(); ++i) g += (i ? " | " : "") + Phrases()[i].text;
  return g + ";\n";
}

std::string MissingTools() {
  if (!Executable(VELMORA_E2E_ESPEAK)) return "espeak-ng is not installed";
  if (!Executable(VELMORA_E2E_SOX)) return "sox is not installed";
  return "";
}

std::string Synthesize(const std::string &text, int rate, int channels) {
  if (ScratchDir().empty()) return "";
  // A new number for each call keeps earlier files intact, so a test can synthesise all its
  // phrases first and use them later.
  static int counter = 0;
  const std::string base = ScratchDir() + "/utt" + std::to_string(++counter);
  const std::string raw = base + "-voice.wav", out = base + ".wav";
  // The klatt voice at 150 words a minute is the one the recogniser follows
  // best; -R makes the dither, and so the test audio, the same every run.
  const std::string cmd = std::string(VELMORA_E2E_ESPEAK) + " -v en-us+klatt -s 150 -w " + Quote(raw) + " " +
                          Quote(text) + " && " + VELMORA_E2E_SOX + " -R " + Quote(raw) + " -r " + std::to_string(rate) +
                          " -c " + std::to_string(channels) + " -b 16 -e signed-integer " + Quote(out) + " 2>/dev/null";
  int status = std::system(cmd.c_str());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  return out;
}

// Walks the chunks until the samples are found; the format chunk must come before the data chunk.
// An unreadable file gives no bytes and fails the first size check. After a false return, rate and
// channels may already be set.
bool ReadWav(const std::string &path, Pcm *pcm) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](size_t at) {
    return uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
           uint32_t(uint8_t(bytes[at + 2])) << 16 | uint32_t(uint8_t(bytes[at + 3])) << 24;
  };
  auto u16 = [&](size_t at) { return uint16_t(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8); };
  if (bytes.size() < 12 || memcmp(bytes.data(), "RIFF", 4) != 0 || memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return false;
  bool have_format = false;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = u32(at + 4);
    const size_t body = at + 8;
    // Compared by subtraction, so a huge size cannot wrap around; the loop condition ensures that
    // body is not past the end.
    if (size > bytes.size() - body) return false;
    if (memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
      if (u16(body) != 1 || u16(body + 14) != 16) return false;  // 16-bit PCM only
      pcm->channels = u16(body + 2);
      pcm->rate = static_cast<int>(u32(body + 4));
      have_format = true;
    } else if (memcmp(bytes.data() + at, "data", 4) == 0 && have_format) {
      pcm->samples.resize(size / 2);
      for (size_t i = 0; i < pcm->samples.size(); ++i) pcm->samples[i] = static_cast<int16_t>(u16(body + 2 * i));
      return true;
    }
    // Chunks are padded to an even length: one of 5 bytes takes 6, without the pad byte being
    // counted in its size.
    at = body + size + (size & 1);
  }
  return false;
}

void InstallBuiltAgents() {
  vtest::InstallPackage(VELMORA_ASR_AGENT_ID, VELMORA_E2E_ASR_AGENT);
  vtest::InstallPackage(VELMORA_NLU_AGENT_ID, VELMORA_E2E_NLU_AGENT);
  // The agents started on demand inherit this environment.
  setenv("VELMORA_NLU_DATA_DIR", VELMORA_E2E_NLU_DATA_DIR, 1);
  setenv("VELMORA_ASR_MODELS_DIR", (ScratchDir() + "/no-extra-models").c_str(), 1);
  setenv("VELMORA_ASR_DOMAIN_LM", VELMORA_E2E_ASR_DOMAIN_LM, 1);
  setenv("VELMORA_AGENT_IDLE_TIMEOUT_MS", "2000", 1);
}

// Must be called from within a running test, whose name becomes the filter of the child.
int RunTestWithAudioSource(const std::string &source) {
  const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    setenv("VELMORA_ASR_AUDIO_SOURCE", source.c_str(), 1);
    execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char *>(nullptr));
    // Reached only when execl failed. Unlike exit, _exit runs no static destructors, so the
    // child's copy of the scratch object does not delete the parent's folder.
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    // A signal may interrupt the wait while the child still runs, so only other errors give up.
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string AudioSourceOfThisProcess() {
  const char *v = std::getenv("VELMORA_ASR_AUDIO_SOURCE");
  return v != nullptr ? v : "";
}

bool ParseIntent(const std::string &answer, std::string *intent, std::map<std::string, std::string> *slots) {
  // With exceptions turned off, malformed text, the empty string included, gives a discarded
  // value. On false, intent and slots keep what they held; slot values that are not strings are
  // left out.
  nlohmann::json j = nlohmann::json::parse(answer, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("intent") || !j["intent"].is_string()) return false;
  *intent = j["intent"].get<std::string>();
  slots->clear();
  if (j.contains("slots") && j["slots"].is_object())
    for (auto it = j["slots"].begin(); it != j["slots"].end(); ++it)
      if (it.value().is_string()) (*slots)[it.key()] = it.value().get<std::string>();
  return true;
}

}  // namespace e2e
