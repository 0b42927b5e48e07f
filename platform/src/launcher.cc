#include "launcher.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <dlog.h>

#include "package_registry.h"

extern char **environ;

namespace velmora {
namespace {

const char kTag[] = "RPC_PORT";

bool HasKey(const char *entry, const char *key) {
  size_t n = std::strlen(key);
  return std::strncmp(entry, key, n) == 0 && entry[n] == '=';
}

// In the grandchild: only async-signal-safe calls from here on.
[[noreturn]] void ExecAgent(const char *path, char *const argv[], char *const envp[]) {
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd >= 0 && null_fd != STDIN_FILENO) {
    dup2(null_fd, STDIN_FILENO);
  }
  close_range(3, ~0U, 0);
  execve(path, argv, envp);
  _exit(127);
}

}  // namespace

bool LaunchAgent(const std::string &app_id, const std::string &exec, const std::string &runtime_dir) {
  std::string path = exec;
  const std::string packages_dir = PackagesDir();
  if (path.empty()) return false;
  if (path[0] != '/') path = packages_dir + "/" + path;

  // Everything the children need is built before fork.
  std::vector<std::string> own = {"VELMORA_APP_ID=" + app_id,
                                  "VELMORA_RUNTIME_DIR=" + runtime_dir,
                                  "VELMORA_PACKAGES_DIR=" + packages_dir};
  std::vector<char *> envp;
  for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
    if (HasKey(*e, "VELMORA_APP_ID") || HasKey(*e, "VELMORA_RUNTIME_DIR") ||
        HasKey(*e, "VELMORA_PACKAGES_DIR"))
      continue;
    envp.push_back(*e);
  }
  for (std::string &s : own) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::vector<char *> argv = {&path[0], nullptr};

  pid_t child = fork();
  if (child < 0) {
    int err = errno;
    dlog_print(DLOG_ERROR, kTag, "cannot start %s: fork: %s", path.c_str(), std::strerror(err));
    return false;
  }
  if (child == 0) {
    setsid();
    pid_t grandchild = fork();
    if (grandchild == 0) ExecAgent(argv[0], argv.data(), envp.data());
    _exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  pid_t r;
  do {
    r = waitpid(child, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == child && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    dlog_print(DLOG_ERROR, kTag, "cannot start %s: fork failed in the child", path.c_str());
    return false;
  }
  dlog_print(DLOG_DEBUG, kTag, "started %s as %s", path.c_str(), app_id.c_str());
  return true;
}

}  // namespace velmora
