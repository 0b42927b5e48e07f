// The application side of a connection: connecting (and starting the agent
// on demand), the hello, and the connection's events.
#include <Ecore.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <app_common.h>
#include <dlog.h>
#include <rpc_port.h>

#include "agent_identity.h"
#include "launcher.h"
#include "package_registry.h"
#include "rpc_port_handlers.h"
#include "rpc_port_port.h"
#include "rpc_port_wire.h"
#include "runtime_dir.h"

using velmora::rpc::AddHandler;
using velmora::rpc::Handler;
using velmora::rpc::Port;
using velmora::rpc::PortOwner;
using velmora::rpc::ReadResult;

namespace {

const char kTag[] = "RPC_PORT";
// In milliseconds; applies when the environment variable is unset, empty or not usable.
constexpr int kDefaultLaunchTimeoutMs = 10000;
// A busy listener is tried again after 10 ms, from a timer, so the main loop keeps running between
// tries.
constexpr double kBusyRetrySeconds = 0.01;
// Bytes read from one socket per main-loop wake-up.
constexpr size_t kReadBudget = 4u * 1024u * 1024u;

// Accepts a whole decimal number from 1 to 3600000. "250" gives 250, while "5s" stops the parse at
// "s" and falls back to the default, as do zero and negative numbers. A value too large for long
// comes back from strtol as LONG_MAX, which the upper bound turns into the default too.
int LaunchTimeoutMs() {
  const char *env = std::getenv("VELMORA_LAUNCH_TIMEOUT_MS");
  if (env == nullptr || env[0] == '\0') return kDefaultLaunchTimeoutMs;
  char *end = nullptr;
  long v = std::strtol(env, &end, 10);
  if (*end != '\0' || v <= 0 || v > 3600L * 1000) return kDefaultLaunchTimeoutMs;
  return static_cast<int>(v);
}

// Result of one connect try. kStarted means the hello is sent and the main port is being watched;
// kAbsent that no socket file exists or nobody listens behind it; kBusy that the connect would
// have had to wait. After anything but kStarted the try has closed its own descriptors, so another
// can follow.
enum class Attempt { kStarted, kAbsent, kBusy, kDenied, kError };

}  // namespace

// A proxy moves from kIdle to kHandshake once a hello is sent, by way of kConnecting when it must
// first wait for an agent to listen or to be less busy. The accept byte leads to kConnected.
// Reject returns a failed attempt to kIdle, while End takes a live connection to kClosing, and a
// main-loop job then delivers the remaining parcels and returns it to kIdle. Handlers may destroy
// the proxy or connect it again, so code that runs after them has to recheck destroyed and state.
struct rpc_port_proxy_s final : PortOwner {
  enum class State { kIdle, kConnecting, kHandshake, kConnected, kClosing };

  rpc_port_proxy_s() : main(RPC_PORT_PORT_MAIN), callback(RPC_PORT_PORT_CALLBACK) {}
  ~rpc_port_proxy_s() { Release(); }

  void OnPortEvent(Port *port, bool readable, bool writable) override;
  // Drains first, so parcels that arrived before the failure still reach the received handlers.
  void OnPortFailure(Port *port) override { End(true); }

  int Connect();
  Attempt TryConnect();
  Attempt StartHandshake(int fd);
  void ReadAcceptByte();
  void Accepted();
  void Reject(const char *why);
  std::string ExitedWithoutListening() const;
  void End(bool drain);
  void DispatchReceived();
  void DispatchOne();
  void FireDisconnected();
  void CleanupAttempt();
  void ConnectAgain(bool keep_waiting);
  bool WatchRuntimeDir();
  void WatchAgentExit(int fd);
  void StopWatchingAgentExit();
  void Release();

  static Eina_Bool OnAttemptTimeout(void *data);
  static Eina_Bool OnRetry(void *data);
  static Eina_Bool OnInotify(void *data, Ecore_Fd_Handler *handler);
  static Eina_Bool OnAgentExit(void *data, Ecore_Fd_Handler *handler);
  static void OnEndJob(void *data);

  // These lists are walked by index with size() reread, because a handler may add another one and
  // make the vector reallocate during the walk.
  std::vector<Handler<rpc_port_proxy_connected_event_cb>> connected_cbs;
  std::vector<Handler<rpc_port_proxy_disconnected_event_cb>> disconnected_cbs;
  std::vector<Handler<rpc_port_proxy_rejected_event_cb>> rejected_cbs;
  std::vector<Handler<rpc_port_proxy_received_event_cb>> received_cbs;

  State state = State::kIdle;
  std::string appid;
  std::string port_name;
  std::string runtime_dir;
  std::string socket_path;
  // File name compared with the names inotify reports for runtime_dir; socket_path is what connect
  // uses.
  std::string socket_name;

  Port main;
  Port callback;
  int pending_callback_fd = -1;  // our end of the callback channel, until accepted

  // Covers the whole attempt, from Connect to the accept byte; retries do not restart it.
  Ecore_Timer *attempt_timer = nullptr;
  // While this is set, the inotify and agent-exit callbacks start no connect of their own, so two
  // tries never overlap.
  Ecore_Timer *retry_timer = nullptr;
  int inotify_fd = -1;
  Ecore_Fd_Handler *inotify_handler = nullptr;
  // The agent this connect started: readable when that process ends.
  int agent_exit_fd = -1;
  Ecore_Fd_Handler *agent_exit_handler = nullptr;
  // Makes a later kAbsent final, since no launched agent is left to wait for. CleanupAttempt
  // resets it for the next attempt.
  bool agent_exited = false;
  // Set between End and OnEndJob; Release cancels it so the job cannot run on a freed proxy.
  Ecore_Job *end_job = nullptr;

  // Number of Busy guards on the stack. Guards nest when a handler causes another callback, and
  // the outermost one does the delete.
  int busy = 0;
  bool destroyed = false;
};

namespace {

// Keeps a proxy alive while its handlers run; frees it on the way out when
// a handler destroyed it.
class Busy {
 public:
  // Must be created before anything that may run a handler, and outlive the last use of the proxy
  // in that function.
  explicit Busy(rpc_port_proxy_s *p) : p_(p) { ++p_->busy; }
  ~Busy() {
    if (--p_->busy == 0 && p_->destroyed) delete p_;
  }
  Busy(const Busy &) = delete;
  Busy &operator=(const Busy &) = delete;

 private:
  rpc_port_proxy_s *p_;
};

}  // namespace

// Runs at once on destroy, even when the delete is deferred, so no timer, watch or job can fire
// for a destroyed proxy. The destructor runs it again, which is harmless because each resource is
// reset once released.
void rpc_port_proxy_s::Release() {
  CleanupAttempt();
  main.Close();
  main.DropQueue();
  callback.Close();
  callback.DropQueue();
  if (pending_callback_fd >= 0) {
    close(pending_callback_fd);
    pending_callback_fd = -1;
  }
  if (end_job != nullptr) {
    ecore_job_del(end_job);
    end_job = nullptr;
  }
}

// Ends what belongs to the attempt alone: timers, the folder watch and the agent watch. Ports,
// pending_callback_fd and state are left to the caller.
void rpc_port_proxy_s::CleanupAttempt() {
  if (attempt_timer != nullptr) {
    ecore_timer_del(attempt_timer);
    attempt_timer = nullptr;
  }
  if (retry_timer != nullptr) {
    ecore_timer_del(retry_timer);
    retry_timer = nullptr;
  }
  // The handler goes before its descriptor, so the main loop never watches a closed or reused
  // number.
  if (inotify_handler != nullptr) {
    ecore_main_fd_handler_del(inotify_handler);
    inotify_handler = nullptr;
  }
  if (inotify_fd >= 0) {
    close(inotify_fd);
    inotify_fd = -1;
  }
  StopWatchingAgentExit();
  agent_exited = false;
}

// Takes ownership of fd. With a negative fd, or when no handler can be added, the exit goes
// unnoticed and the attempt timer is what ends the wait.
void rpc_port_proxy_s::WatchAgentExit(int fd) {
  if (fd < 0) return;
  agent_exit_fd = fd;
  agent_exit_handler = ecore_main_fd_handler_add(fd, ECORE_FD_READ, OnAgentExit, this, nullptr, nullptr);
  if (agent_exit_handler == nullptr) StopWatchingAgentExit();
}

void rpc_port_proxy_s::StopWatchingAgentExit() {
  if (agent_exit_handler != nullptr) {
    ecore_main_fd_handler_del(agent_exit_handler);
    agent_exit_handler = nullptr;
  }
  if (agent_exit_fd >= 0) {
    close(agent_exit_fd);
    agent_exit_fd = -1;
  }
}

// Makes a single try and leaves state untouched unless the hello goes out. Waiting, retrying and
// rejecting are decided by the callers from the result.
Attempt rpc_port_proxy_s::TryConnect() {
  // Non-blocking, so that a full listen backlog gives EAGAIN instead of stalling the main loop.
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    dlog_print(DLOG_ERROR, kTag, "socket: %s", std::strerror(err));
    return Attempt::kError;
  }
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // The +1 copies the terminating NUL, so socket_path may hold at most sizeof(sun_path) - 1 bytes.
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr));
  } while (r != 0 && errno == EINTR);
  if (r == 0) return StartHandshake(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  close(fd);
  switch (err) {
    case EACCES:
    case EPERM:
      dlog_print(DLOG_ERROR, kTag, "no permission to connect to %s", socket_path.c_str());
      return Attempt::kDenied;
    case ENOENT:
    // The socket file can outlive its listener; connect then gives ECONNREFUSED, which counts as
    // absent just like a missing file.
    case ECONNREFUSED:
      dlog_print(DLOG_DEBUG, kTag, "nobody listens on %s", socket_path.c_str());
      return Attempt::kAbsent;
    case EAGAIN:
      dlog_print(DLOG_DEBUG, kTag, "%s is busy; retrying", socket_path.c_str());
      return Attempt::kBusy;
    default:
      dlog_print(DLOG_ERROR, kTag, "connect to %s: %s", socket_path.c_str(), std::strerror(err));
      return Attempt::kError;
  }
}

// Takes ownership of the connected fd: it ends up in the main port or is closed. The callback
// channel is a socket pair, one end of which travels with the hello while the other waits in
// pending_callback_fd for the agent's answer.
Attempt rpc_port_proxy_s::StartHandshake(int fd) {
  // From here on the descriptor blocks; everything but the wait for a
  // reply passes MSG_DONTWAIT.
  if (fcntl(fd, F_SETFL, 0) != 0) {
    close(fd);
    return Attempt::kError;
  }
  velmora::rpc::SetReplyTimeout(fd);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    int err = errno;
    dlog_print(DLOG_ERROR, kTag, "socketpair: %s", std::strerror(err));
    close(fd);
    return Attempt::kError;
  }
  char *self = nullptr;
  app_get_id(&self);
  std::string hello = velmora::rpc::wire::EncodeHello(port_name, self ? self : "");
  std::free(self);

  ssize_t w = velmora::rpc::wire::SendHello(fd, hello, pair[1], MSG_DONTWAIT | MSG_NOSIGNAL);
  // The agent's end is closed here whether or not the send worked. A copy kept open on this side
  // would hide the end of the stream when the agent closes its own.
  close(pair[1]);
  // A short write counts as a failure, since no later step sends the rest; it is reported as EIO
  // because errno is not set for it.
  if (w != static_cast<ssize_t>(hello.size())) {
    int err = w < 0 ? errno : EIO;
    dlog_print(DLOG_ERROR, kTag, "sending the hello to %s failed: %s", socket_path.c_str(), std::strerror(err));
    close(pair[0]);
    close(fd);
    return Attempt::kError;
  }
  // Open closes fd itself when it fails, so the callback end is all that is left to close.
  if (!main.Open(fd, this)) {
    close(pair[0]);
    return Attempt::kError;
  }
  pending_callback_fd = pair[0];
  state = State::kHandshake;
  return Attempt::kStarted;
}

// On failure inotify_fd may stay open; the caller runs CleanupAttempt to close it.
bool rpc_port_proxy_s::WatchRuntimeDir() {
  inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) {
    int err = errno;
    dlog_print(DLOG_ERROR, kTag, "inotify_init1: %s", std::strerror(err));
    return false;
  }
  // The socket's name can show up by being created in place or by a rename into the folder, so
  // both are watched.
  if (inotify_add_watch(inotify_fd, runtime_dir.c_str(), IN_MOVED_TO | IN_CREATE) < 0) {
    int err = errno;
    dlog_print(DLOG_ERROR, kTag, "cannot watch %s: %s", runtime_dir.c_str(), std::strerror(err));
    return false;
  }
  inotify_handler = ecore_main_fd_handler_add(inotify_fd, ECORE_FD_READ, OnInotify, this, nullptr, nullptr);
  return inotify_handler != nullptr;
}

// Tries an agent that may already listen, and otherwise sets up the folder watch, tries again and
// launches. Errors found here are returned without calling the rejected handlers; once this
// returns RPC_PORT_ERROR_NONE, a failure is reported through them.
int rpc_port_proxy_s::Connect() {
  if (!velmora::ResolveRuntimeDir(&runtime_dir)) return RPC_PORT_ERROR_IO_ERROR;
  // An agent the package can start is reached under the identity of the
  // executable the package names: an agent of another install sharing the
  // runtime folder, or of a file replaced or removed since it started,
  // listens under another name and is not used.
  std::string exec, identity;
  // A package without an exec entry is still tried with an empty identity; it just cannot be
  // launched when nobody listens.
  const bool startable = velmora::PackageValue(appid, "exec", &exec) && !exec.empty();
  if (startable && !velmora::ExecutableIdentity(velmora::ResolveExec(exec), &identity)) {
    int err = errno;
    velmora::ReportCannotStart(runtime_dir, appid, velmora::ResolveExec(exec), err);
    return RPC_PORT_ERROR_IO_ERROR;
  }
  if (!velmora::AgentSocketPath(runtime_dir, appid, port_name, identity, &socket_path, &socket_name))
    return RPC_PORT_ERROR_INVALID_PARAMETER;

  Attempt a = TryConnect();
  if (a == Attempt::kAbsent) {
    if (!startable) {
      dlog_print(DLOG_ERROR, kTag, "%s is not listening on %s and cannot be started", appid.c_str(), port_name.c_str());
      return RPC_PORT_ERROR_IO_ERROR;
    }
    // The watch has to exist before the launch, or a socket that appears quickly would be missed
    // and the attempt would sit until its timeout.
    if (!WatchRuntimeDir()) {
      CleanupAttempt();
      return RPC_PORT_ERROR_IO_ERROR;
    }
    // It may have started listening before the watch existed.
    a = TryConnect();
    if (a == Attempt::kAbsent) {
      int exit_fd = -1;
      if (!velmora::LaunchAgent(appid, exec, identity, runtime_dir, &exit_fd)) {
        CleanupAttempt();
        return RPC_PORT_ERROR_IO_ERROR;
      }
      WatchAgentExit(exit_fd);
      state = State::kConnecting;
    }
  }
  switch (a) {
    case Attempt::kStarted:
      // The second try reached a listener, so the folder watch is no longer needed.
      if (inotify_handler != nullptr) {
        ecore_main_fd_handler_del(inotify_handler);
        inotify_handler = nullptr;
        close(inotify_fd);
        inotify_fd = -1;
      }
      break;
    case Attempt::kAbsent:
      break;
    case Attempt::kBusy:
      state = State::kConnecting;
      retry_timer = ecore_timer_add(kBusyRetrySeconds, OnRetry, this);
      break;
    case Attempt::kDenied:
      CleanupAttempt();
      return RPC_PORT_ERROR_PERMISSION_DENIED;
    case Attempt::kError:
      CleanupAttempt();
      return RPC_PORT_ERROR_IO_ERROR;
  }
  // Created last, so the error returns above leave no timer behind. The default 10000 ms becomes
  // 10.0 seconds.
  attempt_timer = ecore_timer_add(LaunchTimeoutMs() / 1000.0, OnAttemptTimeout, this);
  dlog_print(DLOG_DEBUG, kTag, "connecting to %s", socket_path.c_str());
  return RPC_PORT_ERROR_NONE;
}

Eina_Bool rpc_port_proxy_s::OnAttemptTimeout(void *data) {
  auto *p = static_cast<rpc_port_proxy_s *>(data);
  Busy busy(p);
  // Ecore deletes the timer on ECORE_CALLBACK_CANCEL, so the pointer is cleared first; otherwise
  // CleanupAttempt would delete it a second time.
  p->attempt_timer = nullptr;
  p->Reject(p->state == State::kHandshake ? "the agent did not answer the hello in time"
                                          : "the agent did not listen in time");
  return ECORE_CALLBACK_CANCEL;
}

Eina_Bool rpc_port_proxy_s::OnRetry(void *data) {
  auto *p = static_cast<rpc_port_proxy_s *>(data);
  Busy busy(p);
  // Cleared before the try, because a busy result stores a new timer here while the old one ends
  // with ECORE_CALLBACK_CANCEL.
  p->retry_timer = nullptr;
  switch (p->TryConnect()) {
    case Attempt::kStarted:
      break;
    case Attempt::kAbsent:
      // With a launch under way the inotify watch tells when it listens.
      if (p->agent_exited)
        p->Reject(p->ExitedWithoutListening().c_str());
      else if (p->inotify_handler == nullptr)
        p->Reject("the agent stopped listening");
      break;
    case Attempt::kBusy:
      p->retry_timer = ecore_timer_add(kBusyRetrySeconds, OnRetry, p);
      break;
    case Attempt::kDenied:
      p->Reject("no permission to connect");
      break;
    case Attempt::kError:
      p->Reject("cannot connect");
      break;
  }
  // A retry that got through no longer needs the folder watch. The state is checked because the
  // rejecting branches have already cleaned up.
  if (p->state == State::kHandshake && p->inotify_handler != nullptr) {
    ecore_main_fd_handler_del(p->inotify_handler);
    p->inotify_handler = nullptr;
    close(p->inotify_fd);
    p->inotify_fd = -1;
  }
  return ECORE_CALLBACK_CANCEL;
}

Eina_Bool rpc_port_proxy_s::OnInotify(void *data, Ecore_Fd_Handler *) {
  auto *p = static_cast<rpc_port_proxy_s *>(data);
  Busy busy(p);
  // Records are read in place through a struct pointer, so the buffer needs that struct's
  // alignment.
  alignas(struct inotify_event) char buf[4096];
  bool ours = false;
  for (;;) {
    // Reads until the non-blocking descriptor is empty, so one wake-up handles the whole batch and
    // leads to at most one connect.
    ssize_t n = read(p->inotify_fd, buf, sizeof(buf));
    if (n <= 0) break;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      auto *ev = reinterpret_cast<struct inotify_event *>(buf + off);
      // On overflow the kernel has dropped events, and ours may be among them, so it counts as a
      // match. Names are padded with NULs up to len, hence strnlen.
      if ((ev->mask & IN_Q_OVERFLOW) ||
          (ev->len > 0 && p->socket_name == std::string(ev->name, strnlen(ev->name, ev->len))))
        ours = true;
      // Records vary in size: with a 16-byte header and len 32, the next one starts 48 bytes on.
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
  // Other files in the folder cause no try, and a pending retry will make the connect itself.
  if (!ours || p->state != State::kConnecting || p->retry_timer != nullptr) return ECORE_CALLBACK_RENEW;
  // e.g. a stale socket replaced later: keep waiting, unless the agent died
  p->ConnectAgain(!p->agent_exited);
  return ECORE_CALLBACK_RENEW;
}

// The agent this connect started has ended. It may have lost a race with
// another instance that listens now, so one more try decides.
Eina_Bool rpc_port_proxy_s::OnAgentExit(void *data, Ecore_Fd_Handler *) {
  auto *p = static_cast<rpc_port_proxy_s *>(data);
  Busy busy(p);
  // Done first because the descriptor stays readable after the exit and would wake the main loop
  // again and again.
  p->StopWatchingAgentExit();
  p->agent_exited = true;
  // With a retry pending the decision is left to OnRetry, which reads agent_exited. In the
  // handshake the main socket or the timeout decides.
  if (p->state == State::kConnecting && p->retry_timer == nullptr) p->ConnectAgain(false);
  return ECORE_CALLBACK_RENEW;  // the handler is gone already
}

// With keep_waiting an absent listener leaves the attempt running until a later event or the
// timeout; without it, absence rejects the attempt.
void rpc_port_proxy_s::ConnectAgain(bool keep_waiting) {
  switch (TryConnect()) {
    case Attempt::kStarted:
      if (inotify_handler != nullptr) {
        ecore_main_fd_handler_del(inotify_handler);
        inotify_handler = nullptr;
        close(inotify_fd);
        inotify_fd = -1;
      }
      break;
    case Attempt::kAbsent:
      if (!keep_waiting) Reject(ExitedWithoutListening().c_str());
      break;
    case Attempt::kBusy:
      retry_timer = ecore_timer_add(kBusyRetrySeconds, OnRetry, this);
      break;
    case Attempt::kDenied:
      Reject("no permission to connect");
      break;
    case Attempt::kError:
      Reject("cannot connect");
      break;
  }
}

std::string rpc_port_proxy_s::ExitedWithoutListening() const {
  return "the agent exited without listening (its log: " + velmora::AgentLogPath(runtime_dir, appid) + ")";
}

// Ends an attempt and tells the rejected handlers. Handlers may destroy the proxy, so callers hold
// a Busy guard.
void rpc_port_proxy_s::Reject(const char *why) {
  dlog_print(DLOG_WARN, kTag, "connection to %s rejected: %s", socket_path.c_str(), why);
  CleanupAttempt();
  main.Close();
  main.DropQueue();
  if (pending_callback_fd >= 0) {
    close(pending_callback_fd);
    pending_callback_fd = -1;
  }
  // Set before the handlers run, so that one of them may connect again right away.
  state = State::kIdle;
  // Copies, because a handler that connects again overwrites appid and port_name while later
  // handlers still need the old ones.
  const std::string endpoint = appid, port = port_name;
  // Stops once a handler has destroyed the proxy or begun a new attempt, as the rejection no
  // longer describes its state.
  for (size_t i = 0; i < rejected_cbs.size() && !destroyed && state == State::kIdle; ++i)
    rejected_cbs[i].fn(endpoint.c_str(), port.c_str(), rejected_cbs[i].data);
}

// Takes exactly one byte, leaving any frames sent right behind it in the socket for ReadAvailable.
void rpc_port_proxy_s::ReadAcceptByte() {
  uint8_t answer = velmora::rpc::wire::kReject;
  ssize_t r;
  do {
    r = recv(main.fd, &answer, 1, MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  // A wake-up without data is no answer; the attempt timer keeps running.
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (r != 1) {
    Reject("the agent closed the connection");
  } else if (answer != velmora::rpc::wire::kAccept) {
    Reject("refused by the agent");
  } else {
    Accepted();
  }
}

void rpc_port_proxy_s::Accepted() {
  // Stops the attempt timer before handlers run, so a slow connected handler cannot lead to a
  // timeout on a live connection.
  CleanupAttempt();
  int fd = pending_callback_fd;
  // Open owns the descriptor from here and closes it on failure; clearing the field keeps Reject
  // from closing it again.
  pending_callback_fd = -1;
  if (!callback.Open(fd, this)) {
    Reject("cannot watch the callback channel");
    return;
  }
  // Set before the handlers, which can then fetch ports with rpc_port_proxy_get_port.
  state = State::kConnected;
  dlog_print(DLOG_DEBUG, kTag, "connected to %s", socket_path.c_str());
  for (size_t i = 0; i < connected_cbs.size() && !destroyed && state == State::kConnected; ++i)
    connected_cbs[i].fn(appid.c_str(), port_name.c_str(), &main, connected_cbs[i].data);
}

void rpc_port_proxy_s::OnPortEvent(Port *port, bool readable, bool writable) {
  Busy busy(this);
  // Queued output goes first. A failed flush ends the connection with a drain, so input that has
  // already arrived is not lost.
  if (writable && port->open() && !port->FlushNonBlocking()) {
    End(true);
    return;
  }
  if (!readable || !port->open()) return;
  if (state == State::kHandshake) {
    if (port == &main) ReadAcceptByte();
    return;
  }
  if (state != State::kConnected) return;
  if (port == &main) {
    // Only stray parcels arrive here while no call waits for a reply; they
    // stay queued for the next read of the main port.
    ReadResult r = main.ReadAvailable(kReadBudget, false);
    // End of stream or an error drains the callback port; after a malformed frame nothing more is
    // read.
    if (r != ReadResult::kOk) End(r == ReadResult::kClosed);
    return;
  }
  ReadResult r = callback.ReadAvailable(kReadBudget, false);
  // Whole parcels read before an end or a bad frame are dispatched first, whatever the read
  // returned.
  DispatchReceived();
  // A handler may have destroyed the proxy or ended the connection meanwhile, so both are checked
  // again.
  if (r != ReadResult::kOk && !destroyed && state == State::kConnected) End(r == ReadResult::kClosed);
}

void rpc_port_proxy_s::DispatchOne() {
  // If pops is 7 here and a handler takes the parcel, it becomes 8 and nothing is dropped. If it
  // is still 7 afterwards, the oldest parcel is popped and destroyed, so the dispatch loops
  // advance even when no handler reads.
  uint64_t before = callback.pops;
  for (size_t i = 0; i < received_cbs.size() && !destroyed; ++i)
    received_cbs[i].fn(appid.c_str(), port_name.c_str(), received_cbs[i].data);
  // Not taken by a handler: dropped.
  if (!destroyed && callback.pops == before) rpc_port_parcel_destroy(callback.Pop());
}

void rpc_port_proxy_s::DispatchReceived() {
  while (!destroyed && state == State::kConnected && callback.HasQueued()) DispatchOne();
}

// Ends a live connection without calling handlers, since it may run inside an API call made by the
// application. The state check makes a second call do nothing, so one connection queues one job.
void rpc_port_proxy_s::End(bool drain) {
  if (state != State::kConnected) return;
  // Events the agent sent just before the end are still delivered.
  if (drain && callback.open()) callback.ReadAvailable(velmora::rpc::kMaxQueuedIn, true);
  // Stray parcels on the main port are dropped, while those on the callback port survive its Close
  // and wait for OnEndJob.
  main.Close();
  main.DropQueue();
  callback.Close();
  state = State::kClosing;
  dlog_print(DLOG_DEBUG, kTag, "connection to %s ended", socket_path.c_str());
  end_job = ecore_job_add(OnEndJob, this);
}

void rpc_port_proxy_s::OnEndJob(void *data) {
  auto *p = static_cast<rpc_port_proxy_s *>(data);
  Busy busy(p);
  // The job is finished once it runs, so Release must not delete it again.
  p->end_job = nullptr;
  while (!p->destroyed && p->callback.HasQueued()) p->DispatchOne();
  // Released already by the destroy call; the disconnected handlers are not told.
  if (p->destroyed) return;
  p->callback.DropQueue();
  p->FireDisconnected();
}

void rpc_port_proxy_s::FireDisconnected() {
  // Until this point connect is refused, so the last parcels are delivered under the names of the
  // connection they came from. From here a disconnected handler may reconnect, which also stops
  // the loop below.
  state = State::kIdle;
  const std::string endpoint = appid, port = port_name;
  for (size_t i = 0; i < disconnected_cbs.size() && !destroyed && state == State::kIdle; ++i)
    disconnected_cbs[i].fn(endpoint.c_str(), port.c_str(), disconnected_cbs[i].data);
}

extern "C" int rpc_port_proxy_create(rpc_port_proxy_h *h) {
  if (h == nullptr) return RPC_PORT_ERROR_INVALID_PARAMETER;
  auto *p = new (std::nothrow) rpc_port_proxy_s();
  if (p == nullptr) return RPC_PORT_ERROR_OUT_OF_MEMORY;
  *h = p;
  return RPC_PORT_ERROR_NONE;
}

extern "C" int rpc_port_proxy_destroy(rpc_port_proxy_h h) {
  if (h == nullptr || h->destroyed) return RPC_PORT_ERROR_INVALID_PARAMETER;
  // Set before releasing, so running handler loops stop and a second destroy from inside a handler
  // is turned away.
  h->destroyed = true;
  h->Release();
  // Inside a handler the delete is left to the outermost Busy guard.
  if (h->busy == 0) delete h;
  return RPC_PORT_ERROR_NONE;
}

extern "C" int rpc_port_proxy_add_connected_event_cb(rpc_port_proxy_h h, rpc_port_proxy_connected_event_cb cb,
                                                     void *data) {
  return AddHandler(h, &rpc_port_proxy_s::connected_cbs, cb, data);
}

extern "C" int rpc_port_proxy_add_disconnected_event_cb(rpc_port_proxy_h h, rpc_port_proxy_disconnected_event_cb cb,
                                                        void *data) {
  return AddHandler(h, &rpc_port_proxy_s::disconnected_cbs, cb, data);
}

extern "C" int rpc_port_proxy_add_rejected_event_cb(rpc_port_proxy_h h, rpc_port_proxy_rejected_event_cb cb,
                                                    void *data) {
  return AddHandler(h, &rpc_port_proxy_s::rejected_cbs, cb, data);
}

extern "C" int rpc_port_proxy_add_received_event_cb(rpc_port_proxy_h h, rpc_port_proxy_received_event_cb cb,
                                                    void *data) {
  return AddHandler(h, &rpc_port_proxy_s::received_cbs, cb, data);
}

// Success means the attempt is under way; its outcome arrives later through the connected or
// rejected handlers.
extern "C" int rpc_port_proxy_connect(rpc_port_proxy_h h, const char *appid, const char *port_name) {
  if (h == nullptr || h->destroyed || !velmora::IsPlainName(appid) || !velmora::IsPlainName(port_name)) {
    dlog_print(DLOG_ERROR, kTag, "connect: invalid proxy, application id or port name");
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  if (h->state != rpc_port_proxy_s::State::kIdle) {
    dlog_print(DLOG_ERROR, kTag, "connect: the proxy is already connecting or connected");
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  h->appid = appid;
  h->port_name = port_name;
  int ret = h->Connect();
  // Undoes a state that Connect may have changed before failing, so the proxy can be used for
  // another try.
  if (ret != RPC_PORT_ERROR_NONE) h->state = rpc_port_proxy_s::State::kIdle;
  return ret;
}

extern "C" int rpc_port_proxy_get_port(rpc_port_proxy_h h, rpc_port_port_type_e type, rpc_port_h *port) {
  if (h == nullptr || port == nullptr || (type != RPC_PORT_PORT_MAIN && type != RPC_PORT_PORT_CALLBACK))
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  // kClosing is accepted so that received handlers run by OnEndJob can still get the callback port
  // and take the last parcels.
  if (h->state != rpc_port_proxy_s::State::kConnected && h->state != rpc_port_proxy_s::State::kClosing) {
    dlog_print(DLOG_WARN, kTag, "get_port: the proxy is not connected");
    *port = nullptr;
    return RPC_PORT_ERROR_IO_ERROR;
  }
  *port = type == RPC_PORT_PORT_MAIN ? &h->main : &h->callback;
  // The handle points into the proxy itself, so it must not be used once the proxy is destroyed.
  return RPC_PORT_ERROR_NONE;
}
