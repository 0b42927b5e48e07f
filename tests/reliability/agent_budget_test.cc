// An agent's budget against hostile clients: frames begun and never
// finished, replies never read, and more connections than descriptors. The
// agent here is a stub of this process; the clients are plain sockets that
// speak the hello themselves. Whatever the hostile clients do, an ordinary
// client is still served, what the agent holds stays within its budget, and
// the memory goes back once they are gone.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <app_common.h>
#include <rpc_port.h>

#include "raw_agent.h"
#include "test_env.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace reltest {
namespace {

using vtest::ScopedEnv;

// What docs/reliability.md gives as the agent's budget of bytes held for
// its connections.
constexpr size_t kQueueBudget = 128u * 1024u * 1024u;
constexpr size_t kMiB = 1024u * 1024u;
// Generous: only there so that a lost event fails instead of hanging.
constexpr int kHangMs = 30000;

std::string SelfId() {
  char *id = nullptr;
  app_get_id(&id);
  std::string out = id != nullptr ? id : "";
  free(id);
  return out;
}

// The agent: a listening stub that counts requests and, when asked to,
// answers each with reply_count events of reply_size bytes.
struct Agent {
  Agent() {
    rpc_port_stub_create(&h, proto::kPortName);
    rpc_port_stub_add_received_event_cb(h, OnReceived, this);
    EXPECT_EQ(rpc_port_stub_listen(h), RPC_PORT_ERROR_NONE);
  }
  ~Agent() { rpc_port_stub_destroy(h); }

  static int OnReceived(const char *, const char *instance, rpc_port_h port, void *data) {
    auto *self = static_cast<Agent *>(data);
    rpc_port_parcel_h request = nullptr;
    if (rpc_port_parcel_create_from_port(&request, port) == RPC_PORT_ERROR_NONE) rpc_port_parcel_destroy(request);
    ++self->received;
    rpc_port_h callback = nullptr;
    if (self->reply_count == 0 ||
        rpc_port_stub_get_port(self->h, RPC_PORT_PORT_CALLBACK, instance, &callback) != RPC_PORT_ERROR_NONE)
      return 0;
    const std::string text(self->reply_size, 'r');
    for (int i = 0; i < self->reply_count; ++i) {
      rpc_port_parcel_h event = nullptr;
      rpc_port_parcel_create(&event);
      rpc_port_parcel_write_string(event, text.c_str());
      const int ret = rpc_port_parcel_send(event, callback);
      rpc_port_parcel_destroy(event);
      if (ret != RPC_PORT_ERROR_NONE) break;  // ended over the budget
    }
    return 0;
  }

  rpc_port_stub_h h = nullptr;
  int received = 0;
  int reply_count = 0;
  size_t reply_size = 0;
};

std::string AgentSocket() { return vtest::RuntimeDir() + "/" + SelfId() + "." + proto::kPortName; }

// A client made of plain sockets, accepted by the agent.
struct Client {
  Client() {
    main = SendHello(AgentSocket(), proto::kPortName, "org.test.client", &callback);
    accepted = main >= 0 && HelloAnswer(main, true) == 1;
  }
  ~Client() {
    if (main >= 0) close(main);
    if (callback >= 0) close(callback);
  }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // Sends bytes without blocking, running the loop while the socket is
  // full; false when the agent ended the connection first.
  bool Send(const Bytes &bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(main, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!vtest::RunLoopUntil([&] { return Writable(); }, kHangMs)) return false;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return false;
      }
    }
    return true;
  }
  bool Writable() const {
    struct pollfd p = {main, POLLOUT, 0};
    return poll(&p, 1, 0) == 1;
  }
  // The agent closed the connection (what it sent first is read and dropped).
  bool Ended() const {
    char buffer[4096];
    for (;;) {
      ssize_t n = recv(main, buffer, sizeof(buffer), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
      if (n < 0) return false;
    }
  }

  int main = -1;
  int callback = -1;
  bool accepted = false;
};

// The start of a frame claiming payload bytes, and sent bytes of it.
Bytes FrameStart(uint32_t payload, size_t sent) { return Le32(payload) + Bytes(sent, 'x'); }

size_t ResidentBytes() {
  FILE *f = fopen("/proc/self/statm", "r");
  unsigned long pages = 0, resident = 0;
  if (f != nullptr) {
    if (fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// An ordinary client, after the hostile ones: connected, and its request
// reaches the agent.
void ExpectServed(Agent *agent) {
  Client ordinary;
  ASSERT_TRUE(ordinary.accepted);
  const int before = agent->received;
  ASSERT_TRUE(ordinary.Send(Frame(I32(5))));
  EXPECT_TRUE(vtest::RunLoopUntil([&] { return agent->received > before; }, kHangMs));
}

// Twenty clients each send half of a 16 MiB frame (160 MiB in all): the
// agent ends those that take it over its budget, holds no more than the
// budget, serves an ordinary client meanwhile, and gives the memory back.
TEST(AgentBudget, HalfSentFramesStayWithinTheBudget) {
  Agent agent;
  vtest::RunLoopFor(10);
  const size_t heap_before = HeapInUse();
  const size_t rss_before = ResidentBytes();
  vtest::LogCapture log;
  std::vector<std::unique_ptr<Client>> hostile;
  size_t peak = 0;
  int refused = 0;
  for (int i = 0; i < 20; ++i) {
    hostile.push_back(std::make_unique<Client>());
    ASSERT_TRUE(hostile.back()->accepted);
    if (!hostile.back()->Send(FrameStart(16 * kMiB, 8 * kMiB))) ++refused;
    vtest::RunLoopFor(1);
    peak = std::max(peak, HeapInUse());
  }
  ExpectServed(&agent);
  // The budget counts what the connections hold; the rest is the read
  // buffers of a turn and the allocator's own.
  EXPECT_LE(peak - heap_before, kQueueBudget + 32 * kMiB) << "peak heap " << peak << ", before " << heap_before;
  EXPECT_TRUE(vtest::RunLoopUntil(
      [&] {
        int ended = 0;
        for (auto &c : hostile) ended += c->Ended();
        return ended >= 4;
      },
      kHangMs))
      << "none ended over the budget";
  EXPECT_TRUE(log.Contains("RPC_PORT", "over its budget"));
  const size_t rss_peak = ResidentBytes();
  hostile.clear();
  vtest::RunLoopFor(50);
  const size_t heap_after = HeapInUse();
  const size_t rss_after = ResidentBytes();
  std::printf(
      "half-sent frames: heap %zu -> peak %zu -> %zu bytes; resident %zu -> %zu -> %zu bytes; %d refused "
      "while sending\n",
      heap_before, peak, heap_after, rss_before, rss_peak, rss_after, refused);
  EXPECT_LE(heap_after, heap_before + 2 * kMiB);
#if !defined(__SANITIZE_ADDRESS__)
  // Given back to the system, not only to the allocator.
  EXPECT_LE(rss_after, rss_before + 24 * kMiB);
#endif
}

// A frame begun and not finished in time ends its connection, whatever the
// budget; an ordinary client is served meanwhile.
TEST(AgentBudget, AFrameNotFinishedInTimeEndsItsConnection) {
  ScopedEnv timeout("VELMORA_RPC_FRAME_TIMEOUT_MS", "200");
  Agent agent;
  vtest::LogCapture log;
  std::vector<std::unique_ptr<Client>> slow;
  for (size_t sent : {size_t{0}, size_t{1000}, kMiB}) {
    slow.push_back(std::make_unique<Client>());
    ASSERT_TRUE(slow.back()->accepted);
    // Only the header of the first arrives; the others stop part-way. (The
    // agent may end one before it has sent all of it.)
    slow.back()->Send(sent == 0 ? Le32(4096) : FrameStart(8 * kMiB, sent));
  }
  ExpectServed(&agent);
  EXPECT_TRUE(vtest::RunLoopUntil(
      [&] {
        for (auto &c : slow)
          if (!c->Ended()) return false;
        return true;
      },
      kHangMs));
  EXPECT_TRUE(log.Contains("RPC_PORT", "was not complete after"));
}

// Twenty clients ask for replies they never read (16 MiB each, 320 MiB in
// all): the agent ends the ones holding the most once the whole is over its
// budget, holds no more than the budget, and gives the memory back.
TEST(AgentBudget, UnreadRepliesStayWithinTheBudget) {
  Agent agent;
  agent.reply_count = 256;
  agent.reply_size = 64 * 1024;
  vtest::RunLoopFor(10);
  const size_t heap_before = HeapInUse();
  const size_t rss_before = ResidentBytes();
  vtest::LogCapture log;
  std::vector<std::unique_ptr<Client>> hostile;
  size_t peak = 0;
  for (int i = 0; i < 20; ++i) {
    hostile.push_back(std::make_unique<Client>());
    ASSERT_TRUE(hostile.back()->accepted);
    const int before = agent.received;
    ASSERT_TRUE(hostile.back()->Send(Frame(I32(i))));
    ASSERT_TRUE(vtest::RunLoopUntil([&] { return agent.received > before; }, kHangMs));
    peak = std::max(peak, HeapInUse());
  }
  EXPECT_LE(peak - heap_before, kQueueBudget + 32 * kMiB) << "peak heap " << peak << ", before " << heap_before;
  EXPECT_TRUE(log.Contains("RPC_PORT", "over its budget"));
  agent.reply_count = 0;
  ExpectServed(&agent);
  const size_t rss_peak = ResidentBytes();
  hostile.clear();
  vtest::RunLoopFor(50);
  const size_t heap_after = HeapInUse();
  const size_t rss_after = ResidentBytes();
  std::printf("unread replies: heap %zu -> peak %zu -> %zu bytes; resident %zu -> %zu -> %zu bytes\n", heap_before,
              peak, heap_after, rss_before, rss_peak, rss_after);
  EXPECT_LE(heap_after, heap_before + 2 * kMiB);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LE(rss_after, rss_before + 24 * kMiB);
#endif
}

double CpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double WallSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Out of descriptors (the agent's limit a few above what it has open), 52
// clients waiting to be accepted neither make the agent spin nor fill its
// log, and once they are gone it accepts again.
TEST(AgentBudget, OutOfDescriptorsTheAgentWaitsQuietly) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::string socket_path = AgentSocket();
  // With one of the two counts to spare the limit is met in accept, every
  // accepted connection whole; with the other, in taking a hello's second
  // channel, which ends that connection.
  for (int spare : {6, 7}) {
    SCOPED_TRACE(std::to_string(spare) + " descriptors to spare");
    // A new agent, whose log has written nothing yet. Served once before
    // the limit: the sanitizers' runtime opens files the first time it
    // checks a type, which it could not do out of descriptors.
    Agent agent;
    ExpectServed(&agent);
    vtest::LogCapture log;
    struct rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(OpenFdCount() + spare);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The clients: as many connections as they like, held for a while.
      setrlimit(RLIMIT_NOFILE, &saved);
      alarm(60);
      // One at a time, each waiting a while for its answer, and both channels
      // of each kept open: the accepted ones stay, and the agent meets its
      // limit in accept itself with nothing of its own to close.
      std::vector<int> callbacks(52, -1);
      for (int &callback : callbacks) {
        int fd = SendHello(socket_path, proto::kPortName, "org.test.storm", &callback);
        if (fd >= 0) HelloAnswer(fd, false, 50);
      }
      sleep(3);
      _exit(0);
    }
    const double cpu_start = CpuSeconds();
    const double wall_start = WallSeconds();
    vtest::RunLoopFor(2500);
    const double cpu = CpuSeconds() - cpu_start;
    const double wall = WallSeconds() - wall_start;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    setrlimit(RLIMIT_NOFILE, &saved);

    size_t log_bytes = 0;
    size_t accept_lines = 0;
    for (const auto &line : log.lines()) {
      log_bytes += line.msg.size();
      if (line.msg.find("accept on") != std::string::npos) ++accept_lines;
    }
    std::printf("descriptor storm: %zu log lines, %zu bytes (%zu accept failures logged); %.3f s CPU in %.3f s\n",
                log.lines().size(), log_bytes, accept_lines, cpu, wall);
    EXPECT_GE(accept_lines, 1u) << "the limit was never reached";
    EXPECT_LE(log_bytes, 64u * 1024u);
    // Spinning takes the whole of the wall time; waiting takes next to none.
    EXPECT_LT(cpu, wall / 2);
    // The clients are gone: the agent accepts again.
    ExpectServed(&agent);
  }
}

}  // namespace
}  // namespace reltest
