// The rpc-port transport between processes (and, where the test needs to
// play one side by hand, within this process).
#include <Ecore.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <app_common.h>
#include <rpc_port.h>

#include "parcel_internal.h"
#include "rpc_port_wire.h"
#include "test_env.h"
#include "transport_agent_protocol.h"

namespace {

// The agent processes get this name as their argument, the in-process stubs are created with it,
// and Client::Connect and SocketPath default to it, so both ends meet on the same socket unless a
// test names another port.
const char kPort[] = "TestPort";

// app_get_id hands over an allocated string, freed here once copied. In-process tests connect to
// this id because a stub of this process listens under it. The result is empty if no id was set.
std::string SelfId() {
  char *id = nullptr;
  app_get_id(&id);
  std::string s = id ? id : "";
  std::free(id);
  return s;
}

// Must give the same path as the library, since tests change the mode of this file, link to it or
// bind their own socket there. For example, appid "org.test.raw-agent" gives "<runtime
// dir>/org.test.raw-agent.TestPort".
std::string SocketPath(const std::string &appid, const std::string &port = kPort) {
  return vtest::RuntimeDir() + "/" + appid + "." + port;
}

// Monotonic, so a change of the wall clock during a test cannot distort a measured wait. 2 s and
// 500000000 ns give 2500.
long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// An agent process started by the test (not detached), listening as appid.
class AgentProcess {
 public:
  // Forks and executes the agent, then waits up to 10 seconds for it to write to the ready pipe.
  // Failures leave ready_ false instead of failing the test here, so each test asserts ready()
  // before it connects.
  explicit AgentProcess(const std::string &appid) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    // Both strings are built before the fork and changed by putenv in the child alone: putenv
    // keeps the pointer, and the child's copy lives until the exec. The test's own environment
    // stays as it was.
    std::string id_env = "VELMORA_APP_ID=" + appid;
    std::string fd_env = "VTEST_READY_FD=" + std::to_string(ready[1]);
    pid_ = fork();
    if (pid_ == 0) {
      // The pipe was made close-on-exec; the flag is cleared in the child for the write end alone,
      // so the agent keeps the end it reports on and loses the read end.
      fcntl(ready[1], F_SETFD, 0);
      putenv(&id_env[0]);
      putenv(&fd_env[0]);
      execl(TRANSPORT_TEST_AGENT_PATH, TRANSPORT_TEST_AGENT_PATH, kPort, static_cast<char *>(nullptr));
      // Reached when the exec failed. _exit skips the exit handlers and buffered output copied
      // from the test program, and it closes the write end, which wakes the parent.
      _exit(127);
    }
    // With the parent's copy of the write end closed, an agent that dies early gives end of file:
    // poll returns at once, read returns 0 and ready_ stays false. Left open, the same death would
    // cost the whole 10 seconds.
    close(ready[1]);
    struct pollfd pfd = {ready[0], POLLIN, 0};
    char buf[8] = {};
    if (poll(&pfd, 1, 10000) == 1 && read(ready[0], buf, sizeof(buf)) > 0) ready_ = true;
    close(ready[0]);
  }
  ~AgentProcess() {
    // pid_ is -1 when nothing was started or the agent is already reaped. kill with -1 would
    // signal every process this user may signal, so the check must stay.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Reap();
    }
  }
  bool ready() const { return ready_; }
  // Returns once the process has been waited for, so the kernel has closed the agent's sockets by
  // then and the next send or read meets a peer that is really gone. Call it on a started agent,
  // once.
  void KillAndReap() {
    kill(pid_, SIGKILL);
    Reap();
  }

 private:
  void Reap() {
    // A signal can interrupt the wait, which is then repeated; any other result ends the loop.
    // Resetting pid_ afterwards keeps the destructor from killing a process number that may since
    // belong to another process.
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A proxy recording its events.
struct Client {
  // The callbacks are registered with this as their data, so a Client must stay at its address for
  // as long as its proxy exists.
  Client() {
    rpc_port_proxy_create(&proxy);
    rpc_port_proxy_add_connected_event_cb(proxy, OnConnected, this);
    rpc_port_proxy_add_disconnected_event_cb(proxy, OnDisconnected, this);
    rpc_port_proxy_add_rejected_event_cb(proxy, OnRejected, this);
    rpc_port_proxy_add_received_event_cb(proxy, OnReceived, this);
  }
  ~Client() {
    // A handler may have destroyed the proxy already; such handlers set the member to null so that
    // it is not destroyed twice.
    if (proxy) rpc_port_proxy_destroy(proxy);
  }
  // Starts the connection, then runs the loop until the connected or the rejected event arrives.
  // The check on connected before the loop runs proves that the event is not raised from inside
  // the connect call. That check also means one successful Connect per Client. False stands for an
  // error, a rejection or a timeout.
  bool Connect(const std::string &appid, const std::string &port = kPort) {
    int ret = rpc_port_proxy_connect(proxy, appid.c_str(), port.c_str());
    EXPECT_EQ(ret, RPC_PORT_ERROR_NONE);
    EXPECT_EQ(connected, 0) << "connected from inside connect";
    return ret == RPC_PORT_ERROR_NONE && vtest::RunLoopUntil([this] { return connected + rejected > 0; }, 10000) &&
           connected == 1;
  }

  static void OnConnected(const char *endpoint, const char *port_name, rpc_port_h port, void *data) {
    auto *c = static_cast<Client *>(data);
    EXPECT_EQ(c->rejected, 0);
    c->endpoint = endpoint;
    c->port_name = port_name;
    c->main = port;
    // The event passes the main port alone; the callback port has to be asked for. Both are stored
    // before the hook runs, so on_connected may use them.
    rpc_port_proxy_get_port(c->proxy, RPC_PORT_PORT_CALLBACK, &c->callback);
    ++c->connected;
    // The hook comes last in each handler because it may destroy the proxy, and nothing after it
    // touches the proxy or its ports.
    if (c->on_connected) c->on_connected(c);
  }
  static void OnDisconnected(const char *, const char *, void *data) {
    auto *c = static_cast<Client *>(data);
    ++c->disconnected;
    if (c->on_disconnected) c->on_disconnected(c);
  }
  static void OnRejected(const char *, const char *, void *data) {
    auto *c = static_cast<Client *>(data);
    EXPECT_EQ(c->connected, 0) << "rejected after connected";
    ++c->rejected;
  }
  // Takes one parcel from the callback port per event. kEvents parcels hold just an int32, so the
  // string read fails and no size is recorded; kFlood parcels go on with a string, whose first
  // letter must match the number.
  static void OnReceived(const char *, const char *, void *data) {
    auto *c = static_cast<Client *>(data);
    rpc_port_parcel_h p = nullptr;
    EXPECT_EQ(rpc_port_parcel_create_from_port(&p, c->callback), RPC_PORT_ERROR_NONE);
    int v = -1;
    rpc_port_parcel_read_int32(p, &v);
    char *s = nullptr;
    if (rpc_port_parcel_read_string(p, &s) == RPC_PORT_ERROR_NONE) {
      c->event_sizes.push_back(std::strlen(s));
      // Event v should start with the letter 'a' + v % 26: event 0 with 'a', event 27 with 'b'.
      // This ties each text to its number, so texts swapped between events are noticed even when
      // their sizes agree.
      c->event_text_ok.push_back(std::strlen(s) == 0 || s[0] == static_cast<char>('a' + v % 26));
      std::free(s);
    }
    rpc_port_parcel_destroy(p);
    // Recorded before the hook, so on the first event the hook sees a size of 1. A parcel without
    // a readable int32 would be recorded as -1.
    c->events.push_back(v);
    if (c->on_received) c->on_received(c);
  }

  rpc_port_proxy_h proxy = nullptr;
  // Both ports come from the proxy and are not destroyed by Client. Tests go on using main after a
  // disconnect and expect an I/O error from it.
  rpc_port_h main = nullptr;
  rpc_port_h callback = nullptr;
  std::string endpoint, port_name;
  int connected = 0, disconnected = 0, rejected = 0;
  std::vector<int> events;
  // These two grow only for events that carry a string, so they can be shorter than events and
  // their indexes need not match it.
  std::vector<size_t> event_sizes;
  std::vector<bool> event_text_ok;
  // Plain function pointers: a lambda given here cannot capture, so it works through the Client it
  // is passed or through static variables.
  void (*on_connected)(Client *) = nullptr;
  void (*on_disconnected)(Client *) = nullptr;
  void (*on_received)(Client *) = nullptr;
  void *extra = nullptr;
};

// A synchronous request: command and int32 arguments (and a string), then
// the reply parcel (the caller's), or nullptr.
rpc_port_parcel_h Call(rpc_port_h port, int cmd, std::vector<int> args = {}, const char *str = nullptr) {
  rpc_port_parcel_h p = nullptr;
  rpc_port_parcel_create(&p);
  rpc_port_parcel_write_int32(p, cmd);
  for (int a : args) rpc_port_parcel_write_int32(p, a);
  if (str) rpc_port_parcel_write_string(p, str);
  int ret = rpc_port_parcel_send(p, port);
  // Destroyed before the result is looked at, so that a failed send does not leak the request.
  rpc_port_parcel_destroy(p);
  if (ret != RPC_PORT_ERROR_NONE) return nullptr;
  rpc_port_parcel_h reply = nullptr;
  // Waits for the reply without running the main loop, so no event handler runs during a Call.
  // reply stays null when the peer is gone or the reply timeout passes, and the caller has to
  // check for that.
  rpc_port_parcel_create_from_port(&reply, port);
  return reply;
}

// Each call takes the next value of the parcel, so callers must read in the order the values were
// written. A failed read gives -12345, which no test expects, rather than a 0 or 1 that could pass
// for an answer.
int ReadInt(rpc_port_parcel_h p) {
  int v = -12345;
  rpc_port_parcel_read_int32(p, &v);
  return v;
}

std::string ReadString(rpc_port_parcel_h p) {
  char *s = nullptr;
  // The marker keeps a failed read apart from an empty string, which is a valid value and is
  // echoed in one of the tests.
  if (rpc_port_parcel_read_string(p, &s) != RPC_PORT_ERROR_NONE) return "<none>";
  std::string r = s;
  std::free(s);
  return r;
}

// A stub in this process, recording its events.
struct Server {
  // Creates the stub without listening, so a test can first set an access check and can assert the
  // result of listen itself.
  Server() {
    rpc_port_stub_create(&stub, kPort);
    rpc_port_stub_add_connected_event_cb(stub, OnConnected, this);
    rpc_port_stub_add_disconnected_event_cb(stub, OnDisconnected, this);
    rpc_port_stub_add_received_event_cb(stub, OnReceived, this);
  }
  ~Server() {
    if (stub) rpc_port_stub_destroy(stub);
  }
  // instances grows in the order of connection, which lets tests pair instances[i] with the i-th
  // client; sender holds the latest one only.
  static void OnConnected(const char *sender, const char *instance, void *data) {
    auto *s = static_cast<Server *>(data);
    s->sender = sender;
    s->instances.push_back(instance);
  }
  static void OnDisconnected(const char *, const char *instance, void *data) {
    static_cast<Server *>(data)->ended.push_back(instance);
  }
  // The return value decides the fate of the connection: 0 keeps it, non-zero ends it. Without a
  // hook the parcel is counted but not read.
  static int OnReceived(const char *, const char *instance, rpc_port_h port, void *data) {
    auto *s = static_cast<Server *>(data);
    ++s->received;
    if (s->on_received) return s->on_received(s, instance, port);
    return 0;
  }
  rpc_port_stub_h stub = nullptr;
  std::string sender;
  std::vector<std::string> instances, ended;
  int received = 0;
  int (*on_received)(Server *, const char *, rpc_port_h) = nullptr;
};

// Sends a lone int32 and waits for no reply. It serves both directions: from a proxy on its main
// port, and from a stub on the callback port of an instance.
void SendOneWay(rpc_port_h port, int value) {
  rpc_port_parcel_h p = nullptr;
  rpc_port_parcel_create(&p);
  rpc_port_parcel_write_int32(p, value);
  EXPECT_EQ(rpc_port_parcel_send(p, port), RPC_PORT_ERROR_NONE);
  rpc_port_parcel_destroy(p);
}

// --- between processes -----------------------------------------------------

TEST(RpcPortTransport, ConnectsAndAnswersSynchronousRequests) {
  AgentProcess agent("org.test.echo");
  ASSERT_TRUE(agent.ready());
  Client c;
  ASSERT_TRUE(c.Connect("org.test.echo"));
  EXPECT_EQ(c.endpoint, "org.test.echo");
  EXPECT_EQ(c.port_name, kPort);
  ASSERT_NE(c.main, nullptr);
  ASSERT_NE(c.callback, nullptr);

  // The empty string checks that a value of length zero comes back as a value and not as a failed
  // read; the last text shows that the connection survives earlier requests.
  for (const char *text : {"hello", "", "second request on the same connection"}) {
    rpc_port_parcel_h reply = Call(c.main, tagent::kEcho, {}, text);
    ASSERT_NE(reply, nullptr) << text;
    EXPECT_EQ(ReadInt(reply), 0);
    EXPECT_EQ(ReadString(reply), text);
    rpc_port_parcel_destroy(reply);
  }
  EXPECT_EQ(c.disconnected, 0);
}

TEST(RpcPortTransport, CallbackParcelsWaitingTogetherAreAllDeliveredBeforeATimer) {
  AgentProcess agent("org.test.events");
  ASSERT_TRUE(agent.ready());
  Client c;
  ASSERT_TRUE(c.Connect("org.test.events"));
  // The agent writes the events before the reply: once the reply is read,
  // all of them wait on the callback socket.
  rpc_port_parcel_h reply = Call(c.main, tagent::kEvents, {6});
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(ReadInt(reply), 6);
  rpc_port_parcel_destroy(reply);
  EXPECT_TRUE(c.events.empty()) << "received from inside a call";

  // Static because neither the hook nor the timer callback can capture. It is cleared so that a
  // repeated run of the test does not start with the old result.
  static std::vector<int> seen_at_timer;
  seen_at_timer.clear();
  c.on_received = [](Client *self) {
    // The first event alone adds the timer, with a delay of 0, so it is due as soon as the loop
    // looks at timers. The copy it takes holds all six events only if one wake-up of the socket
    // delivered everything that was waiting; one event per wake-up could let the timer in with
    // fewer.
    if (self->events.size() == 1) {
      ecore_timer_add(
          0.0,
          [](void *data) -> Eina_Bool {
            seen_at_timer = static_cast<Client *>(data)->events;
            return ECORE_CALLBACK_CANCEL;
          },
          self);
    }
  };
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return !seen_at_timer.empty(); }));
  EXPECT_EQ(seen_at_timer, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(RpcPortTransport, SixteenMebibyteParcelRoundTrip) {
  AgentProcess agent("org.test.large");
  ASSERT_TRUE(agent.ready());
  Client c;
  ASSERT_TRUE(c.Connect("org.test.large"));
  std::string big(velmora::rpc::kMaxValueSize, 'x');
  // Marks the text with a letter every 4093 bytes: 'a' at 0, 'b' at 4093, and 'a' again at 26 *
  // 4093 = 106418. A lost or moved block then changes the text, which a run of one letter would
  // hide.
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + (i / 4093) % 26);
  rpc_port_parcel_h reply = Call(c.main, tagent::kEcho, {}, big.c_str());
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(ReadInt(reply), 0);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 16 MiB strings.
  EXPECT_TRUE(ReadString(reply) == big);
  rpc_port_parcel_destroy(reply);
}

TEST(RpcPortTransport, QueuesBeyondTheSocketBufferInOrderBothWays) {
  AgentProcess agent("org.test.queue");
  ASSERT_TRUE(agent.ready());
  Client c;
  ASSERT_TRUE(c.Connect("org.test.queue"));

  // Application -> agent: 48 one-way parcels of 256 KiB sent without
  // running the loop; the synchronous call after them writes them all out.
  const int kCount = 48;
  // 48 parcels of 262144 bytes make 12582912 bytes, far more than a socket buffer normally takes,
  // so most of them have to wait in the sender's queue. The sum still fits the int32 in which the
  // agent reports it.
  const std::string chunk(256 * 1024, 'q');
  for (int i = 0; i < kCount; ++i) {
    rpc_port_parcel_h p = nullptr;
    rpc_port_parcel_create(&p);
    rpc_port_parcel_write_int32(p, tagent::kSink);
    rpc_port_parcel_write_int32(p, i);
    rpc_port_parcel_write_string(p, chunk.c_str());
    ASSERT_EQ(rpc_port_parcel_send(p, c.main), RPC_PORT_ERROR_NONE) << i;
    rpc_port_parcel_destroy(p);
  }
  rpc_port_parcel_h report = Call(c.main, tagent::kSinkReport);
  ASSERT_NE(report, nullptr);
  // The report is read in the order the agent writes it: parcels, the in-order flag, bytes. The
  // count and the byte total show a loss, the flag a swap.
  EXPECT_EQ(ReadInt(report), kCount);
  EXPECT_EQ(ReadInt(report), 1) << "out of order";
  EXPECT_EQ(ReadInt(report), kCount * static_cast<int>(chunk.size()));
  rpc_port_parcel_destroy(report);

  // Agent -> application: more events than the socket holds, queued by the
  // agent and written as we read.
  rpc_port_parcel_h reply = Call(c.main, tagent::kFlood, {kCount, 256 * 1024});
  ASSERT_NE(reply, nullptr);
  rpc_port_parcel_destroy(reply);
  // The reply to kFlood comes on the main port and says nothing about how far the callback port
  // has been read, so the loop has to run until every event is in.
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return c.events.size() >= static_cast<size_t>(kCount); }));
  std::vector<int> expected;
  for (int i = 0; i < kCount; ++i) expected.push_back(i);
  EXPECT_EQ(c.events, expected);
  EXPECT_EQ(c.event_sizes, std::vector<size_t>(kCount, 256 * 1024));
  EXPECT_EQ(c.event_text_ok, std::vector<bool>(kCount, true));
}

// Many small events read in 64 KiB gulps: frames cut inside their header
// (string sizes 1, 17 and 57 leave 1, 2 and 3 header bytes before a 64 KiB
// boundary) or inside their payload, and several frames per read.
TEST(RpcPortTransport, SmallEventsCutAtAnyReadBoundaryArriveWhole) {
  AgentProcess agent("org.test.cuts");
  ASSERT_TRUE(agent.ready());
  Client c;
  ASSERT_TRUE(c.Connect("org.test.cuts"));
  for (int size : {0, 1, 17, 57, 100}) {
    SCOPED_TRACE(size);
    // One connection serves all the sizes, so what the last round recorded must go before the next
    // count is compared.
    c.events.clear();
    c.event_sizes.clear();
    c.event_text_ok.clear();
    // Enough frames to pass three 64 KiB boundaries. A frame with a string is 14 + size bytes
    // long: for size 17 that is 31 bytes, 196608 / 31 + 7 = 6349 frames and 196819 bytes in all.
    const int count = 3 * 65536 / (14 + size) + 7;
    rpc_port_parcel_h reply = Call(c.main, tagent::kFlood, {count, size});
    ASSERT_NE(reply, nullptr);
    rpc_port_parcel_destroy(reply);
    ASSERT_TRUE(vtest::RunLoopUntil([&] { return c.events.size() >= static_cast<size_t>(count); }));
    std::vector<int> expected;
    for (int i = 0; i < count; ++i) expected.push_back(i);
    EXPECT_EQ(c.events, expected);
    // With size 0 no string is expected in the events, so nothing may have been recorded in the
    // two string vectors.
    const size_t strings = size > 0 ? static_cast<size_t>(count) : 0;
    EXPECT_EQ(c.event_sizes, std::vector<size_t>(strings, static_cast<size_t>(size)));
    EXPECT_EQ(c.event_text_ok, std::vector<bool>(strings, true));
  }
  EXPECT_EQ(c.disconnected, 0);
}

TEST(RpcPortTransport, ReplyTimeoutGivesNullAndALaterDisconnectedEvent) {
  // Set before connecting and removed right after, so the wait measured below also shows that the
  // connection keeps the limit it was made with.
  setenv("VELMORA_RPC_REPLY_TIMEOUT_MS", "200", 1);
  AgentProcess agent("org.test.silent");
  ASSERT_TRUE(agent.ready());
  Client c;
  // Kept in a variable because a failing ASSERT returns from the test: asserting here directly
  // would leave the short timeout set for the tests that follow.
  bool connected = c.Connect("org.test.silent");
  unsetenv("VELMORA_RPC_REPLY_TIMEOUT_MS");
  ASSERT_TRUE(connected);

  long long start = NowMs();
  rpc_port_parcel_h reply = Call(c.main, tagent::kNoReply);
  long long waited = NowMs() - start;
  EXPECT_EQ(reply, nullptr);
  // The lower bound leaves 50 ms of slack under the 200 ms limit for timer rounding, the upper one
  // leaves room for a busy machine while still ruling out a much longer wait.
  EXPECT_GE(waited, 150);
  EXPECT_LT(waited, 5000);
  // The call itself ends the connection, but the event has to wait for the main loop. A handler
  // running inside Call could pull the port away from under the caller.
  EXPECT_EQ(c.disconnected, 0) << "disconnected from inside the call";
  // The connection is gone: a request cannot be answered by a late reply.
  rpc_port_parcel_h p = nullptr;
  rpc_port_parcel_create(&p);
  EXPECT_EQ(rpc_port_parcel_send(p, c.main), RPC_PORT_ERROR_IO_ERROR);
  rpc_port_parcel_destroy(p);
  EXPECT_TRUE(vtest::RunLoopUntil([&] { return c.disconnected == 1; }));
}

TEST(RpcPortTransport, SendToAPeerThatIsGoneFailsWithoutSigpipe) {
  signal(SIGPIPE, SIG_DFL);  // a SIGPIPE would end this test program
  AgentProcess agent("org.test.gone");
  ASSERT_TRUE(agent.ready());
  Client c;
  ASSERT_TRUE(c.Connect("org.test.gone"));
  agent.KillAndReap();

  rpc_port_parcel_h p = nullptr;
  rpc_port_parcel_create(&p);
  rpc_port_parcel_write_int32(p, tagent::kSink);
  // The first send after the peer's death must fail by its return value. The disconnected event
  // follows from the loop, once, although the send has already reported the loss.
  EXPECT_EQ(rpc_port_parcel_send(p, c.main), RPC_PORT_ERROR_IO_ERROR);
  EXPECT_TRUE(vtest::RunLoopUntil([&] { return c.disconnected == 1; }));
  // Still a valid, closed port.
  EXPECT_EQ(rpc_port_parcel_send(p, c.main), RPC_PORT_ERROR_IO_ERROR);
  // A made-up non-null value, never dereferenced: it proves that the failing call stores a null
  // pointer instead of leaving the variable alone.
  rpc_port_parcel_h none = reinterpret_cast<rpc_port_parcel_h>(1);
  EXPECT_EQ(rpc_port_parcel_create_from_port(&none, c.main), RPC_PORT_ERROR_IO_ERROR);
  EXPECT_EQ(none, nullptr);
  rpc_port_parcel_destroy(p);
  EXPECT_EQ(c.rejected, 0);
}

TEST(RpcPortTransport, AgentExitDeliversItsLastEventsBeforeDisconnected) {
  AgentProcess agent("org.test.last-words");
  ASSERT_TRUE(agent.ready());
  Client c;
  ASSERT_TRUE(c.Connect("org.test.last-words"));
  rpc_port_parcel_h reply = Call(c.main, tagent::kEvents, {3});
  ASSERT_NE(reply, nullptr);
  rpc_port_parcel_destroy(reply);
  agent.KillAndReap();
  // The failed request ends the connection before the loop has seen the
  // events: they are still delivered, then the disconnected event.
  EXPECT_EQ(Call(c.main, tagent::kEcho, {}, "anyone?"), nullptr);
  EXPECT_TRUE(c.events.empty());
  static std::vector<int> at_disconnect;
  // Starts with a value no event has, so a handler that did not run cannot look like one that saw
  // an empty list.
  at_disconnect = {-1};
  // Copies the events at the moment of the disconnect. Checking c.events after the loop would miss
  // events that were delivered too late.
  c.on_disconnected = [](Client *self) { at_disconnect = self->events; };
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return c.disconnected == 1; }));
  EXPECT_EQ(at_disconnect, (std::vector<int>{0, 1, 2}));
}

// --- connecting: errors, launch on demand ----------------------------------

TEST(RpcPortConnect, RefusesBadArgumentsAndAbsentAgents) {
  Client c;
  const std::string too_long(200, 'a');  // the socket path would not fit
  struct Case {
    const char *appid;
    const char *port;
    int expected;
  } cases[] = {
      {nullptr, kPort, RPC_PORT_ERROR_INVALID_PARAMETER},
      {"org.test.x", nullptr, RPC_PORT_ERROR_INVALID_PARAMETER},
      {"", kPort, RPC_PORT_ERROR_INVALID_PARAMETER},
      {"../escape", kPort, RPC_PORT_ERROR_INVALID_PARAMETER},
      {"org.test.x", "a/b", RPC_PORT_ERROR_INVALID_PARAMETER},
      {".hidden", kPort, RPC_PORT_ERROR_INVALID_PARAMETER},
      {too_long.c_str(), kPort, RPC_PORT_ERROR_INVALID_PARAMETER},
      {"org.test.nobody", kPort, RPC_PORT_ERROR_IO_ERROR},  // not listening, no package
  };
  for (const Case &k : cases) {
    EXPECT_EQ(rpc_port_proxy_connect(c.proxy, k.appid, k.port), k.expected)
        << (k.appid ? k.appid : "(null)") << " / " << (k.port ? k.port : "(null)");
  }
  vtest::InstallPackage("org.test.noexec");  // installed, but nothing to start
  EXPECT_EQ(rpc_port_proxy_connect(c.proxy, "org.test.noexec", kPort), RPC_PORT_ERROR_IO_ERROR);
  vtest::RemovePackage("org.test.noexec");
  EXPECT_EQ(rpc_port_proxy_connect(nullptr, "org.test.x", kPort), RPC_PORT_ERROR_INVALID_PARAMETER);
  // Each error above was given as a return value. Running the loop shows that none of them is
  // reported a second time as an event.
  vtest::RunLoopFor(50);
  EXPECT_EQ(c.rejected + c.connected + c.disconnected, 0);
}

TEST(RpcPortConnect, PermissionDeniedOnASocketWithoutAccess) {
  if (geteuid() == 0) GTEST_SKIP() << "root is never refused access to a socket";
  Server s;
  ASSERT_EQ(rpc_port_stub_listen(s.stub), RPC_PORT_ERROR_NONE);
  // On Linux, connecting to a socket file needs write permission on it, so with mode 0 the stub is
  // listening but out of reach. The error must differ from the one for an absent agent.
  ASSERT_EQ(chmod(SocketPath(SelfId()).c_str(), 0), 0);
  Client c;
  EXPECT_EQ(rpc_port_proxy_connect(c.proxy, SelfId().c_str(), kPort), RPC_PORT_ERROR_PERMISSION_DENIED);
}

TEST(RpcPortConnect, StartsAnInstalledAgentOnDemand) {
  // An absolute exec, and one relative to the packages folder.
  const std::string link = vtest::PackagesDir() + "/agent-link";
  ASSERT_EQ(symlink(TRANSPORT_TEST_AGENT_PATH, link.c_str()), 0);
  // A descriptor without close-on-exec, at a number the agent's own
  // descriptors will not reach: the agent must not get it.
  const int kProbeFd = 250;
  // dup2 leaves close-on-exec off on the new descriptor, which is what makes the probe meaningful:
  // it would survive an exec unless the launch code closes it.
  ASSERT_EQ(dup2(STDERR_FILENO, kProbeFd), kProbeFd);
  setenv("VTEST_PROBE_FD", std::to_string(kProbeFd).c_str(), 1);
  struct {
    const char *id;
    std::string exec;
  } cases[] = {{"org.test.launched-abs", TRANSPORT_TEST_AGENT_PATH}, {"org.test.launched-rel", "agent-link"}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.id);
    vtest::InstallPackage(k.id, k.exec);
    Client c;
    ASSERT_TRUE(c.Connect(k.id));
    // The reads below follow the fixed order of the kWhoAmI reply. Two of them look alike: the
    // first is the id the agent reports, the second its VELMORA_APP_ID variable.
    rpc_port_parcel_h who = Call(c.main, tagent::kWhoAmI);
    ASSERT_NE(who, nullptr);
    EXPECT_EQ(ReadString(who), k.id);
    EXPECT_EQ(ReadString(who), k.id);
    EXPECT_EQ(ReadString(who), vtest::RuntimeDir());
    EXPECT_EQ(ReadString(who), vtest::PackagesDir());
    // getsid(0) is the test's own session. An agent still in it could be hit by a terminal signal
    // meant for the application.
    EXPECT_NE(ReadInt(who), static_cast<int>(getsid(0))) << "agent not detached";
    EXPECT_EQ(ReadInt(who), 1) << "stdin is not /dev/null";
    EXPECT_EQ(ReadInt(who), 0) << "the agent inherited a descriptor of ours";
    EXPECT_EQ(ReadInt(who), 1) << "stdout is not /dev/null";
    const std::string log = vtest::RuntimeDir() + "/" + k.id + ".log";
    EXPECT_EQ(ReadString(who), log) << "stderr is not the agent's own log";
    rpc_port_parcel_destroy(who);
    // The agent's stderr went to that log, not to ours.
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("whoami from "), std::string::npos) << text;
    // Destroying the proxy ends the connection; the agent then exits.
  }
  unsetenv("VTEST_PROBE_FD");
  close(kProbeFd);
}

TEST(RpcPortConnect, AgentThatNeverListensIsRejectedAfterTheLaunchTimeout) {
  // Runs, but never listens.
  const std::string exec = vtest::PackagesDir() + "/never-listens";
  { std::ofstream(exec) << "#!/bin/sh\nexec sleep 5\n"; }
  // A file written through ofstream has no execute permission, so without this the launch would be
  // refused at connect instead of running into the timeout. The braces above close the file first,
  // so its text is on disk before it is run.
  ASSERT_EQ(chmod(exec.c_str(), 0700), 0);
  setenv("VELMORA_LAUNCH_TIMEOUT_MS", "300", 1);
  vtest::InstallPackage("org.test.never", exec);
  Client c;
  long long start = NowMs();
  // Connect succeeds because the process could be started; that nobody listens is found out later
  // and comes as the rejected event.
  EXPECT_EQ(rpc_port_proxy_connect(c.proxy, "org.test.never", kPort), RPC_PORT_ERROR_NONE);
  unsetenv("VELMORA_LAUNCH_TIMEOUT_MS");
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return c.rejected > 0; }, 30000));
  // 250 leaves slack under the 300 ms timeout. A much earlier rejection would mean that the wait
  // for the agent was cut short.
  EXPECT_GE(NowMs() - start, 250);
  // Gives a second rejection or a late connected event the time to show up before the counts are
  // checked.
  vtest::RunLoopFor(100);
  EXPECT_EQ(c.rejected, 1);
  EXPECT_EQ(c.connected, 0);
  // After a rejection the proxy can connect again.
  EXPECT_EQ(rpc_port_proxy_connect(c.proxy, "org.test.nobody", kPort), RPC_PORT_ERROR_IO_ERROR);
}

// A started process that ends without listening is rejected when it ends,
// long before the launch timeout (here far beyond the wait of the test);
// the proxy can connect again afterwards.
TEST(RpcPortConnect, AgentThatExitsAtOnceIsRejectedAtOnce) {
  setenv("VELMORA_LAUNCH_TIMEOUT_MS", "3600000", 1);
  struct {
    const char *id;
    const char *exec;
  } cases[] = {{"org.test.false", "/bin/false"}, {"org.test.true", "/bin/true"}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.exec);
    vtest::InstallPackage(k.id, k.exec);
    Client c;
    // Capturing starts before the connect, so that a message logged from within that call is
    // caught too.
    vtest::LogCapture log;
    EXPECT_EQ(rpc_port_proxy_connect(c.proxy, k.id, kPort), RPC_PORT_ERROR_NONE);
    EXPECT_TRUE(vtest::RunLoopUntil([&] { return c.rejected > 0; }, 60000));
    EXPECT_EQ(c.connected, 0);
    EXPECT_TRUE(log.Contains("RPC_PORT", "the agent exited without listening"));
    EXPECT_EQ(rpc_port_proxy_connect(c.proxy, "org.test.nobody", kPort), RPC_PORT_ERROR_IO_ERROR);
    vtest::RemovePackage(k.id);
  }
  // Reached even after a failure, because the loop uses EXPECT, which goes on, and not ASSERT,
  // which would return with the one-hour timeout still set.
  unsetenv("VELMORA_LAUNCH_TIMEOUT_MS");
}

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed search
// for the expected text.
std::string FileText(const std::string &path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An agent that cannot be started is said to be so, with the reason, in the
// application's log and in the agent's: at connect when the file is missing
// or not executable (connect fails: the agent cannot be started), from the
// started process when the exec itself fails there (then rejected).
TEST(RpcPortConnect, AnAgentThatCannotBeStartedSaysWhyInBothLogs) {
  const std::string not_executable = vtest::PackagesDir() + "/not-executable";
  { std::ofstream(not_executable) << "#!/bin/sh\n"; }
  // No execute bit for anyone, which refuses root as well, so the case holds whoever runs the
  // tests.
  ASSERT_EQ(chmod(not_executable.c_str(), 0600), 0);
  const std::string no_interpreter = vtest::PackagesDir() + "/no-interpreter";
  { std::ofstream(no_interpreter) << "#!/nonexistent/sh\n"; }
  // This file exists and is executable, so a check before the launch finds nothing wrong. The exec
  // then fails with ENOENT because the interpreter on its first line is missing.
  ASSERT_EQ(chmod(no_interpreter.c_str(), 0700), 0);
  struct {
    const char *id;
    std::string exec;
    int connect_result;
    std::string said;
  } cases[] = {
      {"org.test.missing", "/nonexistent/agent", RPC_PORT_ERROR_IO_ERROR,
       "cannot start /nonexistent/agent for org.test.missing: No such file or directory"},
      {"org.test.not-executable", not_executable, RPC_PORT_ERROR_IO_ERROR,
       "cannot start " + not_executable + " for org.test.not-executable: Permission denied"},
      {"org.test.no-interpreter", no_interpreter, RPC_PORT_ERROR_NONE,
       "cannot execute " + no_interpreter + " for org.test.no-interpreter: ENOENT"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.id);
    vtest::InstallPackage(k.id, k.exec);
    const std::string agent_log = vtest::RuntimeDir() + "/" + k.id + ".log";
    Client c;
    vtest::LogCapture log;
    EXPECT_EQ(rpc_port_proxy_connect(c.proxy, k.id, kPort), k.connect_result);
    // When the exec fails in the started process, connect has already succeeded, so the
    // application's log points to the agent's log instead of giving the reason. When connect
    // fails, the reason stands in the application's log directly.
    if (k.connect_result == RPC_PORT_ERROR_NONE) {
      EXPECT_TRUE(vtest::RunLoopUntil([&] { return c.rejected > 0; }, 60000));
      EXPECT_TRUE(log.Contains("RPC_PORT", "the agent exited without listening (its log: " + agent_log + ")"));
    } else {
      EXPECT_TRUE(log.Contains("RPC_PORT", k.said));
    }
    EXPECT_EQ(c.connected, 0);
    // Checked in all three cases: the agent's log holds the reason even when no agent process ever
    // ran.
    EXPECT_NE(FileText(agent_log).find(k.said), std::string::npos) << FileText(agent_log);
    vtest::RemovePackage(k.id);
  }
}

// Who serves a client: the session id and packages folder of the agent.
struct Served {
  // Stays -1 when the agent does not answer. Launched agents are detached into sessions of their
  // own, so two different ids mean two different agents.
  int sid = -1;
  std::string packages_dir;
};

Served AskWho(Client *c) {
  Served s;
  rpc_port_parcel_h who = Call(c->main, tagent::kWhoAmI);
  if (who == nullptr) return s;
  // The three strings thrown away are the app id, the id from the environment and the runtime
  // folder. They must be read to reach the packages folder and the session id that come after
  // them.
  ReadString(who);
  ReadString(who);
  ReadString(who);
  s.packages_dir = ReadString(who);
  s.sid = ReadInt(who);
  rpc_port_parcel_destroy(who);
  return s;
}

// Two installs sharing one runtime folder, one app id: each packages folder
// names its own executable, and each client is served by the agent its own
// packages folder names, not by whichever already listens.
TEST(RpcPortConnect, EachInstallIsServedByTheAgentItsPackagesName) {
  const std::string id = "org.test.two-installs";
  const std::string first_dir = vtest::PackagesDir();
  const std::string second_dir = vtest::RuntimeDir() + "/second-install";
  ASSERT_EQ(mkdir(second_dir.c_str(), 0700), 0);
  const std::string second_exec = second_dir + "/agent";
  // A real copy at a path of its own, so the two installs name different files although the
  // contents are the same.
  std::filesystem::copy_file(TRANSPORT_TEST_AGENT_PATH, second_exec);
  { std::ofstream(second_dir + "/" + id + ".package") << "exec=" << second_exec << "\n"; }
  vtest::InstallPackage(id, TRANSPORT_TEST_AGENT_PATH);

  Client first;
  ASSERT_TRUE(first.Connect(id));
  const Served by_first = AskWho(&first);
  EXPECT_EQ(by_first.packages_dir, first_dir);

  // Changed just for the second connect, so the agent launched for it inherits the second folder.
  // The old value is put back before the ASSERT, which could otherwise return with the wrong
  // folder left in place.
  setenv("VELMORA_PACKAGES_DIR", second_dir.c_str(), 1);
  Client second;
  const bool connected = second.Connect(id);
  setenv("VELMORA_PACKAGES_DIR", first_dir.c_str(), 1);
  ASSERT_TRUE(connected);
  const Served by_second = AskWho(&second);
  EXPECT_EQ(by_second.packages_dir, second_dir);
  EXPECT_NE(by_second.sid, by_first.sid) << "served by the other install's agent";

  // A client of the first install still gets the first agent.
  Client third;
  // Both other clients are still connected, so both agents are running here and the choice is made
  // by the packages folder rather than by which agent is left.
  ASSERT_TRUE(third.Connect(id));
  EXPECT_EQ(AskWho(&third).sid, by_first.sid);
  vtest::RemovePackage(id);
}

// An upgrade puts a new file in place of the executable while its agent
// runs: the next client gets an agent of the new file, not the old one.
TEST(RpcPortConnect, AnAgentOfAReplacedExecutableIsNotUsed) {
  const std::string id = "org.test.replaced";
  const std::string exec = vtest::PackagesDir() + "/replaced-agent";
  std::filesystem::copy_file(TRANSPORT_TEST_AGENT_PATH, exec);
  vtest::InstallPackage(id, exec);
  Client before;
  ASSERT_TRUE(before.Connect(id));
  const int old_sid = AskWho(&before).sid;
  // Rules out the -1 of an unanswered request, which would make the comparison of the two ids
  // below pass without proving anything.
  ASSERT_GT(old_sid, 0);

  const std::string fresh = exec + ".new";
  // Written beside the old file and then renamed over it. The running agent keeps the old file
  // open under no name, while the path now leads to a different file; Linux refuses to write into
  // an executable that is running.
  std::filesystem::copy_file(TRANSPORT_TEST_AGENT_PATH, fresh);
  ASSERT_EQ(rename(fresh.c_str(), exec.c_str()), 0);
  // before is still connected, so the old agent is alive when this client connects. Without that,
  // a new agent would be started anyway and the test would show nothing.
  Client after;
  ASSERT_TRUE(after.Connect(id));
  const int new_sid = AskWho(&after).sid;
  EXPECT_GT(new_sid, 0);
  EXPECT_NE(new_sid, old_sid) << "served by the agent of the replaced file";
  vtest::RemovePackage(id);
}

// --- stub side, both ends in this process ---------------------------------

TEST(RpcPortStub, ReportsSenderAndInstanceAndBothEndsOfAConnection) {
  Server s;
  // Static because the access callback is a lambda without captures. Starting at -1 shows whether
  // it ran at all.
  static int access_pid, access_uid;
  access_pid = access_uid = -1;
  rpc_port_stub_set_access_cb(
      s.stub,
      [](const char *, int pid, int uid, void *) {
        access_pid = pid;
        access_uid = uid;
        return true;
      },
      nullptr);
  ASSERT_EQ(rpc_port_stub_listen(s.stub), RPC_PORT_ERROR_NONE);
  Server second;
  EXPECT_EQ(rpc_port_stub_listen(second.stub), RPC_PORT_ERROR_IO_ERROR) << "two listeners on one port";

  // Held by pointer so that the test can end this client's connection on its own while c2 stays
  // connected.
  auto c1 = std::make_unique<Client>();
  Client c2;
  ASSERT_TRUE(c1->Connect(SelfId()));
  ASSERT_TRUE(c2.Connect(SelfId()));
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return s.instances.size() == 2; }));
  EXPECT_EQ(s.sender, SelfId());
  EXPECT_EQ(access_pid, static_cast<int>(getpid()));
  EXPECT_EQ(access_uid, static_cast<int>(getuid()));
  // Both clients share one sender id and one process, so the instance string has to tell the
  // connections apart.
  EXPECT_NE(s.instances[0], s.instances[1]);
  EXPECT_NE(s.instances[0].find(std::to_string(getpid())), std::string::npos);

  // Proxy side ends: the stub hears of it.
  c1.reset();
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return s.ended.size() == 1; }));
  EXPECT_EQ(s.ended[0], s.instances[0]);

  // Stub side ends: both sides hear of it, the stub from the main loop.
  ASSERT_EQ(rpc_port_stub_disconnect(s.stub, s.instances[1].c_str()), RPC_PORT_ERROR_NONE);
  // Still 1: rpc_port_stub_disconnect does not call the handler itself. The instance is
  // nonetheless unknown from here on, so the second disconnect is refused as a bad parameter.
  EXPECT_EQ(s.ended.size(), 1u);
  EXPECT_EQ(rpc_port_stub_disconnect(s.stub, s.instances[1].c_str()), RPC_PORT_ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return s.ended.size() == 2 && c2.disconnected == 1; }));
  EXPECT_EQ(s.ended[1], s.instances[1]);

  // Once the first listener is gone the port can be taken again.
  rpc_port_stub_destroy(s.stub);
  // Cleared so that the destructor of Server does not destroy the stub again.
  s.stub = nullptr;
  EXPECT_EQ(rpc_port_stub_listen(second.stub), RPC_PORT_ERROR_NONE);
}

TEST(RpcPortStub, DeliversEveryWaitingParcelAndEndsOnANonZeroReturn) {
  Server s;
  ASSERT_EQ(rpc_port_stub_listen(s.stub), RPC_PORT_ERROR_NONE);
  static std::vector<int> got;
  got.clear();
  s.on_received = [](Server *, const char *, rpc_port_h port) {
    rpc_port_parcel_h p = nullptr;
    rpc_port_parcel_create_from_port(&p, port);
    int v = ReadInt(p);
    rpc_port_parcel_destroy(p);
    got.push_back(v);
    // 99 asks the stub to end the connection. The 4 sent behind it is already waiting by then and
    // must be dropped, so got ends with 99.
    return v == 99 ? -1 : 0;
  };
  Client c;
  ASSERT_TRUE(c.Connect(SelfId()));
  // All five are sent before the loop runs again, so the stub finds them waiting together.
  for (int v : {1, 2, 3, 99, 4}) SendOneWay(c.main, v);
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return s.ended.size() == 1 && c.disconnected == 1; }));
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 99}));
}

TEST(RpcPortStub, RejectsByAccessCheckAndByPortName) {
  struct Case {
    const char *name;
    bool deny;
    bool wrong_port;
  } cases[] = {{"access check says no", true, false}, {"another port's socket", false, true}};
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Server s;
    if (k.deny)
      rpc_port_stub_set_access_cb(
          s.stub, [](const char *, int, int, void *) { return false; }, nullptr);
    ASSERT_EQ(rpc_port_stub_listen(s.stub), RPC_PORT_ERROR_NONE);
    std::string port = kPort;
    if (k.wrong_port) {
      // A path for another port that leads to this stub's socket.
      port = "OtherPort";
      // The connection reaches the stub through a path with the other name. The proxy's greeting
      // carries the port it asked for, so the stub can see that it was not meant and refuse.
      ASSERT_EQ(symlink(SocketPath(SelfId()).c_str(), SocketPath(SelfId(), port).c_str()), 0);
    }
    Client c;
    // Connect succeeds in both cases because something is listening at the path; the refusal comes
    // from the stub later, as an event.
    ASSERT_EQ(rpc_port_proxy_connect(c.proxy, SelfId().c_str(), port.c_str()), RPC_PORT_ERROR_NONE);
    ASSERT_TRUE(vtest::RunLoopUntil([&] { return c.rejected > 0; }));
    vtest::RunLoopFor(50);
    EXPECT_EQ(c.rejected, 1);
    EXPECT_EQ(c.connected, 0);
    EXPECT_EQ(c.disconnected, 0);
    // A refused peer must leave no trace on the stub side, neither a connected event nor a
    // disconnected one.
    EXPECT_TRUE(s.instances.empty());
    EXPECT_TRUE(s.ended.empty());
    if (k.wrong_port) unlink(SocketPath(SelfId(), port).c_str());
  }
}

TEST(RpcPortStub, BoundsWhatOneConnectionMayQueue) {
  Server s;  // never runs while we send: nothing is read
  ASSERT_EQ(rpc_port_stub_listen(s.stub), RPC_PORT_ERROR_NONE);
  Client c;
  ASSERT_TRUE(c.Connect(SelfId()));
  std::string big(velmora::rpc::kMaxValueSize, 'b');
  rpc_port_parcel_h p = nullptr;
  rpc_port_parcel_create(&p);
  rpc_port_parcel_write_string(p, big.c_str());
  std::vector<int> results;
  // One parcel is sent six times, which works because sending does not use it up. The sixth result
  // shows that a connection closed for its full queue stays closed.
  for (int i = 0; i < 6; ++i) results.push_back(rpc_port_parcel_send(p, c.main));
  rpc_port_parcel_destroy(p);
  // Four 16 MiB parcels fit the 64 MiB bound (less what the socket took);
  // the fifth closes the connection.
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0, RPC_PORT_ERROR_IO_ERROR, RPC_PORT_ERROR_IO_ERROR}));
  EXPECT_EQ(c.disconnected, 0);
  EXPECT_TRUE(vtest::RunLoopUntil([&] { return c.disconnected == 1 && s.ended.size() == 1; }));
}

// --- destroying from inside handlers ---------------------------------------

TEST(RpcPortReentrancy, ProxyDestroyedFromItsOwnHandlers) {
  Server s;
  ASSERT_EQ(rpc_port_stub_listen(s.stub), RPC_PORT_ERROR_NONE);
  // Added beside the handler Server registers for itself; both run. It fires for each of the three
  // connections below, so each client is sent its own events 0, 1 and 2.
  rpc_port_stub_add_connected_event_cb(
      s.stub,
      [](const char *, const char *instance, void *data) {
        // Three events at once, waiting together on the proxy's callback socket.
        rpc_port_h cb = nullptr;
        rpc_port_stub_get_port(static_cast<Server *>(data)->stub, RPC_PORT_PORT_CALLBACK, instance, &cb);
        for (int i = 0; i < 3; ++i) SendOneWay(cb, i);
      },
      &s);

  // Setting the member to null tells the waiting loop below that the handler ran, and keeps
  // ~Client from destroying the proxy again.
  auto destroy = [](Client *self) {
    rpc_port_proxy_destroy(self->proxy);
    self->proxy = nullptr;
  };
  // In the connected handler, in the first of several received events, and
  // in the disconnected handler (after the stub ends the connection).
  for (int where = 0; where < 3; ++where) {
    SCOPED_TRACE(where);
    Client c;
    if (where == 0) c.on_connected = destroy;
    if (where == 1) c.on_received = destroy;
    if (where == 2) c.on_disconnected = destroy;
    ASSERT_EQ(rpc_port_proxy_connect(c.proxy, SelfId().c_str(), kPort), RPC_PORT_ERROR_NONE);
    ASSERT_TRUE(vtest::RunLoopUntil([&] { return c.connected > 0; }));
    if (where == 2) {
      ASSERT_TRUE(vtest::RunLoopUntil([&] { return c.events.size() == 3; }));
      ASSERT_TRUE(vtest::RunLoopUntil([&] { return !s.instances.empty(); }));
      // The stub serves all three rounds, so instances still holds the earlier connections; the
      // last entry is the current one.
      rpc_port_stub_disconnect(s.stub, s.instances.back().c_str());
    }
    ASSERT_TRUE(vtest::RunLoopUntil([&] { return c.proxy == nullptr; }));
    size_t ended_before = s.ended.size();
    // For rounds 0 and 1 the stub has to notice that the proxy went away. In round 2 the stub
    // ended the connection itself, so the wait is over at once.
    ASSERT_TRUE(vtest::RunLoopUntil([&] { return s.ended.size() > ended_before || where == 2; }));
    vtest::RunLoopFor(50);
    EXPECT_EQ(c.connected, 1);
    // Nothing may be delivered after the destroy: none of the three events in round 0, and in
    // round 1 just the first, although the other two were already waiting. Round 2 destroys after
    // all three.
    EXPECT_EQ(c.events.size(), where == 0 ? 0u : (where == 1 ? 1u : 3u));
    EXPECT_EQ(c.disconnected, where == 2 ? 1 : 0);
  }
}

TEST(RpcPortReentrancy, StubDestroyedFromItsReceivedHandler) {
  auto s = std::make_unique<Server>();
  ASSERT_EQ(rpc_port_stub_listen(s->stub), RPC_PORT_ERROR_NONE);
  s->on_received = [](Server *self, const char *, rpc_port_h) {
    rpc_port_stub_destroy(self->stub);
    self->stub = nullptr;
    return 0;
  };
  Client c;
  ASSERT_TRUE(c.Connect(SelfId()));
  SendOneWay(c.main, 1);
  // Waits behind the first parcel when the handler destroys the stub, so received staying at 1
  // shows that the delivery loop stops there.
  SendOneWay(c.main, 2);
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return c.disconnected == 1; }));
  EXPECT_EQ(s->received, 1);
  EXPECT_TRUE(s->ended.empty()) << "a handler ran after destroy";
}

// --- malformed input from a peer -------------------------------------------

// Bytes of a frame header announcing payload bytes.
std::string Header(uint32_t payload) {
  std::string h(4, '\0');
  // Lowest byte first: a payload of 3 gives 03 00 00 00, and 0x01000001 gives 01 00 00 01.
  for (int i = 0; i < 4; ++i) h[i] = static_cast<char>((payload >> (8 * i)) & 0xff);
  return h;
}

struct BadFrame {
  const char *name;
  std::string bytes;
};

// The first two are bare headers, so the receiver has to refuse them by the announced length,
// without waiting for a payload that will not come. The third is complete, its length matching its
// 3 bytes, so the tag alone is at fault.
std::vector<BadFrame> BadFrames() {
  return {
      {"header over the parcel limit", Header(static_cast<uint32_t>(velmora::rpc::kMaxParcelSize + 1))},
      {"header of 4 GiB", Header(0xffffffffu)},
      {"unknown value tag", Header(3) + std::string("\xee\x01\x02", 3)},
  };
}

// A partial send counts as a failure instead of being continued, which suits the few bytes written
// here. MSG_NOSIGNAL turns a closed peer into an error result rather than a SIGPIPE.
bool WriteAll(int fd, const std::string &bytes) {
  return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

TEST(RpcPortMalformed, StubDropsAPeerSendingABadFrame) {
  for (const BadFrame &bad : BadFrames()) {
    SCOPED_TRACE(bad.name);
    Server s;
    ASSERT_EQ(rpc_port_stub_listen(s.stub), RPC_PORT_ERROR_NONE);
    // A hand-made peer: connect, hello with the callback channel, answer.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string path = SocketPath(SelfId());
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // The kernel completes the connection from the listen queue, so this returns although the
    // stub's loop is not running in this same thread.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::string hello = velmora::rpc::wire::EncodeHello(kPort, "org.test.raw");
    struct iovec iov = {&hello[0], hello.size()};
    // The union gives the byte buffer the alignment that cmsghdr needs.
    union {
      char buf[CMSG_SPACE(sizeof(int))];
      cmsghdr align;
    } control = {};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buf;
    msg.msg_controllen = sizeof(control.buf);
    cmsghdr *cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cm), &pair[1], sizeof(int));
    ASSERT_EQ(sendmsg(fd, &msg, 0), static_cast<ssize_t>(hello.size()));
    // The message holds its own reference to the descriptor, so ours can go. pair[0] stays open as
    // this peer's end of the callback channel.
    close(pair[1]);
    ASSERT_TRUE(vtest::RunLoopUntil([&] { return s.instances.size() == 1; }));
    EXPECT_EQ(s.sender, "org.test.raw");
    char answer = 0;
    // This blocks with the loop stopped, so the stub must have written its answer by the time it
    // reported the connection.
    ASSERT_EQ(recv(fd, &answer, 1, 0), 1);
    EXPECT_EQ(answer, static_cast<char>(velmora::rpc::wire::kAccept));

    ASSERT_TRUE(WriteAll(fd, bad.bytes));
    ASSERT_TRUE(vtest::RunLoopUntil([&] { return s.ended.size() == 1; }));
    EXPECT_EQ(s.received, 0);
    char c;
    // 0 means that the stub closed its end. A connection left open would give -1 here, as
    // MSG_DONTWAIT does not wait for data.
    EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), 0) << "the stub kept the connection";
    close(fd);
    close(pair[0]);
  }
}

TEST(RpcPortMalformed, ProxyDropsAnAgentSendingABadFrame) {
  for (const BadFrame &bad : BadFrames()) {
    for (bool on_callback : {true, false}) {
      SCOPED_TRACE(std::string(bad.name) + (on_callback ? " on the callback port" : " on the main port"));
      // A hand-made agent listening where the proxy looks.
      const std::string appid = "org.test.raw-agent";
      std::string path = SocketPath(appid);
      // bind fails on a path that exists, so a socket file left by an aborted round has to go
      // first.
      unlink(path.c_str());
      int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct sockaddr_un addr = {};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
      ASSERT_EQ(listen(lfd, 4), 0);

      Client c;
      ASSERT_EQ(rpc_port_proxy_connect(c.proxy, appid.c_str(), kPort), RPC_PORT_ERROR_NONE);
      // accept and recvmsg block while the loop is stopped. This works in one thread because the
      // proxy has connected and sent its greeting before rpc_port_proxy_connect returns.
      int fd = accept(lfd, nullptr, nullptr);
      ASSERT_GE(fd, 0);
      char hello[velmora::rpc::wire::kMaxHelloSize];
      union {
        char buf[CMSG_SPACE(sizeof(int))];
        cmsghdr align;
      } control = {};
      struct iovec iov = {hello, sizeof(hello)};
      struct msghdr msg = {};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control.buf;
      msg.msg_controllen = sizeof(control.buf);
      ASSERT_GT(recvmsg(fd, &msg, MSG_CMSG_CLOEXEC), 0);
      cmsghdr *cm = CMSG_FIRSTHDR(&msg);
      ASSERT_NE(cm, nullptr);
      int cb_fd = -1;
      // The descriptor that came with the greeting is the agent's end of the callback channel;
      // what is written to it reaches the proxy as events.
      std::memcpy(&cb_fd, CMSG_DATA(cm), sizeof(int));
      char accept_byte = static_cast<char>(velmora::rpc::wire::kAccept);
      // Until this byte arrives the proxy is not connected, and a bad frame sent earlier would
      // test the greeting instead of the parcel reading.
      ASSERT_TRUE(WriteAll(fd, std::string(1, accept_byte)));
      ASSERT_TRUE(vtest::RunLoopUntil([&] { return c.connected == 1; }));

      // The main port is tried as well, with no request open: the proxy has to notice bad bytes
      // there from the loop, not just while a call waits for its reply.
      ASSERT_TRUE(WriteAll(on_callback ? cb_fd : fd, bad.bytes));
      ASSERT_TRUE(vtest::RunLoopUntil([&] { return c.disconnected == 1; }));
      EXPECT_TRUE(c.events.empty());
      close(fd);
      close(cb_fd);
      close(lfd);
      unlink(path.c_str());
    }
  }
}

}  // namespace
