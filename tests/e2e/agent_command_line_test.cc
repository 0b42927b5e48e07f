// The reference agents as programs: they answer --help and --version rather
// than start serving, refuse unknown options, and a second instance that
// loses the race for the port says so at debug level only.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "e2e_support.h"
#include "test_env.h"

namespace {

struct Outcome {
  int status = -1;
  std::string output;  // stdout and stderr
};

Outcome RunCommand(const std::string &command) {
  Outcome run;
  FILE *p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return run;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) run.output.append(buf, n);
  int status = pclose(p);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

const char *const kAgents[] = {VELMORA_E2E_ASR_AGENT, VELMORA_E2E_NLU_AGENT};

TEST(AgentCommandLine, HelpVersionAndUnknownOptions) {
  for (const char *agent : kAgents) {
    SCOPED_TRACE(agent);
    const std::string name = std::string(agent).substr(std::string(agent).rfind('/') + 1);
    Outcome help = RunCommand(std::string(agent) + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output.rfind("Usage: " + name, 0), 0u) << help.output;
    Outcome version = RunCommand(std::string(agent) + " --version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.output, name + " " + VELMORA_E2E_VERSION + "\n");
    Outcome bad = RunCommand(std::string(agent) + " --no-such-option");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.output.find("Usage: "), std::string::npos) << bad.output;
  }
}

TEST(AgentCommandLine, SecondInstanceLosesQuietly) {
  e2e::InstallBuiltAgents();
  for (const char *agent : kAgents) {
    SCOPED_TRACE(agent);
    const std::string id = "org.test.second-instance";
    const std::string socket = vtest::RuntimeDir() + "/" + id + ".VelmoraAIAppPort";
    // The first instance says on its stderr when it listens.
    int log[2];
    ASSERT_EQ(pipe(log), 0);
    pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
      dup2(log[1], STDERR_FILENO);
      close(log[0]);
      close(log[1]);
      setenv("VELMORA_APP_ID", id.c_str(), 1);
      setenv("VELMORA_LOG_LEVEL", "D", 1);
      setenv("VELMORA_AGENT_IDLE_TIMEOUT_MS", "600000", 1);
      execl(agent, agent, static_cast<char *>(nullptr));
      _exit(127);
    }
    close(log[1]);
    std::string first_log;
    char buf[512];
    ssize_t n;
    while (first_log.find("listening on " + socket) == std::string::npos && (n = read(log[0], buf, sizeof buf)) > 0)
      first_log.append(buf, static_cast<size_t>(n));
    ASSERT_NE(first_log.find("listening on " + socket), std::string::npos) << first_log;
    Outcome second = RunCommand("VELMORA_APP_ID=" + id + " VELMORA_LOG_LEVEL=D " + agent);
    EXPECT_NE(second.status, 0);
    EXPECT_NE(second.output.find("cannot listen (-5)"), std::string::npos) << second.output;
    EXPECT_EQ(second.output.find("\nE/"), std::string::npos) << second.output;
    EXPECT_NE(second.output.rfind("E/", 0), 0u) << second.output;
    kill(first, SIGTERM);
    int status;
    waitpid(first, &status, 0);
    close(log[0]);  // open until here: a write to a closed pipe would end the first
  }
}

}  // namespace
