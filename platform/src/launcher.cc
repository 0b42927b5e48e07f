/*
 * Launches an agent as a daemon by forking twice: the intermediate child starts a session, forks
 * the agent and exits, so the launcher has only a short-lived child to reap. LaunchAgent checks
 * the path, opens the standard descriptors and builds arguments, environment and failure text
 * before the first fork. The agent's pidfd comes back over a socket pair, read once the
 * intermediate child has been reaped. Nothing waits for the exec, so a failed one still returns
 * true and shows only on the agent's stderr and through *exit_fd.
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

#include "agent_identity.h"
#include "package_registry.h"
#include "rpc_port_wire.h"

extern char **environ;

namespace velmora {
namespace {

const char kTag[] = "RPC_PORT";
// 1048576 bytes; a log of exactly this size is still appended to, one byte more and it is rotated.
constexpr off_t kLogRotateBytes = 1 << 20;

// Matches the whole name: for VELMORA_APP_ID, n is 14 and entry[14] must be '=', so
// VELMORA_APP_IDX=1 does not match. entry[n] is read only after n equal characters, so it lies at
// worst on the terminating NUL.
bool HasKey(const char *entry, const char *key) {
  size_t n = std::strlen(key);
  return std::strncmp(entry, key, n) == 0 && entry[n] == '=';
}

// The descriptors the agent gets as stdin, stdout and stderr.
struct Stdio {
  int in = -1, out = -1, err = -1;
  // Runs in the launcher on every return after the open. The children leave through _exit or exec
  // and never run it.
  ~Stdio() {
    for (int fd : {in, out, err})
      if (fd >= 0) close(fd);
  }
};

// fd moved to a number above the standard three (so that the child's dup2
// onto 0, 1 and 2 cannot overwrite one with another), or -1.
int AboveStdio(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  // With stdin closed in the launcher, open may return 0, which becomes 3 or higher here. A
  // descriptor already equal to its dup2 target would also keep close-on-exec and vanish at the
  // exec.
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

bool OpenStdio(const std::string &log_path, Stdio *io) {
  io->in = AboveStdio(open("/dev/null", O_RDONLY | O_CLOEXEC));
  io->out = AboveStdio(open("/dev/null", O_WRONLY | O_CLOEXEC));
  struct stat st;
  // The rename replaces an earlier ".old", so at most two logs are kept per agent.
  if (stat(log_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kLogRotateBytes)
    std::rename(log_path.c_str(), (log_path + ".old").c_str());
  // O_NOFOLLOW makes the open fail when the log's name is a symbolic link; the agent then gets
  // /dev/null.
  io->err = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (io->err < 0) {
    // Saved first, since the calls made for the message may change errno.
    int err = errno;
    dlog_print(DLOG_WARN, kTag, "cannot open the agent log %s: %s; the agent logs nowhere", log_path.c_str(),
               std::strerror(err));
    io->err = open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  io->err = AboveStdio(io->err);
  return io->in >= 0 && io->out >= 0 && io->err >= 0;
}

void WriteAll(int fd, const char *text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    ssize_t w = write(fd, text, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    left -= static_cast<size_t>(w);
  }
}

// In the grandchild: only async-signal-safe calls from here on. A failed
// exec is said on stderr, the agent's log, as failure (ready made) and the
// errno's name.
[[noreturn]] void ExecAgent(const Stdio &io, const char *path, char *const argv[], char *const envp[],
                            const char *failure) {
  // The signal mask survives fork and exec, so signals blocked in the launching thread would stay
  // blocked in the agent.
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  if (dup2(io.in, STDIN_FILENO) < 0 || dup2(io.out, STDOUT_FILENO) < 0 || dup2(io.err, STDERR_FILENO) < 0) _exit(127);
  // Also closes descriptors opened without close-on-exec elsewhere in the process. It must follow
  // the dup2 calls, whose sources are all 3 or above.
  close_range(3, ~0U, 0);
  execve(path, argv, envp);
  const char *name = strerrorname_np(errno);  // a table lookup, unlike strerror
  WriteAll(STDERR_FILENO, failure);
  WriteAll(STDERR_FILENO, name != nullptr ? name : "unknown error");
  WriteAll(STDERR_FILENO, "\n");
  _exit(127);
}

// In the intermediate child, the agent's parent until it returns, so the
// agent cannot have been reaped and its pid reused: a pidfd of the agent
// goes to the launcher over channel.
void SendExitFd(int channel, pid_t agent) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, agent, 0));
  // Sending nothing is enough: the launcher finds the channel empty and reports -1.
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
  // Must not block: the sender has normally exited by now, so its message is either queued or will
  // never come.
  ssize_t r = velmora::rpc::wire::RecvWithFds(channel, &byte, 1, MSG_DONTWAIT, fds, &fd_count, &truncated);
  if (r == 1 && fd_count == 1 && !truncated) return fds[0];
  // Received descriptors are already open in this process, so an unexpected set has to be closed
  // here or it would leak.
  for (size_t i = 0; i < fd_count; ++i) close(fds[i]);
  return -1;
}

}  // namespace

std::string AgentLogPath(const std::string &runtime_dir, const std::string &app_id) {
  return runtime_dir + "/" + app_id + ".log";
}

void ReportCannotStart(const std::string &runtime_dir, const std::string &app_id, const std::string &path, int err) {
  const std::string text = "cannot start " + path + " for " + app_id + ": " + std::strerror(err);
  dlog_print(DLOG_ERROR, kTag, "%s (agent log: %s)", text.c_str(), AgentLogPath(runtime_dir, app_id).c_str());
  // Opens the log itself because this can run before OpenStdio has created it.
  int fd = open(AgentLogPath(runtime_dir, app_id).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                0600);
  if (fd < 0) return;
  WriteAll(fd, (text + "\n").c_str());
  close(fd);
}

bool LaunchAgent(const std::string &app_id, const std::string &exec, const std::string &identity,
                 const std::string &runtime_dir, int *exit_fd) {
  *exit_fd = -1;
  std::string path = ResolveExec(exec);
  const std::string packages_dir = PackagesDir();
  if (path.empty()) return false;
  // Catches a missing or non-executable file while the launcher can still return false; after the
  // fork it would be only an exec failure.
  if (access(path.c_str(), X_OK) != 0) {
    ReportCannotStart(runtime_dir, app_id, path, errno);
    return false;
  }

  // Everything the children need is built before fork.
  Stdio io;
  if (!OpenStdio(AgentLogPath(runtime_dir, app_id), &io)) {
    int err = errno;
    dlog_print(DLOG_ERROR, kTag, "cannot start %s: /dev/null: %s", path.c_str(), std::strerror(err));
    return false;
  }
  // The children cannot allocate safely, as another thread may have held the allocator's lock at
  // the fork. The envp entries point into these strings, so own must not change once they are
  // collected.
  std::vector<std::string> own = {"VELMORA_APP_ID=" + app_id, "VELMORA_RUNTIME_DIR=" + runtime_dir,
                                  "VELMORA_PACKAGES_DIR=" + packages_dir,
                                  std::string(kAgentIdentityEnv) + "=" + identity};
  const std::string failure = "cannot execute " + path + " for " + app_id + ": ";
  std::vector<char *> envp;
  for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
    // Inherited values are dropped, not just followed by the new ones, because a lookup usually
    // stops at the first match.
    if (HasKey(*e, "VELMORA_APP_ID") || HasKey(*e, "VELMORA_RUNTIME_DIR") || HasKey(*e, "VELMORA_PACKAGES_DIR") ||
        HasKey(*e, kAgentIdentityEnv))
      continue;
    envp.push_back(*e);
  }
  for (std::string &s : own) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::vector<char *> argv = {&path[0], nullptr};
  int channel[2] = {-1, -1};
  // Failure here is not fatal: the agent starts all the same and *exit_fd stays -1.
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
    // The agent is forked after this, so it belongs to the new session without leading it and
    // cannot acquire a controlling terminal.
    setsid();
    pid_t grandchild = fork();
    if (grandchild == 0) ExecAgent(io, argv[0], argv.data(), envp.data(), failure.c_str());
    if (grandchild > 0 && channel[1] >= 0) SendExitFd(channel[1], grandchild);
    // _exit skips the exit handlers and the flush of stdio buffers copied from the launcher.
    // Status 1 is how the launcher learns that the second fork failed.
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
