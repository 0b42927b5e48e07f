// The fake agent reports how its process ended even when Ecore, running the
// test's main loop, reaped it first: a crash of an agent during a long test
// must not pass unseen.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "fake_agent.h"
#include "test_env.h"

namespace reltest {
namespace {

// Waits for the process to end without taking its end: it stays a zombie.
bool EndsWithinSeconds(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) return false;
    if (info.si_pid == pid) return true;
    struct timespec ts = {0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return false;
}

struct EndCase {
  const char *name;
  bool pump;  // run the main loop after the end, so that Ecore reaps the agent
};

TEST(FakeAgentEnd, ACrashIsReportedWhoeverReapedTheAgent) {
  const EndCase cases[] = {{"reaped by Ecore", true}, {"reaped by the fake agent", false}};
  for (const EndCase &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NONFATAL_FAILURE(
        {
          vtest::FakeAgent agent(VELMORA_NLU_AGENT_ID);
          const pid_t pid = agent.pid();
          ASSERT_GT(pid, 0);
          ASSERT_TRUE(agent.Running());
          // A signal that neither Ecore nor the sanitizers catch, and that
          // leaves no core file.
          ASSERT_EQ(kill(pid, SIGVTALRM), 0);
          ASSERT_TRUE(EndsWithinSeconds(pid, 10));
          if (c.pump) {
            // Gone from the process table once Ecore has reaped it.
            ASSERT_TRUE(vtest::RunLoopUntil([&] { return kill(pid, 0) != 0; }));
          }
          std::string how;
          EXPECT_FALSE(agent.Running(&how));
          EXPECT_EQ(how, "died of signal 26");
        },
        "fake agent " VELMORA_NLU_AGENT_ID " died of signal 26");
  }
}

}  // namespace
}  // namespace reltest
