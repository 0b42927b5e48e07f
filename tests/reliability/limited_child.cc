/*
 * Reruns the current gtest test in a child process under a memory limit. The parent starts its own
 * executable with a filter for that one test and a marker in the environment, then waits for the
 * exit status. The child reaches the same EnterLimitedChild call, sees the marker, checks the
 * limit and goes on into the test body, which the parent must skip.
 */
#include "limited_child.h"

#include <errno.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char **environ;

namespace reltest {

namespace {

constexpr const char kChildEnv[] = "VTEST_LIMITED_CHILD";

#if !defined(__SANITIZE_ADDRESS__)
size_t AddressSpaceBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The field is in kB: "VmSize: 20480 kB" gives 20480 * 1024 = 20971520 bytes. A missing line
  // gives 0, which the caller's assertion refuses.
  while (std::getline(status, line))
    if (line.compare(0, 7, "VmSize:") == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
  return 0;
}
#endif

}  // namespace

bool InLimitedChild() { return std::getenv(kChildEnv) != nullptr; }

void EnterLimitedChild() {
  if (InLimitedChild()) {
#if !defined(__SANITIZE_ADDRESS__)
    size_t now = AddressSpaceBytes();
    ASSERT_GT(now, 0u);
    struct rlimit lim;
    lim.rlim_cur = lim.rlim_max = now + kHeadroomMiB * 1024 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &lim), 0) << std::strerror(errno);
#endif
    // The limit is in force: twice the headroom cannot be had.
    volatile size_t size = 2 * kHeadroomMiB * 1024 * 1024;
    // The volatile variables keep the compiler from dropping the unused malloc and free pair,
    // which would void the check.
    void *volatile p = std::malloc(size);
    EXPECT_EQ(p, nullptr) << "the allocation limit is not in force";
    std::free(p);
    return;
  }

  const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string self = "/proc/self/exe";
  std::vector<std::string> env;
  bool asan_seen = false;
  for (char **e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.compare(0, 13, "ASAN_OPTIONS=") == 0) {
      entry += ":max_allocation_size_mb=" + std::to_string(kHeadroomMiB) + ":allocator_may_return_null=1";
      asan_seen = true;
    }
    env.push_back(entry);
  }
  if (!asan_seen)
    env.push_back("ASAN_OPTIONS=max_allocation_size_mb=" + std::to_string(kHeadroomMiB) +
                  ":allocator_may_return_null=1");
  env.push_back(std::string(kChildEnv) + "=1");
  std::vector<char *> envp;
  // These pointers lead into the strings of env, so env must not grow or change from here on.
  for (std::string &s : env) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::vector<char *> argv = {&self[0], &filter[0], nullptr};

  std::fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve failed; 127 then fails the parent's exit status check.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the limited child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the test failed in the limited child (its output is above)";
}

}  // namespace reltest
