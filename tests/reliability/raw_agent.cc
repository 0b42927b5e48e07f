/*
 * Builds wire frames from tagged records and moves them over Unix sockets, for an agent run in a
 * forked child and for a hand-made client. The RawAgent constructor already listens; Start forks
 * the child, which accepts, takes the callback descriptor out of the hello and runs the script;
 * Wait collects the outcome. A child reports through a pipe: one byte is its status, and end of
 * file without a byte means it died. After the fork the two processes use the same members
 * differently: the parent gives up listen_fd_ and reads status_fd_, while the child accepts on the
 * first and writes to the second.
 */
#include "raw_agent.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "rpc_port_wire.h"
#include "test_env.h"

#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its header is not installed with every compiler).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace reltest {

namespace {

// Monotonic, so a change of the wall clock can neither stretch nor cut short a deadline.
long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until fd is readable; false on timeout or error.
bool WaitReadable(int fd, long long deadline) {
  for (;;) {
    // The time left is worked out anew on each pass, so a poll interrupted by a signal does not
    // restart the full timeout.
    long long left = deadline - NowMs();
    if (left <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

// A stream socket may deliver the n bytes in pieces, so this loops, with one deadline for all of
// them. End of stream before n bytes is a failure, and buf may then be partly filled.
bool ReadExactly(int fd, char *buf, size_t n, long long deadline) {
  size_t got = 0;
  while (got < n) {
    if (!WaitReadable(fd, deadline)) return false;
    ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

uint32_t LoadLe32(const char *p) {
  // Read as unsigned, since a plain char of 0x80 or more could sign-extend and spoil the higher
  // bytes. The bytes 2c 01 00 00 give 300.
  const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
  return static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 | static_cast<uint32_t>(u[2]) << 16 |
         static_cast<uint32_t>(u[3]) << 24;
}

// Lengths leave out any terminating NUL. One entry {"k", "v"} takes 15 bytes: 4 for the count, 1
// for the type, then 4 + 1 for the key and 4 + 1 for the value.
Bytes EncodeBundle(const Pairs &entries) {
  Bytes out = Le32(static_cast<uint32_t>(entries.size()));
  for (const auto &e : entries) {
    out.push_back(1);  // BUNDLE_TYPE_STR
    out += Le32(static_cast<uint32_t>(e.first.size())) + e.first;
    out += Le32(static_cast<uint32_t>(e.second.size())) + e.second;
  }
  return out;
}

}  // namespace

Bytes Le32(uint32_t v) {
  Bytes b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return b;
}

Bytes I32(int32_t v) { return std::string(1, '\x01') + Le32(static_cast<uint32_t>(v)); }
// The count constructor is needed for the zero byte: a "\x00" literal would convert to an empty
// string.
Bytes Bool(bool v) { return std::string(1, '\x02') + std::string(1, v ? '\x01' : '\x00'); }
Bytes Str(const std::string &s) { return StrClaiming(static_cast<uint32_t>(s.size()), s); }
// The claimed length is not compared with bytes, so a test can announce more or less than it
// sends.
Bytes StrClaiming(uint32_t claimed, const std::string &bytes) { return std::string(1, '\x03') + Le32(claimed) + bytes; }
Bytes BundleBytes(const Bytes &encoded) {
  return std::string(1, '\x04') + Le32(static_cast<uint32_t>(encoded.size())) + encoded;
}
Bytes Bundle(const Pairs &entries) { return BundleBytes(EncodeBundle(entries)); }
// Holds the tag and count only; a caller appends the elements itself, and the count may be
// negative or not match them.
Bytes ArrayCount(int32_t count) { return std::string(1, '\x05') + Le32(static_cast<uint32_t>(count)); }
Bytes Frame(const Bytes &payload) { return Le32(static_cast<uint32_t>(payload.size())) + payload; }

// Two 5-byte int records make a 10-byte payload, so the frame is 14 bytes long and starts with 0a
// 00 00 00.
Bytes Result(int32_t ret) { return Frame(I32(proto::kResult) + I32(ret)); }
Bytes GetResult(const Pairs &reply, int32_t ret) { return Frame(I32(proto::kResult) + Bundle(reply) + I32(ret)); }
Bytes Event(int32_t seq_id, const std::string &text, const Pairs &event) {
  return Frame(I32(proto::kCallback) + I32(proto::kDelegateResponseCb) + I32(seq_id) + Bool(false) + Str(text) +
               Bundle(event));
}

bool WriteAll(int fd, const Bytes &bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE would by default
    // kill the process. A short send is continued from off.
    ssize_t w = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

bool WriteUnlessPeerCloses(int fd, const Bytes &bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t w = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    // Has to come before the general failure test below, which would report the closed peer as an
    // error.
    if (w < 0 && (errno == EPIPE || errno == ECONNRESET)) return true;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

bool ReadFrame(int fd, Bytes *payload, int timeout_ms) {
  // Header and payload share this one deadline, so a slow header leaves less time for the payload.
  long long deadline = NowMs() + timeout_ms;
  char header[4];
  if (!ReadExactly(fd, header, 4, deadline)) return false;
  uint32_t n = LoadLe32(header);
  if (n > (1u << 20)) return false;  // the tests never send requests this big
  payload->assign(n, '\0');
  return n == 0 || ReadExactly(fd, &(*payload)[0], n, deadline);
}

std::vector<int32_t> LeadingInts(const Bytes &payload) {
  std::vector<int32_t> out;
  // An int record is 5 bytes, and the size test keeps the 4-byte load inside the payload. For an
  // Event payload this gives three ints, because the Bool tag that follows them ends the loop.
  for (size_t pos = 0; pos + 5 <= payload.size() && payload[pos] == '\x01'; pos += 5)
    out.push_back(static_cast<int32_t>(LoadLe32(&payload[pos + 1])));
  return out;
}

bool WaitForEof(int fd, int timeout_ms) {
  long long deadline = NowMs() + timeout_ms;
  for (;;) {
    if (!WaitReadable(fd, deadline)) return false;
    char buf[4096];
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    // A reset counts as closing too: a peer that closes with unread data can cause ECONNRESET
    // instead of a plain end of stream.
    if (r == 0 || (r < 0 && errno == ECONNRESET)) return true;
    if (r < 0) return false;
  }
}

bool AnswerOne(int fd, int32_t ret, std::vector<int32_t> *ints) {
  Bytes request;
  if (!ReadFrame(fd, &request)) return false;
  std::vector<int32_t> leading = LeadingInts(request);
  if (leading.empty()) return false;
  if (ints != nullptr) *ints = leading;
  // A request that starts with 5 is a get and needs the bundle record before ret; the others get
  // ret alone.
  return WriteAll(fd, leading[0] == 5 ? GetResult({}, ret) : Result(ret));
}

// ---- RawAgent ----

RawAgent::RawAgent(const std::string &app_id) : app_id_(app_id) {
  path_ = vtest::RuntimeDir() + "/" + app_id + ".VelmoraAIAppPort";
  // A socket file left by an earlier run would make bind fail with EADDRINUSE.
  unlink(path_.c_str());
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (listen_fd_ < 0 || path_.size() >= sizeof(addr.sun_path)) {
    ADD_FAILURE() << "cannot make a socket for " << path_;
    return;
  }
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  // Listening starts here and not in the child, so a client may connect before the child reaches
  // accept; the connection waits in the queue.
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || chmod(path_.c_str(), 0600) != 0 ||
      listen(listen_fd_, 4) != 0) {
    ADD_FAILURE() << "cannot listen on " << path_ << ": " << std::strerror(errno);
    close(listen_fd_);
    listen_fd_ = -1;
  }
}

RawAgent::~RawAgent() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  if (status_fd_ >= 0) close(status_fd_);
  unlink(path_.c_str());
}

bool RawAgent::Start(Script script) {
  // A successful Start gives up the parent's listening socket, so an agent object runs at most one
  // child, even after Wait.
  if (listen_fd_ < 0 || pid_ > 0) return false;
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    close(status_pipe[0]);
    close(status_pipe[1]);
    return false;
  }
  if (pid > 0) {
    pid_ = pid;
    status_fd_ = status_pipe[0];
    // While the parent kept this write end open, it would never see end of file from a child that
    // died silently.
    close(status_pipe[1]);
    close(listen_fd_);  // the child holds the listening socket now
    listen_fd_ = -1;
    return true;
  }
  // The child: plain system calls only, and _exit so that nothing of the
  // test process (its atexit handlers, the leak checker) runs here. Its
  // status also goes through the pipe: Ecore may reap the child before the
  // test does.
  close(status_pipe[0]);
  status_fd_ = status_pipe[1];
  // Ends a stuck child by SIGALRM even if the test process is gone and nobody kills it.
  alarm(60);
  Link link;
  link.main = accept(listen_fd_, nullptr, nullptr);
  // Statuses 90 to 93 tell which setup step failed, so a script should return other values.
  if (link.main < 0) Exit(90);
  char hello[velmora::rpc::wire::kMaxHelloSize];
  // The union gives the byte buffer the alignment that a cmsghdr needs.
  union {
    char buf[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } control;
  std::memset(&control, 0, sizeof(control));
  struct iovec iov = {hello, sizeof(hello)};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.buf;
  msg.msg_controllen = sizeof(control.buf);
  if (recvmsg(link.main, &msg, 0) <= 0) Exit(91);
  struct cmsghdr *cm = CMSG_FIRSTHDR(&msg);
  if (cm == nullptr || cm->cmsg_type != SCM_RIGHTS) Exit(92);
  std::memcpy(&link.callback, CMSG_DATA(cm), sizeof(int));
  if (!WriteAll(link.main, std::string(1, static_cast<char>(velmora::rpc::wire::kAccept)))) Exit(93);
  // Only the low 8 bits survive: a script returning -1 is seen as 255, and 256 as 0.
  Exit(script(link));
}

void RawAgent::Exit(int status) {
  unsigned char byte = static_cast<unsigned char>(status);
  while (write(status_fd_, &byte, 1) < 0 && errno == EINTR) {
  }
  _exit(status);
}

int RawAgent::Wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  int result = -1;
  bool done = vtest::RunLoopUntil(
      [&] {
        struct pollfd p = {status_fd_, POLLIN, 0};
        // Polls without waiting, because this runs inside the main loop and must not hold it up.
        if (poll(&p, 1, 0) <= 0) return false;
        unsigned char byte;
        if (read(status_fd_, &byte, 1) == 1) result = byte;
        return true;  // the status, or the end of a child that died without one
      },
      timeout_ms);
  // Without the kill, the blocking waitpid below would hang on a child that is still running.
  if (!done) kill(pid_, SIGKILL);
  // Reaped here unless Ecore's SIGCHLD handling already did.
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Keeps the destructor from signalling a process id that the system may have given to another
  // process.
  pid_ = -1;
  close(status_fd_);
  status_fd_ = -1;
  return result;
}

int RunInChild(const std::function<int()> &fn, int timeout_ms) {
  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(status_pipe[0]);
    alarm(60);
    unsigned char byte = static_cast<unsigned char>(fn());
    while (write(status_pipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
    // The exit status is always 0 here; fn's result travels only through the pipe.
    _exit(0);
  }
  close(status_pipe[1]);
  int result = -1;
  bool done = vtest::RunLoopUntil(
      [&] {
        struct pollfd p = {status_pipe[0], POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return false;
        unsigned char byte;
        if (read(status_pipe[0], &byte, 1) == 1) result = byte;
        return true;
      },
      timeout_ms);
  if (!done) kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  close(status_pipe[0]);
  return result;
}

int SendHello(const std::string &socket_path, const std::string &port, const std::string &sender, int *callback_end) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the array, so its zeroed last byte still ends the string.
  std::memcpy(addr.sun_path, socket_path.c_str(), std::min(socket_path.size() + 1, sizeof(addr.sun_path) - 1));
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    close(fd);
    return -err;
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    int err = errno;
    close(fd);
    return -err;
  }
  std::string hello = velmora::rpc::wire::EncodeHello(port, sender);
  ssize_t w = velmora::rpc::wire::SendHello(fd, hello, pair[1], MSG_NOSIGNAL);
  // Saved before the closes below, which may overwrite errno.
  int err = errno;
  // The descriptor in flight keeps its own reference. With this copy gone, the receiver holds the
  // only one, and its close shows as end of file on pair[0].
  close(pair[1]);
  if (callback_end != nullptr)
    *callback_end = pair[0];
  else
    close(pair[0]);
  // The caller owns *callback_end by now, also when this fails. A short send sets no errno, so it
  // is reported as EIO.
  if (w != static_cast<ssize_t>(hello.size())) {
    close(fd);
    return -(w < 0 ? err : EIO);
  }
  return fd;
}

int HelloAnswer(int fd, bool pump, int timeout_ms) {
  int answer = -1;
  auto ready = [&] {
    struct pollfd p = {fd, POLLIN, 0};
    // With pump the check returns at once and the loop keeps turning, which a stub in this same
    // process needs in order to answer. Otherwise this single poll does all the waiting.
    if (poll(&p, 1, pump ? 0 : timeout_ms) <= 0) return false;
    unsigned char byte;
    ssize_t r = recv(fd, &byte, 1, 0);
    // 0x100 lies outside the range of a byte, so it cannot be mistaken for an answer; a failed
    // recv gives it too.
    answer = r == 1 ? byte : 0x100;
    return true;
  };
  if (pump)
    vtest::RunLoopUntil(ready, timeout_ms);
  else
    ready();
  return answer;
}

int OpenFdCount(pid_t pid) {
  std::string dir = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  // With descriptors 0, 1 and 2 open, the listing shows 4 entries and the result is 3. Another
  // process's folder does not contain our listing descriptor.
  return pid == 0 ? n - 1 : n;  // not the descriptor of the listing itself
}

size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 mi = mallinfo2();
  // Large blocks that malloc maps separately are counted in hblkhd and not in uordblks, so both
  // are needed.
  return mi.uordblks + mi.hblkhd;
#endif
}

}  // namespace reltest
