// The agent side: listening under this process's app id, the hello and the
// access check, and the events of every accepted connection.
#include <Ecore.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <app_common.h>
#include <dlog.h>
#include <rpc_port.h>

#include "agent_identity.h"
#include "rpc_port_handlers.h"
#include "rpc_port_port.h"
#include "rpc_port_wire.h"
#include "runtime_dir.h"

using velmora::rpc::AddHandler;
using velmora::rpc::Handler;
using velmora::rpc::Port;
using velmora::rpc::PortOwner;
using velmora::rpc::ReadResult;
namespace wire = velmora::rpc::wire;

namespace {

const char kTag[] = "RPC_PORT";
constexpr double kHelloTimeoutSeconds = 10.0;
// Bounds the time one wakeup spends accepting. Peers still waiting in the backlog keep the
// listening socket readable, so the main loop calls again for them.
constexpr int kAcceptsPerWakeup = 32;
// With kDispatchEvery this gives 4 MiB / 256 KiB = 16 read rounds per event, after which other
// connections and the rest of the main loop get their turn.
constexpr size_t kReadBudget = 4u * 1024u * 1024u;
// The requests of a turn are handed out every so many bytes read, so that a
// burst of large ones (audio blocks) is not all held as parcels at once:
// their buffers are then reused, not allocated, faulted in and trimmed
// again with every burst.
constexpr size_t kDispatchEvery = 256u * 1024u;

// The budget of one agent, whatever its clients do. Over it, the
// connection holding the most is ended (logged); a connection over the
// count is closed as soon as it is accepted.
constexpr size_t kMaxConnections = 256;
// Parcels received and not yet handed out, frames partly received, and
// what waits to be sent, over all connections (VELMORA_RPC_QUEUE_BUDGET
// overrides it, in bytes).
constexpr size_t kDefaultQueueBudget = 128u * 1024u * 1024u;
// A frame begun must be complete within this time (VELMORA_RPC_FRAME_TIMEOUT_MS
// overrides it).
constexpr long kDefaultFrameTimeoutMs = 30000;
// Out of descriptors, accepting waits for a connection to end, or at most
// this long.
constexpr double kAcceptRetrySeconds = 1.0;
// Memory given back to the system once this much has been released.
constexpr size_t kTrimAfter = 8u * 1024u * 1024u;
constexpr size_t kLargeHolding = 1024u * 1024u;
// A repeated log line appears once per interval, with the count of those
// left out.
constexpr double kLogInterval = 10.0;

// A positive number from the environment, up to max; fallback otherwise.
long long EnvNumber(const char *name, long long fallback, long long max) {
  const char *env = std::getenv(name);
  if (env == nullptr || env[0] == '\0') return fallback;
  char *end = nullptr;
  errno = 0;
  long long v = std::strtoll(env, &end, 10);
  if (errno != 0 || *end != '\0' || v <= 0 || v > max) return fallback;
  return v;
}

// A log line that may repeat at any rate (one per refused connection):
// the first of an interval is written, the rest counted and reported with
// the next one written.
class LimitedLog {
 public:
  void Print(log_priority prio, const char *fmt, ...) __attribute__((format(printf, 3, 4))) {
    const double now = ecore_time_get();
    if (written_ && now - last_ < kLogInterval) {
      ++left_out_;
      return;
    }
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    if (left_out_ > 0)
      dlog_print(prio, "RPC_PORT", "%s (and %lu more like it in the last %.0f s)", text, left_out_, now - last_);
    else
      dlog_print(prio, "RPC_PORT", "%s", text);
    written_ = true;
    last_ = now;
    left_out_ = 0;
  }

 private:
  bool written_ = false;
  double last_ = 0.0;
  unsigned long left_out_ = 0;
};

struct StubConnection;

}  // namespace

struct rpc_port_stub_s {
  ~rpc_port_stub_s();

  void Release();
  void OnListenReadable();
  void OnConnectionEvent(StubConnection *c, Port *port, bool readable, bool writable);
  void HandleEvent(StubConnection *c, Port *port, bool readable, bool writable);
  void ReadHello(StubConnection *c);
  void FinishHello(StubConnection *c);
  void DispatchMain(StubConnection *c);
  void End(StubConnection *c);
  void Drop(StubConnection *c);
  StubConnection *Find(const char *instance, bool include_ended);
  // Brings the count of what c holds up to date, keeps the whole within
  // the budget, and times a frame c has begun.
  void Account(StubConnection *c);
  void Forget(StubConnection *c);
  void Released(size_t before, size_t after);
  void PauseAccepting();
  void ResumeAccepting();

  static Eina_Bool OnListenFd(void *data, Ecore_Fd_Handler *handler);
  static Eina_Bool OnAcceptRetry(void *data);
  static Eina_Bool OnFrameTimeout(void *data);
  static void OnEndJob(void *data);

  std::string port_name;
  std::vector<Handler<rpc_port_stub_connected_event_cb>> connected_cbs;
  std::vector<Handler<rpc_port_stub_disconnected_event_cb>> disconnected_cbs;
  std::vector<Handler<rpc_port_stub_received_event_cb>> received_cbs;
  rpc_port_stub_access_cb access_cb = nullptr;
  void *access_data = nullptr;

  int listen_fd = -1;
  Ecore_Fd_Handler *listen_handler = nullptr;
  int lock_fd = -1;
  std::string socket_path;

  std::vector<StubConnection *> connections;  // each holds one reference
  // Plain pointers without a reference of their own: the one in connections keeps them valid until
  // OnEndJob drops them.
  std::vector<StubConnection *> ended;        // waiting for their disconnected event
  Ecore_Job *end_job = nullptr;
  unsigned long next_instance = 0;

  size_t queue_budget = kDefaultQueueBudget;
  double frame_timeout = kDefaultFrameTimeoutMs / 1000.0;  // seconds
  size_t held = 0;                                         // what all connections hold (Account)
  size_t released = 0;                                     // freed since memory was last given back
  bool accepting = true;                                   // false while out of descriptors
  Ecore_Timer *accept_retry = nullptr;
  LimitedLog accept_log;   // accept failures
  LimitedLog refused_log;  // connections over the count
  LimitedLog budget_log;   // connections ended over the budget
  LimitedLog frame_log;    // connections ended for an incomplete frame

  // Number of Busy scopes now on the call stack. While it is above zero, a destroyed stub is not
  // deleted.
  int busy = 0;
  bool destroyed = false;
};

namespace {

struct StubConnection final : PortOwner {
  enum class State { kHello, kOpen, kEnded };

  explicit StubConnection(rpc_port_stub_s *s) : stub(s), main(RPC_PORT_PORT_MAIN), callback(RPC_PORT_PORT_CALLBACK) {}
  ~StubConnection() { Close(); }

  void OnPortEvent(Port *port, bool readable, bool writable) override {
    stub->OnConnectionEvent(this, port, readable, writable);
  }
  void OnPortFailure(Port *) override { stub->End(this); }
  void OnQueued(Port *) override { stub->Account(this); }

  void Close() {
    if (frame_timer != nullptr) {
      ecore_timer_del(frame_timer);
      frame_timer = nullptr;
    }
    main.Close();
    main.DropQueue();
    callback.Close();
    callback.DropQueue();
    if (hello_fd >= 0) {
      close(hello_fd);
      hello_fd = -1;
    }
    if (hello_timer != nullptr) {
      ecore_timer_del(hello_timer);
      hello_timer = nullptr;
    }
  }

  rpc_port_stub_s *stub;
  int refs = 1;
  State state = State::kHello;
  Port main;
  Port callback;
  std::string sender;
  std::string instance;
  uint8_t hello[wire::kMaxHelloSize];
  size_t hello_len = 0;
  int hello_fd = -1;
  Ecore_Timer *hello_timer = nullptr;
  Ecore_Timer *frame_timer = nullptr;  // while a frame is partly received
  size_t held = 0;                     // as last counted into the stub's
};

void Unref(StubConnection *c) {
  if (--c->refs == 0) delete c;
}

// Keeps the stub (and one connection) alive while handlers run.
class Busy {
 public:
  // The connection may be null when only the stub needs holding. Scopes can nest: if a handler
  // runs inside two of them, the inner one brings busy from 2 to 1 and the outer one does the
  // deleting.
  Busy(rpc_port_stub_s *s, StubConnection *c) : s_(s), c_(c) {
    ++s_->busy;
    if (c_ != nullptr) ++c_->refs;
  }
  ~Busy() {
    if (c_ != nullptr) Unref(c_);
    if (--s_->busy == 0 && s_->destroyed) delete s_;
  }
  Busy(const Busy &) = delete;
  Busy &operator=(const Busy &) = delete;

 private:
  rpc_port_stub_s *s_;
  StubConnection *c_;
};

Eina_Bool OnHelloTimeout(void *data) {
  auto *c = static_cast<StubConnection *>(data);
  Busy busy(c->stub, c);
  // Ecore deletes this timer itself when ECORE_CALLBACK_CANCEL is returned. Forgetting it first
  // keeps Close, reached through Drop, from deleting it a second time.
  c->hello_timer = nullptr;
  dlog_print(DLOG_WARN, kTag, "a peer sent no hello in time");
  c->stub->Drop(c);
  return ECORE_CALLBACK_CANCEL;
}

}  // namespace

// Gives up the list's reference to each connection. Release has already closed them, and after a
// destroy call it finds nothing more to do.
rpc_port_stub_s::~rpc_port_stub_s() {
  Release();
  for (StubConnection *c : connections) Unref(c);
}

void rpc_port_stub_s::Release() {
  if (listen_handler != nullptr) {
    ecore_main_fd_handler_del(listen_handler);
    listen_handler = nullptr;
  }
  if (listen_fd >= 0) {
    // Nobody else can have replaced the socket while we hold the lock.
    unlink(socket_path.c_str());
    close(listen_fd);
    listen_fd = -1;
  }
  if (lock_fd >= 0) {
    close(lock_fd);
    lock_fd = -1;
  }
  for (StubConnection *c : connections) {
    c->Close();
    c->state = StubConnection::State::kEnded;
  }
  ended.clear();
  if (end_job != nullptr) {
    ecore_job_del(end_job);
    end_job = nullptr;
  }
  if (accept_retry != nullptr) {
    ecore_timer_del(accept_retry);
    accept_retry = nullptr;
  }
}

// Connections still in their hello have no instance id yet and are passed over. With
// include_ended, a connection is also found between its end and its disconnected event, which lets
// handlers of that event still ask for its ports.
StubConnection *rpc_port_stub_s::Find(const char *instance, bool include_ended) {
  for (StubConnection *c : connections) {
    if (c->state == StubConnection::State::kHello) continue;
    if (!include_ended && c->state != StubConnection::State::kOpen) continue;
    if (c->instance == instance) return c;
  }
  return nullptr;
}

Eina_Bool rpc_port_stub_s::OnListenFd(void *data, Ecore_Fd_Handler *) {
  auto *s = static_cast<rpc_port_stub_s *>(data);
  Busy busy(s, nullptr);
  s->OnListenReadable();
  return ECORE_CALLBACK_RENEW;
}

void rpc_port_stub_s::OnListenReadable() {
  for (int i = 0; i < kAcceptsPerWakeup && listen_fd >= 0 && accepting; ++i) {
    // The accepted descriptor blocks; every use but a wait for a parcel
    // passes MSG_DONTWAIT.
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        int err = errno;
        accept_log.Print(DLOG_WARN, "accept on %s: %s", socket_path.c_str(), std::strerror(err));
        // The listening socket stays readable while the peer waits: out of
        // descriptors (or any other failure) watching it again at once
        // would spin. Wait for a connection to end, or the retry timer.
        PauseAccepting();
      }
      return;
    }
    if (connections.size() >= kMaxConnections) {
      refused_log.Print(DLOG_WARN, "refusing a connection on %s: %zu connections already", socket_path.c_str(),
                        connections.size());
      close(fd);
      continue;
    }
    auto *c = new (std::nothrow) StubConnection(this);
    if (c == nullptr) {
      close(fd);
      return;
    }
    if (!c->main.Open(fd, c)) {
      delete c;
      continue;
    }
    velmora::rpc::SetReplyTimeout(fd);
    c->hello_timer = ecore_timer_add(kHelloTimeoutSeconds, OnHelloTimeout, c);
    connections.push_back(c);
  }
}

void rpc_port_stub_s::OnConnectionEvent(StubConnection *c, Port *port, bool readable, bool writable) {
  Busy busy(this, c);
  HandleEvent(c, port, readable, writable);
  if (!destroyed) Account(c);
}

void rpc_port_stub_s::HandleEvent(StubConnection *c, Port *port, bool readable, bool writable) {
  if (writable && port->open() && !port->FlushNonBlocking()) {
    End(c);
    return;
  }
  if (!readable || !port->open()) return;
  if (c->state == StubConnection::State::kHello) {
    ReadHello(c);
    return;
  }
  if (c->state != StubConnection::State::kOpen) return;
  if (port == &c->callback) {
    // The application sends nothing on the callback channel; whatever
    // comes is dropped, and its end ends the connection.
    ReadResult r = c->callback.ReadAvailable(kReadBudget, false);
    c->callback.DropQueue();
    if (r != ReadResult::kOk) End(c);
    return;
  }
  for (size_t read = 0; read < kReadBudget; read += kDispatchEvery) {
    bool more = false;
    ReadResult r = c->main.ReadAvailable(kDispatchEvery, false, &more);
    DispatchMain(c);
    if (destroyed || c->state != StubConnection::State::kOpen) return;
    if (r != ReadResult::kOk) {
      End(c);
      return;
    }
    if (!more) return;
  }
}

// Collects the hello over as many events as it takes, asking for exactly the missing bytes. With a
// 4-byte port name and an 11-byte app id it wants 10 bytes first, then 10 + 4 + 11 - 10 = 15.
// Nothing beyond the hello is taken from the socket, so later bytes are left for the port's
// frames.
void rpc_port_stub_s::ReadHello(StubConnection *c) {
  size_t want;
  if (c->hello_len < wire::kHelloFixedSize) {
    want = wire::kHelloFixedSize - c->hello_len;
  } else {
    want = wire::kHelloFixedSize + wire::ReadU16(c->hello + 6) + wire::ReadU16(c->hello + 8) - c->hello_len;
  }
  int fds[wire::kMaxPassedFds];
  size_t fd_count;
  bool truncated;
  ssize_t r = wire::RecvWithFds(c->main.fd, c->hello + c->hello_len, want, MSG_DONTWAIT, fds, &fd_count, &truncated);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
  bool bad = r <= 0 || truncated;
  // A hello carries one descriptor in all, in whichever read it arrives. If two come, the first is
  // kept, the second is closed and marks the hello bad, and Drop then closes the first through
  // Close.
  for (size_t i = 0; i < fd_count; ++i) {
    if (c->hello_fd < 0 && !bad) {
      c->hello_fd = fds[i];
    } else {
      close(fds[i]);
      bad = true;
    }
  }
  if (bad) {
    dlog_print(DLOG_WARN, kTag, "dropping a peer: %s", r <= 0 ? "closed before its hello" : "malformed hello");
    Drop(c);
    return;
  }
  c->hello_len += static_cast<size_t>(r);
  // An incomplete hello waits for the next readable event, while the hello timer keeps running.
  if (c->hello_len < wire::kHelloFixedSize) return;
  uint16_t port_len = wire::ReadU16(c->hello + 6);
  uint16_t app_len = wire::ReadU16(c->hello + 8);
  // The first phase stops at 10 bytes, so this check runs before any name is read. It keeps the
  // next request within the buffer, and as neither length is zero, that request is never for zero
  // bytes; a result of 0 then means the peer closed.
  if (std::memcmp(c->hello, wire::kHelloMagic, sizeof(wire::kHelloMagic)) != 0 ||
      wire::ReadU16(c->hello + 4) != wire::kHelloVersion || port_len == 0 || app_len == 0 ||
      port_len > wire::kMaxNameSize || app_len > wire::kMaxNameSize) {
    dlog_print(DLOG_WARN, kTag, "dropping a peer: malformed hello");
    Drop(c);
    return;
  }
  if (c->hello_len == wire::kHelloFixedSize + port_len + app_len) FinishHello(c);
}

// Checks the complete hello, decides on access, answers the peer and opens the callback channel,
// in that order. Up to the kOpen state failures go through Drop, not End, because handlers have
// not heard of this connection and must get no disconnected event for it.
void rpc_port_stub_s::FinishHello(StubConnection *c) {
  uint16_t port_len = wire::ReadU16(c->hello + 6);
  uint16_t app_len = wire::ReadU16(c->hello + 8);
  const char *names = reinterpret_cast<const char *>(c->hello + wire::kHelloFixedSize);
  std::string peer_port(names, port_len);
  std::string sender(names + port_len, app_len);
  // IsPlainName stops at the first NUL, so a name made of "a", a NUL and "/b" would pass as "a".
  // That is why embedded NULs are looked for separately.
  if (c->hello_fd < 0 || peer_port.find('\0') != std::string::npos || sender.find('\0') != std::string::npos ||
      !velmora::IsPlainName(peer_port.c_str()) || !velmora::IsPlainName(sender.c_str())) {
    dlog_print(DLOG_WARN, kTag, "dropping a peer: malformed hello");
    Drop(c);
    return;
  }
  // The peer can pass any kind of descriptor. The kernel is asked what it is, and getsockopt also
  // fails for things that are no socket, such as files and pipes.
  int type = 0, domain = 0;
  socklen_t len = sizeof(type);
  socklen_t dlen = sizeof(domain);
  if (getsockopt(c->hello_fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM ||
      getsockopt(c->hello_fd, SOL_SOCKET, SO_DOMAIN, &domain, &dlen) != 0 || domain != AF_UNIX) {
    dlog_print(DLOG_WARN, kTag, "dropping a peer: its callback channel is not a Unix stream socket");
    Drop(c);
    return;
  }
  struct ucred cred;
  socklen_t clen = sizeof(cred);
  // The kernel recorded this pid and uid when the peer connected, whereas the sender name is what
  // the peer wrote in its hello.
  if (getsockopt(c->main.fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) {
    int err = errno;
    dlog_print(DLOG_WARN, kTag, "dropping a peer: SO_PEERCRED: %s", std::strerror(err));
    Drop(c);
    return;
  }
  // The hello is complete, so its deadline must not fire any more: OnHelloTimeout would drop a
  // connection that is already open.
  if (c->hello_timer != nullptr) {
    ecore_timer_del(c->hello_timer);
    c->hello_timer = nullptr;
  }

  // A wrong port name is refused without asking the access callback. If a callback is set, it
  // alone decides; without one, peers running under our own effective uid are accepted.
  bool accept;
  if (peer_port != port_name) {
    dlog_print(DLOG_WARN, kTag, "refusing %s (pid %d): it asked for port %s, this is %s", sender.c_str(),
               static_cast<int>(cred.pid), peer_port.c_str(), port_name.c_str());
    accept = false;
  } else if (access_cb != nullptr) {
    accept = access_cb(sender.c_str(), static_cast<int>(cred.pid), static_cast<int>(cred.uid), access_data);
    // The callback destroyed the stub, and Release has closed this connection. The caller's Busy
    // still holds both objects, so returning is all that is left.
    if (destroyed) return;
    if (!accept)
      dlog_print(DLOG_WARN, kTag, "refusing %s (pid %d): denied by the access check", sender.c_str(),
                 static_cast<int>(cred.pid));
  } else {
    accept = cred.uid == geteuid();
    if (!accept)
      dlog_print(DLOG_WARN, kTag, "refusing %s (pid %d): uid %u is not ours", sender.c_str(),
                 static_cast<int>(cred.pid), static_cast<unsigned>(cred.uid));
  }
  // The state is looked at again because the access callback ran foreign code in between; the
  // answer must not go to a closed descriptor.
  if (c->state != StubConnection::State::kHello || !c->main.open()) return;

  uint8_t answer = accept ? wire::kAccept : wire::kReject;
  ssize_t w;
  do {
    w = send(c->main.fd, &answer, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (w < 0 && errno == EINTR);
  // A refused peer gets its kReject byte before the close, so it can tell a refusal from a lost
  // connection.
  if (!accept || w != 1) {
    Drop(c);
    return;
  }
  int fd = c->hello_fd;
  // The callback port takes the descriptor over. Clearing the field first keeps Close from closing
  // the same number through hello_fd too.
  c->hello_fd = -1;
  if (!c->callback.Open(fd, c)) {
    Drop(c);
    return;
  }
  c->sender = sender;
  // The third connection accepted by this stub, from app "demo" with pid 812, becomes
  // "demo:812:3". The counter keeps ids distinct when one process connects several times.
  c->instance = sender + ":" + std::to_string(cred.pid) + ":" + std::to_string(++next_instance);
  // Set before the connected handlers run, so that they can already find the instance with
  // get_port or disconnect. Each handler may end the connection or destroy the stub, hence the
  // checks in the loop condition.
  c->state = StubConnection::State::kOpen;
  dlog_print(DLOG_DEBUG, kTag, "accepted %s on %s", c->instance.c_str(), port_name.c_str());
  for (size_t i = 0; i < connected_cbs.size() && !destroyed && c->state == StubConnection::State::kOpen; ++i)
    connected_cbs[i].fn(c->sender.c_str(), c->instance.c_str(), connected_cbs[i].data);
}

// Offers the queued requests to the received handlers, which take them from the main port
// themselves. The pops counter shows whether one of them did.
void rpc_port_stub_s::DispatchMain(StubConnection *c) {
  while (!destroyed && c->state == StubConnection::State::kOpen && c->main.HasQueued()) {
    uint64_t before = c->main.pops;
    bool end = false;
    for (size_t i = 0; i < received_cbs.size() && !destroyed && c->state == StubConnection::State::kOpen; ++i) {
      // A non-zero result does not stop the round: the remaining handlers still see this request,
      // and the connection ends afterwards.
      if (received_cbs[i].fn(c->sender.c_str(), c->instance.c_str(), &c->main, received_cbs[i].data) != 0) end = true;
    }
    if (destroyed) return;
    // A request no handler took is removed and freed here, or the loop would offer the same one
    // again without end.
    if (c->main.pops == before) rpc_port_parcel_destroy(c->main.Pop());
    if (end) End(c);
  }
}

void rpc_port_stub_s::Drop(StubConnection *c) {
  c->Close();
  c->state = StubConnection::State::kEnded;
  Forget(c);
  for (size_t i = 0; i < connections.size(); ++i) {
    if (connections[i] == c) {
      connections.erase(connections.begin() + static_cast<ptrdiff_t>(i));
      Unref(c);
      // A descriptor is free again.
      ResumeAccepting();
      return;
    }
  }
}

void rpc_port_stub_s::PauseAccepting() {
  if (!accepting || listen_fd < 0) return;
  accepting = false;
  ecore_main_fd_handler_del(listen_handler);
  listen_handler = nullptr;
  if (accept_retry == nullptr) accept_retry = ecore_timer_add(kAcceptRetrySeconds, OnAcceptRetry, this);
}

void rpc_port_stub_s::ResumeAccepting() {
  if (accepting || destroyed) return;
  accepting = true;
  if (accept_retry != nullptr) {
    ecore_timer_del(accept_retry);
    accept_retry = nullptr;
  }
  if (listen_fd >= 0 && listen_handler == nullptr)
    listen_handler = ecore_main_fd_handler_add(listen_fd, ECORE_FD_READ, OnListenFd, this, nullptr, nullptr);
  if (listen_handler == nullptr && listen_fd >= 0) {
    // Without memory for the handler, try again from the timer.
    accepting = false;
    if (accept_retry == nullptr) accept_retry = ecore_timer_add(kAcceptRetrySeconds, OnAcceptRetry, this);
  }
}

Eina_Bool rpc_port_stub_s::OnAcceptRetry(void *data) {
  auto *s = static_cast<rpc_port_stub_s *>(data);
  s->accept_retry = nullptr;
  s->ResumeAccepting();
  return ECORE_CALLBACK_CANCEL;
}

void rpc_port_stub_s::Released(size_t before, size_t after) {
  // Only large holdings count: the small ones of ordinary traffic are
  // reused by the allocator as they are.
  if (before >= kLargeHolding) released += before - after;
  if (released >= kTrimAfter && held < kTrimAfter) {
    released = 0;
    // glibc keeps freed heap for reuse; after a large release (a burst of
    // queued replies, a peer's large frame) give it back.
    malloc_trim(0);
  }
}

void rpc_port_stub_s::Forget(StubConnection *c) {
  const size_t before = c->held;
  held -= before;
  c->held = 0;
  Released(before, 0);
}

void rpc_port_stub_s::Account(StubConnection *c) {
  if (c->state == StubConnection::State::kEnded) return;
  const size_t now = c->main.HeldBytes() + c->callback.HeldBytes();
  const size_t before = c->held;
  held = held - before + now;
  c->held = now;
  if (held > queue_budget) {
    // The one holding the most goes: one client cannot make the agent
    // refuse the others.
    StubConnection *largest = c;
    for (StubConnection *other : connections)
      if (other->state != StubConnection::State::kEnded && other->held > largest->held) largest = other;
    budget_log.Print(DLOG_WARN,
                     "ending %s: the agent holds %zu bytes for its connections, over its budget of %zu; "
                     "this one held %zu",
                     largest->instance.empty() ? "a connection in its hello" : largest->instance.c_str(), held,
                     queue_budget, largest->held);
    End(largest);  // forgets what it held
    if (largest == c) return;
  }
  const bool partial = c->main.HasPartialFrame() || c->callback.HasPartialFrame();
  if (partial && c->frame_timer == nullptr) {
    c->frame_timer = ecore_timer_add(frame_timeout, OnFrameTimeout, c);
  } else if (!partial && c->frame_timer != nullptr) {
    ecore_timer_del(c->frame_timer);
    c->frame_timer = nullptr;
  }
  if (now < before) Released(before, now);
}

Eina_Bool rpc_port_stub_s::OnFrameTimeout(void *data) {
  auto *c = static_cast<StubConnection *>(data);
  Busy busy(c->stub, c);
  c->frame_timer = nullptr;
  c->stub->frame_log.Print(DLOG_WARN, "ending %s: a frame it began was not complete after %g s",
                           c->instance.empty() ? "a connection in its hello" : c->instance.c_str(),
                           c->stub->frame_timeout);
  c->stub->End(c);
  return ECORE_CALLBACK_CANCEL;
}

void rpc_port_stub_s::End(StubConnection *c) {
  if (c->state == StubConnection::State::kHello) {
    Drop(c);
    return;
  }
  if (c->state != StubConnection::State::kOpen) return;
  c->state = StubConnection::State::kEnded;
  c->Close();
  Forget(c);
  dlog_print(DLOG_DEBUG, kTag, "connection %s ended", c->instance.c_str());
  ended.push_back(c);
  if (end_job == nullptr) end_job = ecore_job_add(OnEndJob, this);
}

void rpc_port_stub_s::OnEndJob(void *data) {
  auto *s = static_cast<rpc_port_stub_s *>(data);
  Busy busy(s, nullptr);
  // The job is running and no longer pending. Clearing the field lets End queue a new one and
  // keeps Release from deleting this one.
  s->end_job = nullptr;
  while (!s->destroyed && !s->ended.empty()) {
    StubConnection *c = s->ended.front();
    // Removed before the handlers run, since they may end other connections, which adds to this
    // list, or destroy the stub, which clears it.
    s->ended.erase(s->ended.begin());
    ++c->refs;  // the stub itself is held by busy above
    for (size_t i = 0; i < s->disconnected_cbs.size() && !s->destroyed; ++i)
      s->disconnected_cbs[i].fn(c->sender.c_str(), c->instance.c_str(), s->disconnected_cbs[i].data);
    // Dropped only after the handlers, so the instance can still be found while they run. For a
    // destroyed stub the destructor gives up the list's reference instead.
    if (!s->destroyed) s->Drop(c);
    Unref(c);
  }
}

extern "C" int rpc_port_stub_create(rpc_port_stub_h *h, const char *port_name) {
  if (h == nullptr || !velmora::IsPlainName(port_name)) {
    dlog_print(DLOG_ERROR, kTag, "stub_create: invalid handle or port name");
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  auto *s = new (std::nothrow) rpc_port_stub_s();
  if (s == nullptr) return RPC_PORT_ERROR_OUT_OF_MEMORY;
  s->port_name = port_name;
  s->queue_budget = static_cast<size_t>(
      EnvNumber("VELMORA_RPC_QUEUE_BUDGET", static_cast<long long>(kDefaultQueueBudget), 1LL << 40));
  s->frame_timeout = EnvNumber("VELMORA_RPC_FRAME_TIMEOUT_MS", kDefaultFrameTimeoutMs, 24LL * 3600 * 1000) / 1000.0;
  *h = s;
  return RPC_PORT_ERROR_NONE;
}

extern "C" int rpc_port_stub_destroy(rpc_port_stub_h h) {
  if (h == nullptr || h->destroyed) return RPC_PORT_ERROR_INVALID_PARAMETER;
  // Set before Release, so that loops further up the stack stop calling handlers. Called from
  // within a handler, the delete is left to the outermost Busy.
  h->destroyed = true;
  h->Release();
  if (h->busy == 0) delete h;
  return RPC_PORT_ERROR_NONE;
}

extern "C" int rpc_port_stub_add_connected_event_cb(rpc_port_stub_h h, rpc_port_stub_connected_event_cb cb,
                                                    void *data) {
  return AddHandler(h, &rpc_port_stub_s::connected_cbs, cb, data);
}

extern "C" int rpc_port_stub_add_disconnected_event_cb(rpc_port_stub_h h, rpc_port_stub_disconnected_event_cb cb,
                                                       void *data) {
  return AddHandler(h, &rpc_port_stub_s::disconnected_cbs, cb, data);
}

extern "C" int rpc_port_stub_add_received_event_cb(rpc_port_stub_h h, rpc_port_stub_received_event_cb cb, void *data) {
  return AddHandler(h, &rpc_port_stub_s::received_cbs, cb, data);
}

// Replaces the earlier callback; null brings back the same-uid rule. Connections already accepted
// are not checked again.
extern "C" int rpc_port_stub_set_access_cb(rpc_port_stub_h h, rpc_port_stub_access_cb cb, void *data) {
  if (h == nullptr || h->destroyed) return RPC_PORT_ERROR_INVALID_PARAMETER;
  h->access_cb = cb;
  h->access_data = data;
  return RPC_PORT_ERROR_NONE;
}

extern "C" int rpc_port_stub_listen(rpc_port_stub_h h) {
  if (h == nullptr || h->destroyed) return RPC_PORT_ERROR_INVALID_PARAMETER;
  if (h->listen_fd >= 0) {
    dlog_print(DLOG_ERROR, kTag, "listen: already listening on %s", h->socket_path.c_str());
    return RPC_PORT_ERROR_IO_ERROR;
  }
  char *self = nullptr;
  if (app_get_id(&self) != 0 || self == nullptr) return RPC_PORT_ERROR_OUT_OF_MEMORY;
  std::string appid = self;
  std::free(self);
  if (!velmora::IsPlainName(appid.c_str())) {
    dlog_print(DLOG_ERROR, kTag, "listen: the application id %s is not a plain name", appid.c_str());
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  std::string dir, path, name;
  if (!velmora::ResolveRuntimeDir(&dir)) return RPC_PORT_ERROR_IO_ERROR;
  if (!velmora::AgentSocketPath(dir, appid, h->port_name, velmora::OwnAgentIdentity(appid), &path, &name))
    return RPC_PORT_ERROR_INVALID_PARAMETER;

  // One listener per socket path: the lock is held as long as we listen.
  std::string lock_path = path + ".lock";
  int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0) {
    int err = errno;
    dlog_print(DLOG_ERROR, kTag, "listen: %s: %s", lock_path.c_str(), std::strerror(err));
    return RPC_PORT_ERROR_IO_ERROR;
  }
  if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    // An answer the caller acts on (a second instance exits), not a fault.
    dlog_print(DLOG_DEBUG, kTag, "listen: another process already listens on %s", path.c_str());
    close(lock_fd);
    return RPC_PORT_ERROR_IO_ERROR;
  }

  // Bound and listening under a temporary name first, then renamed into
  // place: a proxy never finds a socket that does not accept yet.
  static unsigned long counter = 0;
  std::string tmp = dir + "/.l" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  bool ok = fd >= 0 && velmora::FitsSocketAddress(tmp);
  if (ok) {
    std::memcpy(addr.sun_path, tmp.c_str(), tmp.size() + 1);
    unlink(tmp.c_str());
    ok = bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) == 0 && chmod(tmp.c_str(), 0600) == 0 &&
         listen(fd, SOMAXCONN) == 0 && rename(tmp.c_str(), path.c_str()) == 0;
  }
  if (!ok) {
    int err = errno;
    dlog_print(DLOG_ERROR, kTag, "listen on %s: %s", path.c_str(), std::strerror(err));
    if (fd >= 0) {
      unlink(tmp.c_str());
      close(fd);
    }
    close(lock_fd);
    return RPC_PORT_ERROR_IO_ERROR;
  }
  h->listen_handler = ecore_main_fd_handler_add(fd, ECORE_FD_READ, rpc_port_stub_s::OnListenFd, h, nullptr, nullptr);
  if (h->listen_handler == nullptr) {
    unlink(path.c_str());
    close(fd);
    close(lock_fd);
    return RPC_PORT_ERROR_IO_ERROR;
  }
  h->listen_fd = fd;
  h->lock_fd = lock_fd;
  h->socket_path = path;
  dlog_print(DLOG_DEBUG, kTag, "listening on %s", path.c_str());
  return RPC_PORT_ERROR_NONE;
}

// Finds open connections only, so a second call for the same instance reports an invalid
// parameter. The disconnected handlers run later, from the job End queues.
extern "C" int rpc_port_stub_disconnect(rpc_port_stub_h h, const char *instance) {
  if (h == nullptr || instance == nullptr || h->destroyed) return RPC_PORT_ERROR_INVALID_PARAMETER;
  StubConnection *c = h->Find(instance, false);
  if (c == nullptr) {
    dlog_print(DLOG_ERROR, kTag, "disconnect: no connection %s", instance);
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  h->End(c);
  return RPC_PORT_ERROR_NONE;
}

// The port handed out is part of the connection and not a copy. It lasts until the connection is
// dropped, which for an ended one comes after its disconnected handlers.
extern "C" int rpc_port_stub_get_port(rpc_port_stub_h h, rpc_port_port_type_e type, const char *instance,
                                      rpc_port_h *port) {
  if (h == nullptr || instance == nullptr || port == nullptr || h->destroyed ||
      (type != RPC_PORT_PORT_MAIN && type != RPC_PORT_PORT_CALLBACK))
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  StubConnection *c = h->Find(instance, true);
  if (c == nullptr) {
    dlog_print(DLOG_ERROR, kTag, "get_port: no connection %s", instance);
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  *port = type == RPC_PORT_PORT_MAIN ? &c->main : &c->callback;
  return RPC_PORT_ERROR_NONE;
}
