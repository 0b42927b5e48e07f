// One answer per agent for the whole process: the ASR, NLU and voice-typing
// clients never disagree on whether an agent is installed, even when the
// package appears or goes after the first one asked. Each case runs in a
// child process, since the answer is kept for the life of the process.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "test_env.h"
#include "velmora_ai_asr.h"
#include "velmora_ai_asr_internal.h"
#include "velmora_ai_nlu.h"
#include "velmora_ai_voicetyping_internal.h"

namespace {

struct Case {
  const char *name;
  bool installed_at_first;  // when the first module asks
  bool voice_typing_first;  // voice typing asks first, else the agent's own client
};

// In a child: the first module asks, the package changes, the other module
// asks; exits 0 when both gave the first answer.
void AskTwice(const Case &c, const char *agent_id, int (*own)(void), int (*voice_typing)(void)) {
  if (c.installed_at_first)
    vtest::InstallPackage(agent_id);
  else
    vtest::RemovePackage(agent_id);
  const int first = c.voice_typing_first ? voice_typing() : own();
  if (c.installed_at_first)
    vtest::RemovePackage(agent_id);
  else
    vtest::InstallPackage(agent_id);
  const int second = c.voice_typing_first ? own() : voice_typing();
  _exit(first == (c.installed_at_first ? 1 : 0) && second == first ? 0 : 1);
}

TEST(SharedInstalledAnswer, EveryModuleGetsTheFirstAnswer) {
  const Case cases[] = {
      {"installed, own client first", true, false},
      {"installed, voice typing first", true, true},
      {"missing, own client first", false, false},
      {"missing, voice typing first", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(AskTwice(c, VELMORA_ASR_AGENT_ID, __is_agent_installed, __asr_agent_installed),
                ::testing::ExitedWithCode(0), "")
        << "ASR";
    EXPECT_EXIT(AskTwice(c, VELMORA_NLU_AGENT_ID, __is_nlu_agent_installed, __nlu_agent_installed),
                ::testing::ExitedWithCode(0), "")
        << "NLU";
  }
}

}  // namespace
