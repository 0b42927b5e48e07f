// Faults of a real agent process, over real sockets and the main loop: an
// agent killed or silent in the middle of a synchronous call, an agent that
// answers late, and a flood of events while the application is blocked.
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps.h"
#include "fake_agent.h"
#include "proxy_client.h"
#include "raw_agent.h"
#include "test_env.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace reltest {
namespace {

constexpr const char kProxyTag[] = "RPC_PORT_PROXY";
constexpr int kOperationFailed = VELMORA_AI_ASR_ERROR_OPERATION_FAILED;
static_assert(static_cast<int>(VELMORA_AI_ASR_ERROR_OPERATION_FAILED) ==
                  static_cast<int>(VELMORA_AI_NLU_ERROR_OPERATION_FAILED),
              "one table of error codes");

long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool HasStatus(const App &app, int status) {
  for (int s : app.statuses)
    if (s == status) return true;
  return false;
}

struct Fault {
  const char *name;
  vtest::Action action;
  const char *reply_timeout_ms;  // VELMORA_RPC_REPLY_TIMEOUT_MS while connecting, or nullptr
};

struct Module {
  const char *name;
  std::function<std::unique_ptr<App>()> make;
};

// The synchronous call fails (the proxy logs "Invalid protocol"), the
// disconnected event reaches the application afterwards, and deinitialize
// still works.
TEST(AgentFaults, KilledOrSilentAgentDuringASynchronousCall) {
  const Fault faults[] = {{"killed", vtest::Action::kKill, nullptr}, {"never answers", vtest::Action::kNoReply, "300"}};
  const Module modules[] = {{"asr", NewAsrApp}, {"nlu", NewNluApp}};
  for (const Module &m : modules) {
    for (const Fault &f : faults) {
      SCOPED_TRACE(std::string(m.name) + ", agent " + f.name);
      std::unique_ptr<App> app = m.make();
      vtest::InstallPackage(app->agent_id());
      vtest::FakeAgent agent(app->agent_id());
      if (f.reply_timeout_ms != nullptr) setenv("VELMORA_RPC_REPLY_TIMEOUT_MS", f.reply_timeout_ms, 1);
      ASSERT_EQ(app->Init(), 0);
      bool ready = app->WaitReady();
      unsetenv("VELMORA_RPC_REPLY_TIMEOUT_MS");
      ASSERT_TRUE(ready);
      agent.SetAction(app->request_method(), f.action);

      vtest::LogCapture log;
      long long start = NowMs();
      EXPECT_EQ(app->Request(), kOperationFailed);
      long long waited = NowMs() - start;
      const vtest::LogCapture::Line *line = log.Find(kProxyTag, "Invalid protocol");
      ASSERT_NE(line, nullptr);
      EXPECT_NE(line->msg.find("invoke_get("), std::string::npos) << line->msg;
      if (f.reply_timeout_ms != nullptr) {
        EXPECT_GE(waited, 250);
        EXPECT_LT(waited, 5000);
      }
      EXPECT_FALSE(HasStatus(*app, 1)) << "told of the disconnection from inside the call";
      EXPECT_TRUE(app->WaitDisconnected());
      EXPECT_EQ(app->Deinit(), 0);
      if (f.action == vtest::Action::kNoReply) {
        EXPECT_TRUE(agent.WaitForConnectionCount(0)) << "the connection stayed open after the timeout";
      }
    }
  }
}

// VELMORA_RPC_REPLY_TIMEOUT_MS bounds the wait; past it the connection is
// closed before the late reply comes, so the reply can never be taken for the
// answer to a later request. 0 waits as long as the agent takes, and a value
// that is not a number leaves the default (25 s).
TEST(AgentFaults, ReplyTimeoutClosesTheConnectionBeforeALateReply) {
  struct Case {
    const char *setting;
    int reply_after_ms;
    bool times_out;
  } cases[] = {{"300", 5000, true}, {"0", 800, false}, {"soon", 800, false}};  // 5 s: a busy machine stays far from it
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("VELMORA_RPC_REPLY_TIMEOUT_MS=") + c.setting);
    RawAgent agent("org.test.late-" + std::to_string(n++));
    const int delay = c.reply_after_ms;
    ASSERT_TRUE(agent.Start([delay](const RawAgent::Link &link) {
      Bytes request;
      if (!ReadFrame(link.main, &request)) return 10;
      usleep(static_cast<useconds_t>(delay) * 1000);
      char byte;
      bool closed = recv(link.main, &byte, 1, MSG_DONTWAIT) == 0;
      WriteAll(link.main, Result(42));
      return closed ? 20 : 21;
    }));
    setenv("VELMORA_RPC_REPLY_TIMEOUT_MS", c.setting, 1);
    ProxyClient client;
    bool connected = client.Connect(agent.app_id());
    unsetenv("VELMORA_RPC_REPLY_TIMEOUT_MS");
    ASSERT_TRUE(connected);

    vtest::LogCapture log;
    bundle *req = bundle_create();
    bundle_add_str(req, proto::kKeyMethod, "m");
    long long start = NowMs();
    int ret = rpc_port_proxy_VelmoraAIAppPort_invoke_send(client.h, req);
    long long waited = NowMs() - start;
    if (c.times_out) {
      EXPECT_EQ(ret, -1);
      EXPECT_GE(waited, 250);
      EXPECT_LT(waited, c.reply_after_ms);
      EXPECT_TRUE(log.Contains(kProxyTag, "Invalid protocol"));
      // Before the loop has run: the next request finds the connection closed.
      EXPECT_EQ(rpc_port_proxy_VelmoraAIAppPort_invoke_send(client.h, req), -1);
      EXPECT_TRUE(log.Contains(kProxyTag, "Failed to send parcel"));
      EXPECT_TRUE(vtest::RunLoopUntil([&] { return client.disconnected == 1; }));
      EXPECT_EQ(agent.Wait(), 20) << "the connection was still open when the late reply came";
    } else {
      EXPECT_EQ(ret, 42);
      EXPECT_GE(waited, c.reply_after_ms - 50);
      EXPECT_EQ(agent.Wait(), 21);
    }
    bundle_free(req);
  }
}

// 10^5 events sent while the application waits for a reply are all
// delivered once the call has returned, in the order sent, and the
// connection goes on working.
TEST(AgentFaults, FloodDuringASynchronousCallIsDeliveredInOrder) {
  constexpr int kEvents = 100000;
  std::unique_ptr<App> app = NewAsrApp();
  vtest::InstallPackage(app->agent_id());
  vtest::FakeAgent agent(app->agent_id());
  ASSERT_EQ(app->Init(), 0);
  ASSERT_TRUE(app->WaitReady());
  agent.SetFlood(kEvents, vtest::Str({{proto::kKeyMethod, proto::asr::kSendResult}, {proto::asr::kKeyEvent, "1"}}),
                 proto::asr::kKeyData);
  agent.SetAction(app->request_method(), vtest::Action::kFloodFirst);

  EXPECT_EQ(app->Request(), 0);
  EXPECT_TRUE(app->events.empty()) << "events delivered from inside the call";
  EXPECT_TRUE(vtest::RunLoopUntil([&] { return app->events.size() >= static_cast<size_t>(kEvents); }, 60000));
  ASSERT_EQ(app->events.size(), static_cast<size_t>(kEvents));
  int out_of_order = 0;
  for (int i = 0; i < kEvents; ++i) out_of_order += app->events[i] != std::to_string(i);
  EXPECT_EQ(out_of_order, 0);

  agent.SetAction(app->request_method(), vtest::Action::kReply);
  EXPECT_EQ(app->Request(), 0);
  EXPECT_FALSE(HasStatus(*app, 1));
  EXPECT_EQ(app->Deinit(), 0);
}

}  // namespace
}  // namespace reltest
