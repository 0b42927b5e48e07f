// The library brings Ecore up itself: an application that forgot
// ecore_init() still gets its handles connected instead of hanging inside
// initialize, and without the noise of Ecore's D-Bus system modules.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_agent.h"
#include "test_env.h"

extern char **environ;

namespace reltest {
namespace {

// Runs the Ecore-free application with env, its stderr into stderr_path;
// its exit status, or -1 when it hung.
int RunEcoreFreeApp(char *const env[], const std::string &stderr_path) {
  char path[] = VELMORA_ECORE_FREE_APP_PATH;
  char *argv[] = {path, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path, &actions, nullptr, argv, env);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = -1;
  // The agents run in their own processes: the test's loop need not turn.
  const bool ended = vtest::RunLoopUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60000);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class EcoreInit : public ::testing::Test {
 protected:
  void SetUp() override {
    vtest::InstallPackage(VELMORA_ASR_AGENT_ID);
    vtest::InstallPackage(VELMORA_NLU_AGENT_ID);
  }
  vtest::FakeAgent asr_{VELMORA_ASR_AGENT_ID};
  vtest::FakeAgent nlu_{VELMORA_NLU_AGENT_ID};
  const std::string stderr_path_ = vtest::RuntimeDir() + "/ecore-free-app.err";
};

TEST_F(EcoreInit, AnApplicationWithoutEcoreInitConnects) {
  EXPECT_EQ(0, RunEcoreFreeApp(environ, stderr_path_)) << "0 connected, -1 hung";
}

// On a machine without a system bus, Ecore's system modules print error
// blocks with backtraces at the first ecore_init(); the library's own
// initialisation keeps them off, without the application having to know.
TEST_F(EcoreInit, TheLibrarysInitialisationLoadsNoSystemModules) {
  std::vector<std::string> own;
  for (char **e = environ; *e != nullptr; ++e)
    if (strncmp(*e, "ECORE_NO_SYSTEM_MODULES=", 24) != 0 && strncmp(*e, "DBUS_SYSTEM_BUS_ADDRESS=", 24) != 0)
      own.emplace_back(*e);
  own.emplace_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + vtest::RuntimeDir() + "/no-system-bus");
  std::vector<char *> env;
  for (std::string &s : own) env.push_back(&s[0]);
  env.push_back(nullptr);

  ASSERT_EQ(0, RunEcoreFreeApp(env.data(), stderr_path_));
  std::ifstream in(stderr_path_);
  std::stringstream err;
  err << in.rdbuf();
  EXPECT_EQ(std::string::npos, err.str().find("ERR<")) << err.str();
}

}  // namespace
}  // namespace reltest
