/*
 * Gives fuzz targets the far end of a socket connection, with process setup and main loop pumping.
 * Init prepares private folders, environment and Ecore, and comes before anything that needs a
 * socket path. RawAgent then listens and accepts a client's hello, while ConnectToStub sends a
 * hello itself; both fill a Link with a main and a callback descriptor. Stream turns fuzz input
 * into bytes that SendAll can write to those descriptors and Drain can empty them again. FrameOf
 * goes the other way, sending a parcel through a private connection to learn its wire bytes.
 */
#include "fuzz_peer.h"

#include <Ecore.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "fuzz_check.h"
#include "parcel_internal.h"
#include "rpc_port_wire.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace fuzzpeer {
namespace {

constexpr char kClientAppId[] = "org.velmora.fuzz.client";
constexpr char kEncoderAppId[] = "org.velmora.fuzz.encoder";
constexpr int kSocketBuffer = 8 * 1024 * 1024;

std::string g_runtime_dir;
std::string g_packages_dir;

// mkdtemp writes the chosen name over the X characters in place, so it works on a copy, and the
// copy then holds the real folder name.
std::string MakeDir(const char *pattern) {
  std::string path = pattern;
  if (mkdtemp(&path[0]) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  return path;
}

// Runs from atexit; the error_code overloads keep a failed removal from throwing there.
void RemoveDirs() {
  std::error_code ec;
  std::filesystem::remove_all(g_runtime_dir, ec);
  std::filesystem::remove_all(g_packages_dir, ec);
}

// Needs Init to have run, since that fills g_runtime_dir.
std::string SocketPath(const std::string &app_id) { return g_runtime_dir + "/" + app_id + "." + proto::kPortName; }

sockaddr_un Address(const std::string &path) {
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // Strictly less, because the copy below includes the terminating NUL: with a 108-byte sun_path
  // the longest path is 107 characters.
  FUZZ_CHECK(path.size() < sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Blocking reads on the peer's own sockets never wait for long.
void BoundBlocking(int fd) {
  struct timeval tv = {5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// A stream socket may return fewer bytes than asked, hence the loop. End of stream, an error or an
// expired receive timeout aborts the process; a size of 0 returns at once without touching the
// socket.
void RecvExactly(int fd, void *buf, size_t size) {
  uint8_t *p = static_cast<uint8_t *>(buf);
  while (size > 0) {
    ssize_t r = recv(fd, p, size, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      std::fprintf(stderr, "fuzz peer: read failed: %s\n", r == 0 ? "end of stream" : std::strerror(errno));
      std::abort();
    }
    p += r;
    size -= static_cast<size_t>(r);
  }
}

Eina_Bool OnGuard(void *data) {
  *static_cast<bool *>(data) = true;
  // Cancelling makes Ecore delete the timer, so PumpUntil must not delete it a second time.
  return ECORE_CALLBACK_CANCEL;
}

}  // namespace

// Only the first call has an effect; later ones, such as one per fuzz input, return at once and
// their app_id is ignored.
void Init(const char *app_id) {
  static bool done = false;
  if (done) return;
  done = true;
  setenv("ECORE_NO_SYSTEM_MODULES", "1", 1);
  setenv("VELMORA_LOG_LEVEL", "S", 0);
  // Short paths: socket names below the runtime folder must fit sun_path.
  g_runtime_dir = MakeDir("/tmp/vf-XXXXXX");
  g_packages_dir = MakeDir("/tmp/vfp-XXXXXX");
  std::atexit(RemoveDirs);
  setenv("VELMORA_RUNTIME_DIR", g_runtime_dir.c_str(), 1);
  setenv("VELMORA_PACKAGES_DIR", g_packages_dir.c_str(), 1);
  setenv("VELMORA_APP_ID", app_id, 1);
  ecore_init();
}

// Tests done before the timeout flag, so a condition met in the same iteration in which the guard
// fires still counts as success. The guard timer also wakes the blocking loop, which could
// otherwise sleep forever when no event comes.
void PumpUntil(const std::function<bool()> &done, const char *what, double seconds) {
  bool timed_out = false;
  Ecore_Timer *guard = ecore_timer_add(seconds, OnGuard, &timed_out);
  while (!done()) {
    if (timed_out) {
      std::fprintf(stderr, "fuzz peer: no %s within %.0f s: a hang\n", what, seconds);
      std::abort();
    }
    ecore_main_loop_iterate_may_block(1);
  }
  if (!timed_out) ecore_timer_del(guard);
}

// Several passes let work queued by one iteration run in a later one; the fixed number keeps a
// source that always has work from holding the caller here.
void PumpIdle() {
  for (int i = 0; i < 4; ++i) ecore_main_loop_iterate();
}

void AppendFrame(Bytes *out, const uint8_t *payload, size_t size) {
  const uint32_t n = static_cast<uint32_t>(size);
  // The length goes out lowest byte first: a payload of 300 bytes starts with 0x2c, 0x01, then
  // zeros.
  for (size_t i = 0; i < velmora::rpc::kFrameHeaderSize; ++i) out->push_back(static_cast<uint8_t>(n >> (8 * i)));
  out->insert(out->end(), payload, payload + size);
}

// Without the raw flag, each chunk is a two-byte little-endian length and its data. For 00 05 00
// 41 42 the length 5 is cut to the 2 bytes left, giving one frame with payload 41 42. A lone
// trailing byte is dropped, and a length of 0 gives an empty frame. Raw input is passed on as it
// is and leaves chunks unfilled.
Bytes Stream(const uint8_t *data, size_t size, std::vector<Bytes> *chunks) {
  Bytes out;
  if (size == 0) return out;
  if (data[0] & kFlagRaw) return Bytes(data + 1, data + size);
  size_t pos = 1;
  while (pos + 2 <= size) {
    size_t n = static_cast<size_t>(data[pos]) | static_cast<size_t>(data[pos + 1]) << 8;
    pos += 2;
    if (n > size - pos) n = size - pos;
    AppendFrame(&out, data + pos, n);
    if (chunks != nullptr) chunks->emplace_back(data + pos, data + pos + n);
    pos += n;
  }
  return out;
}

void Link::Close() {
  if (main >= 0) close(main);
  if (callback >= 0) close(callback);
  // Resetting to -1 makes a second Close harmless and lets the Link be filled again.
  main = callback = -1;
}

void SendAll(int fd, const Bytes &bytes) {
  // The sends below do not wait for a reader, so the kernel must hold everything at once. The
  // forced size ignores the system limit but needs privileges; the plain option is the fallback.
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSocketBuffer, sizeof(kSocketBuffer)) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof(kSocketBuffer));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = send(fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    // The other end has already closed the connection: the rest cannot
    // matter to it.
    if (w < 0 && (errno == EPIPE || errno == ECONNRESET)) return;
    std::fprintf(stderr, "fuzz peer: a socket took %zu of %zu bytes: %s\n", done, bytes.size(),
                 w < 0 ? std::strerror(errno) : "no progress");
    std::abort();
  }
}

// True means the connection is still open and empty for now; end of stream, another error or a
// negative descriptor gives false.
bool Drain(int fd) {
  if (fd < 0) return false;
  uint8_t buf[16384];
  for (;;) {
    ssize_t r = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (r > 0) continue;
    if (r < 0 && errno == EINTR) continue;
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

RawAgent::RawAgent(const std::string &app_id) : app_id_(app_id) {
  const std::string path = SocketPath(app_id);
  sockaddr_un addr = Address(path);
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd_ >= 0);
  // A socket file left at this path would make bind fail.
  unlink(path.c_str());
  FUZZ_CHECK(bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0);
  FUZZ_CHECK(listen(fd_, 16) == 0);
}

RawAgent::~RawAgent() {
  if (fd_ >= 0) close(fd_);
  unlink(SocketPath(app_id_).c_str());
}

void RawAgent::Accept(Link *link) {
  int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  BoundBlocking(fd);
  // The hello: fixed part, then the two names; the callback channel rides
  // on its first bytes.
  uint8_t hello[velmora::rpc::wire::kMaxHelloSize];
  size_t have = 0;
  int callback = -1;
  size_t want = velmora::rpc::wire::kHelloFixedSize;
  while (have < want) {
    int fds[velmora::rpc::wire::kMaxPassedFds];
    size_t fd_count;
    bool truncated;
    // Asking for no more than want - have leaves whatever follows the hello in the socket for
    // later reads.
    ssize_t r = velmora::rpc::wire::RecvWithFds(fd, hello + have, want - have, 0, fds, &fd_count, &truncated);
    FUZZ_CHECK(r > 0 && !truncated);
    for (size_t i = 0; i < fd_count; ++i) {
      FUZZ_CHECK(callback < 0);
      callback = fds[i];
    }
    have += static_cast<size_t>(r);
    // Holds once, when the fixed part is complete; name lengths of 4 and 10 then raise want by 14.
    if (have == velmora::rpc::wire::kHelloFixedSize && want == have) {
      FUZZ_CHECK(std::memcmp(hello, velmora::rpc::wire::kHelloMagic, 4) == 0);
      want += velmora::rpc::wire::ReadU16(hello + 6) + velmora::rpc::wire::ReadU16(hello + 8);
    }
  }
  FUZZ_CHECK(callback >= 0);
  const uint8_t answer = velmora::rpc::wire::kAccept;
  FUZZ_CHECK(send(fd, &answer, 1, MSG_NOSIGNAL) == 1);
  BoundBlocking(callback);
  // The old pair is closed only after the new handshake has succeeded.
  link->Close();
  link->main = fd;
  link->callback = callback;
}

void ConnectToStub(const std::string &app_id, Link *link) {
  sockaddr_un addr = Address(SocketPath(app_id));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0);
  BoundBlocking(fd);
  int pair[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  std::string hello = velmora::rpc::wire::EncodeHello(proto::kPortName, kClientAppId);
  FUZZ_CHECK(velmora::rpc::wire::SendHello(fd, hello, pair[1], MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size()));
  // The message carries its own reference to this end. Keeping ours open would hide the stub's
  // close from reads on pair[0].
  close(pair[1]);
  link->Close();
  link->main = fd;
  link->callback = pair[0];
  BoundBlocking(pair[0]);

  // The stub answers from its main loop; watch the socket meanwhile.
  Ecore_Fd_Handler *watch = ecore_main_fd_handler_add(
      fd, ECORE_FD_READ, [](void *, Ecore_Fd_Handler *) { return ECORE_CALLBACK_RENEW; }, nullptr, nullptr, nullptr);
  // Starting from reject makes a connection closed without an answer fail the check below, as recv
  // then returns 0 and leaves the byte alone.
  uint8_t answer = velmora::rpc::wire::kReject;
  bool answered = false;
  PumpUntil(
      [&] {
        ssize_t r = recv(fd, &answer, 1, MSG_DONTWAIT);
        if (r == 1 || r == 0) answered = true;
        return answered;
      },
      "answer to the hello");
  ecore_main_fd_handler_del(watch);
  FUZZ_CHECK(answer == velmora::rpc::wire::kAccept);
}

namespace {

// The agent member is initialised before the constructor body runs, so it is already listening
// when the proxy connects. Accept must come before the pumping, as it sends the answer to the
// proxy's hello.
struct Encoder {
  RawAgent agent{kEncoderAppId};
  rpc_port_proxy_h proxy = nullptr;
  rpc_port_h port = nullptr;
  Link link;

  Encoder() {
    FUZZ_CHECK(rpc_port_proxy_create(&proxy) == RPC_PORT_ERROR_NONE);
    rpc_port_proxy_add_connected_event_cb(
        proxy, [](const char *, const char *, rpc_port_h p, void *self) { static_cast<Encoder *>(self)->port = p; },
        this);
    FUZZ_CHECK(rpc_port_proxy_connect(proxy, kEncoderAppId, proto::kPortName) == RPC_PORT_ERROR_NONE);
    agent.Accept(&link);
    PumpUntil([this] { return port != nullptr; }, "encoder connection");
  }
};

}  // namespace

Bytes FrameOf(rpc_port_parcel_h parcel) {
  static Encoder *encoder = new Encoder;  // for the life of the process
  FUZZ_CHECK(rpc_port_parcel_send(parcel, encoder->port) == RPC_PORT_ERROR_NONE);
  uint8_t header[velmora::rpc::kFrameHeaderSize];
  RecvExactly(encoder->link.main, header, sizeof(header));
  Bytes frame(header, header + sizeof(header));
  // Header bytes 2c 01 00 00 give 44 + 256 = 300 payload bytes to read after the header.
  const size_t payload = static_cast<size_t>(header[0]) | static_cast<size_t>(header[1]) << 8 |
                         static_cast<size_t>(header[2]) << 16 | static_cast<size_t>(header[3]) << 24;
  frame.resize(sizeof(header) + payload);
  RecvExactly(encoder->link.main, frame.data() + sizeof(header), frame.size() - sizeof(header));
  return frame;
}

}  // namespace fuzzpeer
