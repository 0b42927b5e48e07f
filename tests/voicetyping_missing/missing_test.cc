// Voice typing with an agent package missing. The installed checks keep their
// answer for the life of the process, so each scenario runs in a child
// process of its own.
#include <stdio.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_env.h"
#include "velmora_ai_voicetyping.h"
#include "velmora_ai_voicetyping_internal.h"

namespace {

constexpr char kTag[] = "VELMORA_AI_VOICETYPING_CLIENT";
constexpr int kNotSupported = VELMORA_AI_VOICETYPING_ERROR_NOT_SUPPORTED;

// Counts its calls through user_data, which must point to a live int. The other stubs ignore
// theirs, so they can be registered with nullptr.
void OnConnection(int, int, void *user_data) { ++*static_cast<int *>(user_data); }
void OnState(int, int, void *) {}
void OnResult(const char *, const char *, void *) {}
bool OnLanguage(const char *, void *) { return true; }
void OnError(int, const char *, void *) {}

// The name serves only to label a failure; std::function lets bare API functions and
// argument-binding lambdas share one table.
struct Call {
  const char *name;
  std::function<int()> call;
};

// Runs every exported function with the given packages installed; returns
// the failures as text (empty when all held).
std::string CheckAllNotSupported(bool asr_installed, bool nlu_installed, const std::string &expected_log) {
  // Both packages are put in a known state, removal included, before the first API call, because
  // that call may fix the installed answer for the rest of the process.
  if (asr_installed)
    vtest::InstallPackage(VELMORA_ASR_AGENT_ID);
  else
    vtest::RemovePackage(VELMORA_ASR_AGENT_ID);
  if (nlu_installed)
    vtest::InstallPackage(VELMORA_NLU_AGENT_ID);
  else
    vtest::RemovePackage(VELMORA_NLU_AGENT_ID);

  std::string failures;
  int connection_calls = 0;
  // A marker value: if it is still -7 after the calls, get_state left its out-parameter alone.
  int state = -7;
  // The capturing lambdas hold references to connection_calls and state, so the table must not
  // outlive these locals.
  const std::vector<Call> calls = {
      {"initialize", [&] { return velmora_ai_voicetyping_initialize(OnConnection, &connection_calls); }},
      {"deinitialize", velmora_ai_voicetyping_deinitialize},
      {"get_state", [&] { return velmora_ai_voicetyping_get_state(&state); }},
      {"foreach", [] { return velmora_ai_voicetyping_foreach_supported_languages(OnLanguage, nullptr); }},
      {"silence", [] { return velmora_ai_voicetyping_set_silence_detection(1); }},
      {"set_locale", [] { return velmora_ai_voicetyping_set_locale("en-US"); }},
      {"start", velmora_ai_voicetyping_start},
      {"stop", velmora_ai_voicetyping_stop},
      {"cancel", velmora_ai_voicetyping_cancel},
      {"set_state_cb", [] { return velmora_ai_voicetyping_set_state_changed_cb(OnState, nullptr); }},
      {"unset_state_cb", velmora_ai_voicetyping_unset_state_changed_cb},
      {"set_result_cb", [] { return velmora_ai_voicetyping_set_result_cb(OnResult, nullptr); }},
      {"unset_result_cb", velmora_ai_voicetyping_unset_result_cb},
      {"set_error_cb", [] { return velmora_ai_voicetyping_set_error_cb(OnError, nullptr); }},
      {"unset_error_cb", velmora_ai_voicetyping_unset_error_cb},
  };

  vtest::LogCapture log;
  for (const Call &c : calls) {
    // Without this, lines of earlier calls would add up: the second call would see two module
    // lines and fail the count of one.
    log.Clear();
    const int ret = c.call();
    if (ret != kNotSupported) failures += std::string(c.name) + " returned " + std::to_string(ret) + "\n";
    const vtest::LogCapture::Line *line = log.Find(kTag, expected_log);
    if (line == nullptr || line->prio != DLOG_ERROR) failures += std::string(c.name) + " did not log the error\n";
    // Nothing else happens: only the one error line.
    size_t module_lines = 0;
    // Each comparison adds 0 or 1, so lines under other tags do not count. A silent call gives 0
    // and is reported here as well as above.
    for (const auto &l : log.lines()) module_lines += l.tag == kTag;
    if (module_lines != 1) failures += std::string(c.name) + " logged more than the error\n";
  }
  if (state != -7) failures += "get_state wrote its out-parameter\n";

  // The answer is cached: installing the packages now changes nothing.
  vtest::InstallPackage(VELMORA_ASR_AGENT_ID);
  vtest::InstallPackage(VELMORA_NLU_AGENT_ID);
  if (velmora_ai_voicetyping_initialize(OnConnection, &connection_calls) != kNotSupported)
    failures += "the installed answer was not kept\n";
  // With ASR missing this must still be 0, although the package has just been installed.
  const int asr = __asr_agent_installed();
  if (asr != (asr_installed ? 1 : 0)) failures += "__asr_agent_installed gave " + std::to_string(asr) + "\n";
  // The NLU answer is checked only in the scenario where NLU is the missing one. The fixed 0 means
  // that the two flags must not both be true.
  if (asr_installed) {
    const int nlu = __nlu_agent_installed();
    if (nlu != 0) failures += "__nlu_agent_installed gave " + std::to_string(nlu) + "\n";
  }
  // Gives a connection callback deferred to the main loop the chance to run before the counter is
  // read.
  vtest::RunLoopFor(20);
  if (connection_calls != 0) failures += "the connection callback was called\n";
  return failures;
}

// In a child: prints the failures and exits 0 only when there were none.
void RunScenario(bool asr_installed, bool nlu_installed, const std::string &expected_log) {
  const std::string failures = CheckAllNotSupported(asr_installed, nlu_installed, expected_log);
  fprintf(stderr, "%s", failures.c_str());
  // _exit does not flush stdio buffers, so the text is pushed out first.
  fflush(stderr);
  _exit(failures.empty() ? 0 : 1);
}

// The empty pattern matches any stderr text, so the exit code alone decides; the printed failures
// help explain a code of 1.
TEST(VoiceTypingMissingTest, AsrAgentMissing) {
  EXPECT_EXIT(RunScenario(false, true, "\033[0;31m* Critical * [ERROR] ASR agent is not installed\033[0;m"),
              ::testing::ExitedWithCode(0), "");
}

TEST(VoiceTypingMissingTest, NluAgentMissing) {
  EXPECT_EXIT(RunScenario(true, false, "\033[0;31m* Critical * [ERROR] NLU agent is not installed\033[0;m"),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
