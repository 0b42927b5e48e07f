// The library brings Ecore up itself: an application that forgot
// ecore_init() still gets its handles connected instead of hanging inside
// initialize.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_agent.h"
#include "test_env.h"

extern char **environ;

namespace reltest {
namespace {

TEST(EcoreInit, AnApplicationWithoutEcoreInitConnects) {
  vtest::InstallPackage(VELMORA_ASR_AGENT_ID);
  vtest::InstallPackage(VELMORA_NLU_AGENT_ID);
  vtest::FakeAgent asr(VELMORA_ASR_AGENT_ID);
  vtest::FakeAgent nlu(VELMORA_NLU_AGENT_ID);

  char path[] = VELMORA_ECORE_FREE_APP_PATH;
  char *argv[] = {path, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(0, posix_spawn(&pid, path, nullptr, nullptr, argv, environ));
  int status = -1;
  // The agents run in their own processes: the test's loop need not turn.
  const bool ended = vtest::RunLoopUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60000);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the application hung in initialize";
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
}  // namespace reltest
