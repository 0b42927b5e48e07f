/*
 * Starts an agent by forking twice: a short-lived child opens a new session, forks the process
 * that becomes the agent, and exits. The caller reaps only that child, so the agent is reparented
 * and never becomes the caller's zombie. A pidfd for the agent comes back over a socket pair; the
 * child sends it before exiting, so once the child is reaped it is either queued or not coming.
 */
#include "launcher.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include <dlog.h>

#include "package_registry.h"
#include "rpc_port_wire.h"

extern char **environ;

namespace velmora {
namespace {

const char kTag[] = "RPC_PORT";
constexpr off_t kLogRotateBytes = 1 << 20;

bool HasKey(const char *entry, const char *key) {
  size_t n = std::strlen(key);
  // Equal first n bytes prove entry[n] is readable, and the '=' keeps longer names apart:
  // VELMORA_APP_ID does not match "VELMORA_APP_ID2=x".
  return std::strncmp(entry, key, n) == 0 && entry[n] == '=';
}

// The descriptors the agent gets as stdin, stdout and stderr.
struct Stdio {
  int in = -1, out = -1, err = -1;
  ~Stdio() {
    for (int fd : {in, out, err})
      if (fd >= 0) close(fd);
  }
};

// fd moved to a number above the standard three (so that the child's dup2
// onto 0, 1 and 2 cannot overwrite one with another), or -1.
int AboveStdio(int fd) {
  // A failed open passes through as -1. If the launcher runs with stdin closed, open may return 0,
  // which is moved to 3 or higher.
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

bool OpenStdio(const std::string &log_path, Stdio *io) {
  io->in = AboveStdio(open("/dev/null", O_RDONLY | O_CLOEXEC));
  io->out = AboveStdio(open("/dev/null", O_WRONLY | O_CLOEXEC));
  struct stat st;
  // Rotation happens only here, at a launch, and replaces an earlier ".old". A process still
  // holding the log open keeps writing to the renamed file.
  if (stat(log_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kLogRotateBytes)
    std::rename(log_path.c_str(), (log_path + ".old").c_str());
  io->err = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (io->err < 0) {
    int err = errno;
    dlog_print(DLOG_WARN, kTag, "cannot open the agent log %s: %s; the agent logs nowhere", log_path.c_str(),
               std::strerror(err));
    io->err = open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  io->err = AboveStdio(io->err);
  return io->in >= 0 && io->out >= 0 && io->err >= 0;
}

// In the grandchild: only async-signal-safe calls from here on.
[[noreturn]] void ExecAgent(const Stdio &io, const char *path, char *const argv[], char *const envp[]) {
  // The signal mask survives fork and exec, so signals blocked in the launching thread would
  // otherwise stay blocked in the agent.
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  // dup2 clears close-on-exec on the copy, but only when the two numbers differ, which AboveStdio
  // guarantees.
  if (dup2(io.in, STDIN_FILENO) < 0 || dup2(io.out, STDOUT_FILENO) < 0 || dup2(io.err, STDERR_FILENO) < 0) _exit(127);
  close_range(3, ~0U, 0);
  execve(path, argv, envp);
  _exit(127);
}

// In the intermediate child, the agent's parent until it returns, so the
// agent cannot have been reaped and its pid reused: a pidfd of the agent
// goes to the launcher over channel.
void SendExitFd(int channel, pid_t agent) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, agent, 0));
  if (pidfd < 0) return;
  const char byte = 0;
  velmora::rpc::wire::SendWithFd(channel, &byte, 1, pidfd, MSG_NOSIGNAL);
}

// The pidfd the intermediate child sent, or -1.
int ReceiveExitFd(int channel) {
  char byte;
  int fds[velmora::rpc::wire::kMaxPassedFds];
  size_t fd_count;
  bool truncated;
  // Must not block: if the child could not get a pidfd, no message ever arrives.
  ssize_t r = velmora::rpc::wire::RecvWithFds(channel, &byte, 1, MSG_DONTWAIT, fds, &fd_count, &truncated);
  if (r == 1 && fd_count == 1 && !truncated) return fds[0];
  for (size_t i = 0; i < fd_count; ++i) close(fds[i]);
  return -1;
}

}  // namespace

std::string AgentLogPath(const std::string &runtime_dir, const std::string &app_id) {
  return runtime_dir + "/" + app_id + ".log";
}

bool LaunchAgent(const std::string &app_id, const std::string &exec, const std::string &runtime_dir, int *exit_fd) {
  *exit_fd = -1;
  std::string path = exec;
  const std::string packages_dir = PackagesDir();
  if (path.empty()) return false;
  if (path[0] != '/') path = packages_dir + "/" + path;

  // Everything the children need is built before fork.
  Stdio io;
  if (!OpenStdio(AgentLogPath(runtime_dir, app_id), &io)) {
    int err = errno;
    dlog_print(DLOG_ERROR, kTag, "cannot start %s: /dev/null: %s", path.c_str(), std::strerror(err));
    return false;
  }
  // envp points into these strings, so they must stay unchanged until the fork.
  std::vector<std::string> own = {"VELMORA_APP_ID=" + app_id, "VELMORA_RUNTIME_DIR=" + runtime_dir,
                                  "VELMORA_PACKAGES_DIR=" + packages_dir};
  std::vector<char *> envp;
  for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
    // Inherited values are dropped because getenv returns the first match, which would hide the
    // ones appended below.
    if (HasKey(*e, "VELMORA_APP_ID") || HasKey(*e, "VELMORA_RUNTIME_DIR") || HasKey(*e, "VELMORA_PACKAGES_DIR"))
      continue;
    envp.push_back(*e);
  }
  for (std::string &s : own) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::vector<char *> argv = {&path[0], nullptr};
  int channel[2] = {-1, -1};
  // Without a channel the launch still goes ahead, and *exit_fd stays -1.
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, channel) != 0) channel[0] = channel[1] = -1;

  pid_t child = fork();
  if (child < 0) {
    int err = errno;
    dlog_print(DLOG_ERROR, kTag, "cannot start %s: fork: %s", path.c_str(), std::strerror(err));
    if (channel[0] >= 0) {
      close(channel[0]);
      close(channel[1]);
    }
    return false;
  }
  if (child == 0) {
    // The agent belongs to this session without leading it, so opening a terminal cannot give it a
    // controlling one.
    setsid();
    pid_t grandchild = fork();
    if (grandchild == 0) ExecAgent(io, argv[0], argv.data(), envp.data());
    if (grandchild > 0 && channel[1] >= 0) SendExitFd(channel[1], grandchild);
    // The status reports only the second fork. A failed execve shows up as the agent ending with
    // 127, after LaunchAgent has returned true.
    _exit(grandchild < 0 ? 1 : 0);
  }
  if (channel[1] >= 0) close(channel[1]);
  int status = 0;
  pid_t r;
  do {
    r = waitpid(child, &status, 0);
  } while (r < 0 && errno == EINTR);
  int agent_exit_fd = channel[0] >= 0 ? ReceiveExitFd(channel[0]) : -1;
  if (channel[0] >= 0) close(channel[0]);
  if (r == child && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    dlog_print(DLOG_ERROR, kTag, "cannot start %s: fork failed in the child", path.c_str());
    if (agent_exit_fd >= 0) close(agent_exit_fd);
    return false;
  }
  *exit_fd = agent_exit_fd;
  dlog_print(DLOG_DEBUG, kTag, "started %s as %s (log: %s)", path.c_str(), app_id.c_str(),
             AgentLogPath(runtime_dir, app_id).c_str());
  return true;
}

}  // namespace velmora
