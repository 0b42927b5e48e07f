// The test side of the fake agent: starts the fake-agent process, talks to it
// over the control socket and collects the requests it reports.
#include "fake_agent.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <Ecore.h>
#include <gtest/gtest.h>

#include "fake_agent_control.h"

extern char **environ;

namespace vtest {

namespace ctl = control;

namespace {

// Generous, for sanitizer builds on a loaded machine.
constexpr int kControlTimeoutMs = 20000;

long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Wait statuses of children that Ecore reaped: its SIGCHLD handling calls
// waitpid(-1) from the main loop and reports each end as an
// ECORE_EXE_EVENT_DEL, after which our own waitpid finds no child.
std::map<pid_t, int> &Reaped() {
  static std::map<pid_t, int> reaped;
  return reaped;
}

Eina_Bool OnChildEnded(void *, int, void *event) {
  const auto *e = static_cast<const Ecore_Exe_Event_Del *>(event);
  if (e != nullptr && e->pid > 0) {
    int status = 0;
    if (e->signalled)
      status = e->exit_signal & 0x7f;  // as WIFSIGNALED/WTERMSIG read it
    else
      status = (e->exit_code & 0xff) << 8;  // as WIFEXITED/WEXITSTATUS read it
    Reaped()[e->pid] = status;
  }
  return ECORE_CALLBACK_PASS_ON;
}

void WatchChildren() {
  static bool watching = false;
  if (watching) return;
  watching = ecore_event_handler_add(ECORE_EXE_EVENT_DEL, OnChildEnded, nullptr) != nullptr;
}

std::string DescribeEnd(int status) {
  if (WIFSIGNALED(status)) return "died of signal " + std::to_string(WTERMSIG(status));
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

Entries Str(const std::vector<std::pair<std::string, std::string>> &kv) {
  Entries out;
  out.reserve(kv.size());
  for (const auto &p : kv) out.push_back(Entry{p.first, 1 /* BUNDLE_TYPE_STR */, p.second});
  return out;
}

std::string Request::Get(const std::string &key, bool *found) const {
  for (const Entry &e : bundle) {
    if (e.key == key && e.type == 1 /* BUNDLE_TYPE_STR */) {
      if (found) *found = true;
      return e.value;
    }
  }
  if (found) *found = false;
  return std::string();
}

struct FakeAgent::Impl {
  std::string app_id;
  pid_t pid = -1;
  int fd = -1;              // our end of the control socket; -1 once the agent is gone
  std::vector<uint8_t> in;  // bytes read but not yet parsed
  std::vector<Request> requests;
  bool kill_expected = false;
  bool ended = false;  // the process has been reaped (by us or by Ecore)
  int wait_status = 0;

  enum class Child { kRunning, kEnded, kUnknown };
  // Takes the end of the process once it has been reaped. kUnknown: it is
  // no longer our child, yet no end was reported. wait: block until it ends.
  Child Reap(bool wait) {
    if (ended) return Child::kEnded;
    auto it = Reaped().find(pid);
    if (it != Reaped().end()) {
      wait_status = it->second;
      Reaped().erase(it);
      ended = true;
      return Child::kEnded;
    }
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid, &status, wait ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return Child::kRunning;
    if (r != pid) return Child::kUnknown;
    wait_status = status;
    ended = true;
    return Child::kEnded;
  }

  // Sends one command; false when the agent is gone.
  bool Send(ctl::Writer &w) {
    if (fd < 0) return false;
    std::vector<uint8_t> &frame = w.Frame();
    size_t off = 0;
    while (off < frame.size()) {
      ssize_t n = send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Lost();
        return false;
      }
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // The agent is gone (or misbehaved): keep the records it wrote before,
  // then close.
  void Lost() {
    if (fd < 0) return;
    uint8_t buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) in.insert(in.end(), buf, buf + n);
    close(fd);
    fd = -1;
    ReadUntil(0xff, 0, nullptr);  // no frame has this type: parses all that is buffered
  }

  // Reads frames until one of type `want` arrives (records are collected on
  // the way) or the deadline passes. want == 0: return after the first frame
  // of any kind. Returns false on timeout or when the agent is gone.
  bool ReadUntil(uint8_t want, long long deadline_ms, std::vector<uint8_t> *payload) {
    for (;;) {
      // Parse what is buffered.
      while (in.size() >= 4) {
        uint32_t len = ctl::FrameLength(in.data());
        if (len > ctl::kMaxFrame || len == 0) {
          ADD_FAILURE() << "fake agent: bad control frame";
          Lost();
          return false;
        }
        if (in.size() - 4 < len) break;
        std::vector<uint8_t> frame(in.begin() + 4, in.begin() + 4 + len);
        in.erase(in.begin(), in.begin() + 4 + len);
        uint8_t type = frame[0];
        if (type == ctl::kRecord) {
          ctl::Reader rd(frame.data() + 1, frame.size() - 1);
          requests.push_back(ctl::ReadRequest(rd));
        }
        if (want == 0 || type == want) {
          if (payload) *payload = std::move(frame);
          return true;
        }
      }
      if (fd < 0) return false;
      long long left = deadline_ms - NowMs();
      if (left <= 0) return false;
      struct pollfd p = {fd, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      uint8_t buf[65536];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(fd);
        fd = -1;
        continue;  // parse what is left, then report
      }
      in.insert(in.end(), buf, buf + n);
    }
  }

  // Sends a command and waits for its ack. Returns the ack's status (or -1
  // when the agent is gone); strings receives the ack's strings.
  int Call(ctl::Writer &w, std::vector<std::string> *strings = nullptr) {
    if (!Send(w)) return -1;
    std::vector<uint8_t> payload;
    if (!ReadUntil(ctl::kAck, NowMs() + kControlTimeoutMs, &payload)) {
      if (fd >= 0) {
        ADD_FAILURE() << "fake agent " << app_id << ": no answer on the control socket";
        Lost();
      }
      return -1;
    }
    ctl::Reader rd(payload.data() + 1, payload.size() - 1);
    int status = rd.I32();
    int n = rd.I32();
    for (int i = 0; i < n && rd.ok(); ++i) {
      std::string s = rd.Str();
      if (strings) strings->push_back(s);
    }
    return status;
  }
};

std::string FakeAgent::ExecutablePath() { return VELMORA_FAKE_AGENT_PATH; }

FakeAgent::FakeAgent(const std::string &app_id) : impl_(new Impl) {
  impl_->app_id = app_id;
  WatchChildren();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    return;
  }

  // Everything the child needs is built before fork: only async-signal-safe
  // calls happen between fork and exec.
  std::string path = ExecutablePath();
  std::vector<std::string> env_store;
  for (char **e = environ; *e; ++e) {
    if (std::strncmp(*e, "VELMORA_APP_ID=", 15) == 0) continue;
    if (std::strncmp(*e, ctl::kFdEnv, std::strlen(ctl::kFdEnv)) == 0 && (*e)[std::strlen(ctl::kFdEnv)] == '=') continue;
    env_store.push_back(*e);
  }
  env_store.push_back("VELMORA_APP_ID=" + app_id);
  env_store.push_back(std::string(ctl::kFdEnv) + "=" + std::to_string(sv[1]));
  std::vector<char *> envp;
  for (std::string &s : env_store) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  char *argv[] = {&path[0], nullptr};

  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(sv[0]);
    close(sv[1]);
    return;
  }
  if (pid == 0) {
    fcntl(sv[1], F_SETFD, 0);  // keep the agent's end across exec
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  close(sv[1]);
  impl_->pid = pid;
  Reaped().erase(pid);  // an end recorded for an earlier process of this pid
  impl_->fd = sv[0];

  if (!impl_->ReadUntil(ctl::kReady, NowMs() + kControlTimeoutMs, nullptr)) {
    ADD_FAILURE() << "fake agent " << app_id << " did not start listening";
    impl_->Lost();
  }
}

FakeAgent::~FakeAgent() {
  if (impl_->pid <= 0) return;
  // Closing the control socket makes the agent leave its main loop and exit.
  impl_->Lost();
  using Child = Impl::Child;
  Child child = impl_->Reap(false);
  long long deadline = NowMs() + kControlTimeoutMs;
  while (child == Child::kRunning && NowMs() < deadline) {
    struct timespec ts = {0, 5 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    child = impl_->Reap(false);
  }
  if (child == Child::kRunning) {
    kill(impl_->pid, SIGKILL);
    impl_->Reap(true);
    ADD_FAILURE() << "fake agent " << impl_->app_id << " did not stop; killed";
    return;
  }
  if (child != Child::kEnded) return;
  int status = impl_->wait_status;
  if ((WIFEXITED(status) && WEXITSTATUS(status) != 0) ||
      (WIFSIGNALED(status) && !(WTERMSIG(status) == SIGKILL && impl_->kill_expected)))
    ADD_FAILURE() << "fake agent " << impl_->app_id << " " << DescribeEnd(status);
}

bool FakeAgent::Running(std::string *how) {
  if (impl_->pid <= 0) {
    if (how) *how = "never started";
    return false;
  }
  switch (impl_->Reap(false)) {
    case Impl::Child::kRunning:
      return true;
    case Impl::Child::kEnded:
      if (how) *how = DescribeEnd(impl_->wait_status);
      return false;
    case Impl::Child::kUnknown:
      break;
  }
  if (how) *how = "ended, how is not known";
  return false;
}

pid_t FakeAgent::pid() const { return impl_->pid; }
const std::string &FakeAgent::app_id() const { return impl_->app_id; }

void FakeAgent::SetReturn(const std::string &method, int ret) {
  ctl::Writer w(ctl::kSetReturn);
  w.Str(method).I32(ret);
  impl_->Call(w);
}

void FakeAgent::SetReplyBundle(const std::string &method, const Entries &reply) {
  ctl::Writer w(ctl::kSetReplyBundle);
  w.Str(method).Ents(reply);
  impl_->Call(w);
}

void FakeAgent::SetCbReturn(int ret) {
  ctl::Writer w(ctl::kSetCbReturn);
  w.I32(ret);
  impl_->Call(w);
}

void FakeAgent::SetUnsetCbReturn(int ret) {
  ctl::Writer w(ctl::kSetUnsetCbReturn);
  w.I32(ret);
  impl_->Call(w);
}

void FakeAgent::SetAction(const std::string &method, Action action) {
  if (action == Action::kKill) impl_->kill_expected = true;
  ctl::Writer w(ctl::kSetAction);
  w.Str(method).I32(static_cast<int32_t>(action));
  impl_->Call(w);
}

void FakeAgent::SetAccept(bool accept) {
  ctl::Writer w(ctl::kSetAccept);
  w.I32(accept ? 1 : 0);
  impl_->Call(w);
}

void FakeAgent::SetFlood(int count, const Entries &event, const std::string &counter_key) {
  ctl::Writer w(ctl::kSetFlood);
  w.I32(count).Ents(event).Str(counter_key);
  impl_->Call(w);
}

void FakeAgent::SendEvent(const Entries &event, const std::string &instance, const std::string &text) {
  ctl::Writer w(ctl::kSendEvent);
  w.Ents(event).Str(instance).Str(text);
  impl_->Call(w);
}

void FakeAgent::SendRawEvent(int msg_id, int delegate_id, int seq_id, bool once, const std::string &text,
                             const Entries &event, const std::string &instance) {
  ctl::Writer w(ctl::kSendRawEvent);
  w.I32(msg_id).I32(delegate_id).I32(seq_id).I32(once ? 1 : 0).Str(text).Ents(event).Str(instance);
  impl_->Call(w);
}

void FakeAgent::SendStrayMain(int msg_id, const std::string &instance) {
  ctl::Writer w(ctl::kSendStrayMain);
  w.I32(msg_id).Str(instance);
  impl_->Call(w);
}

void FakeAgent::Disconnect(const std::string &instance) {
  ctl::Writer w(ctl::kDisconnect);
  w.Str(instance);
  impl_->Call(w);
}

std::vector<Request> FakeAgent::Requests() {
  ctl::Writer w(ctl::kSync);
  impl_->Call(w);  // every record queued before the sync has arrived with its ack
  return impl_->requests;
}

bool FakeAgent::WaitForRequests(size_t n, int timeout_ms) {
  long long deadline = NowMs() + timeout_ms;
  while (impl_->requests.size() < n) {
    if (!impl_->ReadUntil(0, deadline, nullptr)) break;
  }
  return impl_->requests.size() >= n;
}

void FakeAgent::ClearRequests() {
  ctl::Writer w(ctl::kSync);
  impl_->Call(w);
  impl_->requests.clear();
}

int FakeAgent::ConnectionCount() { return static_cast<int>(Instances().size()); }

std::vector<std::string> FakeAgent::Instances() {
  ctl::Writer w(ctl::kListConnections);
  std::vector<std::string> out;
  impl_->Call(w, &out);
  return out;
}

bool FakeAgent::WaitForConnectionCount(int n, int timeout_ms) {
  long long deadline = NowMs() + timeout_ms;
  for (;;) {
    if (ConnectionCount() == n) return true;
    if (impl_->fd < 0 || NowMs() >= deadline) return false;
    struct timespec ts = {0, 2 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace vtest
