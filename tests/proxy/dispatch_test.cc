// Delegates: callback messages from the agent reaching their delegate, and
// the delegates' own lifetime.
#include <cstdio>

#include "VelmoraAIAppProxy_internal.h"
#include "proxy_fixture.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace vtest {
namespace {

class DispatchTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    Connect();
  }

  // Sends a callback message and runs the loop until the proxy has handled
  // it (its received handler logs once per parcel it takes).
  void Deliver(int msg_id, int delegate_id, int seq_id, bool once,
               const Entries &event = Str({{proto::kKeyMethod, "e"}}), const std::string &text = "agent-text") {
    size_t before = ReceivedLines();
    agent_->SendRawEvent(msg_id, delegate_id, seq_id, once, text, event);
    ASSERT_TRUE(RunLoopUntil([this, before] { return ReceivedLines() > before; }));
  }

  // Lines logged by the received handler so far: its closing info line, or
  // its protocol error.
  size_t ReceivedLines() const {
    size_t n = 0;
    for (const LogCapture::Line &l : log_.lines())
      if (l.msg.find(ProxyPrefix("__VelmoraAIAppPort_on_received")) == 0) n++;
    return n;
  }

  // Warning or error lines under the proxy tag.
  std::vector<std::string> Problems() const {
    std::vector<std::string> out;
    for (const LogCapture::Line &l : log_.lines())
      if (l.tag == kProxyTag && l.prio >= DLOG_WARN) out.push_back(l.msg);
    return out;
  }

  LogCapture log_;
};

TEST_F(DispatchTest, EventReachesItsDelegateWithTextAndBundle) {
  rpc_port_VelmoraAIAppPort_response_cb_h d = Register(false);
  agent_->SendEvent(Str({{proto::kKeyMethod, proto::asr::kSendResult}, {"event", "0"}, {"result", "hello"}}), "",
                    "org.velmora.asr");
  ASSERT_TRUE(RunLoopUntil([this] { return calls_.size() == 1; }));
  EXPECT_EQ(&calls_, calls_[0].user_data);
  EXPECT_EQ("org.velmora.asr", calls_[0].text);
  ASSERT_EQ(3u, calls_[0].data.size());
  EXPECT_EQ(proto::kKeyMethod, calls_[0].data[0].key);
  EXPECT_EQ(proto::asr::kSendResult, calls_[0].data[0].value);
  EXPECT_EQ("hello", calls_[0].data[2].value);

  // A delegate created with once = false stays, whatever the messages say.
  Deliver(1, 1, d->seq_id, true);
  Deliver(1, 1, d->seq_id, false);
  EXPECT_EQ(3u, calls_.size());
  EXPECT_TRUE(Problems().empty());
  const LogCapture::Line *line = log_.Find(kProxyTag, ProxyPrefix("__VelmoraAIAppPort_on_received"));
  ASSERT_NE(nullptr, line);
  EXPECT_EQ(DLOG_INFO, line->prio);
  EXPECT_NE(std::string::npos, line->msg.find("[__RPC_PORT__] endpoint(")) << line->msg;
  EXPECT_NE(nullptr, g_list_find(handle_->delegates, d));
}

TEST_F(DispatchTest, OnceDelegateIsDroppedAfterItsFirstEvent) {
  rpc_port_VelmoraAIAppPort_response_cb_h keep = Register(false);
  rpc_port_VelmoraAIAppPort_response_cb_h once = Register(true);
  const int seq = once->seq_id;
  Deliver(1, 1, seq, false);
  ASSERT_EQ(1u, calls_.size());
  EXPECT_EQ(1u, g_list_length(handle_->delegates));
  EXPECT_EQ(keep, handle_->delegates->data);

  Deliver(1, 1, seq, false);  // finds nothing, says nothing
  EXPECT_EQ(1u, calls_.size());
  EXPECT_TRUE(Problems().empty());
  Deliver(1, 1, keep->seq_id, false);
  EXPECT_EQ(2u, calls_.size());
}

TEST_F(DispatchTest, FirstOfTwoEqualDelegatesWins) {
  std::vector<DelegateCall> second_calls;
  rpc_port_VelmoraAIAppPort_response_cb_h first = Register(false);
  rpc_port_VelmoraAIAppPort_response_cb_h second =
      rpc_port_VelmoraAIAppPort_response_cb_create(RecordDelegateCall, false, &second_calls);
  second->seq_id = first->seq_id;  // only a peer's read function could do this
  ASSERT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb(handle_, second));

  Deliver(1, 1, first->seq_id, false);
  Deliver(1, 1, first->seq_id, false);
  EXPECT_EQ(2u, calls_.size());
  EXPECT_TRUE(second_calls.empty());
  // With the first gone, the second matches.
  ASSERT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_response_cb_dispose(handle_, first));
  Deliver(1, 1, second->seq_id, false);
  EXPECT_EQ(2u, calls_.size());
  EXPECT_EQ(1u, second_calls.size());
}

TEST_F(DispatchTest, MalformedAndUnmatchedMessages) {
  rpc_port_VelmoraAIAppPort_response_cb_h d = Register(false);
  struct Case {
    const char *name;
    int msg_id;
    int delegate_id;
    int seq_delta;
    const char *problem;  // expected warning/error, or nullptr for none
    const char *func;
    log_priority prio;
  } cases[] = {
      {"unknown delegate id", 1, 2, 0, "Unknown id(2)", "__VelmoraAIAppPort_process_received_event", DLOG_WARN},
      {"negative delegate id", 1, -7, 0, "Unknown id(-7)", "__VelmoraAIAppPort_process_received_event", DLOG_WARN},
      {"result message on the callback port", 0, 1, 0, "Invalid protocol", "__VelmoraAIAppPort_on_received",
       DLOG_ERROR},
      {"request id on the callback port", 4, 1, 0, "Invalid protocol", "__VelmoraAIAppPort_on_received", DLOG_ERROR},
      {"no delegate with this sequence id", 1, 1, 1000, nullptr, nullptr, DLOG_INFO},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    Deliver(c.msg_id, c.delegate_id, d->seq_id + c.seq_delta, false);
    EXPECT_TRUE(calls_.empty());
    std::vector<std::string> problems = Problems();
    if (c.problem == nullptr) {
      EXPECT_TRUE(problems.empty());
      continue;
    }
    ASSERT_EQ(1u, problems.size());
    const LogCapture::Line *line = log_.Find(kProxyTag, c.problem);
    ASSERT_NE(nullptr, line);
    EXPECT_EQ(c.prio, line->prio);
    EXPECT_EQ(0u, line->msg.find(ProxyPrefix(c.func))) << line->msg;
    // A message rejected by its id skips the closing info line.
    bool closing = log_.Contains(kProxyTag, "[__RPC_PORT__]");
    EXPECT_EQ(c.msg_id == 1, closing);
  }
  // The connection and the delegate are fine afterwards.
  Deliver(1, 1, d->seq_id, false);
  EXPECT_EQ(1u, calls_.size());
}

TEST_F(DispatchTest, DelegateWithoutCallbackIsSkipped) {
  rpc_port_VelmoraAIAppPort_response_cb_h none = rpc_port_VelmoraAIAppPort_response_cb_create(nullptr, true, nullptr);
  ASSERT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb(handle_, none));
  Deliver(1, 1, none->seq_id, false);
  EXPECT_TRUE(Problems().empty());
  EXPECT_EQ(nullptr, handle_->delegates);  // once: dropped like any other
}

TEST_F(DispatchTest, DisposeAndDestroyOfDelegates) {
  rpc_port_VelmoraAIAppPort_response_cb_h registered = Register(false);
  rpc_port_VelmoraAIAppPort_response_cb_h loose =
      rpc_port_VelmoraAIAppPort_response_cb_create(RecordDelegateCall, false, &calls_);

  // Not registered with this handle: -1, no message, still allocated.
  log_.Clear();
  EXPECT_EQ(-1, rpc_port_proxy_VelmoraAIAppPort_response_cb_dispose(handle_, loose));
  EXPECT_TRUE(Problems().empty());
  EXPECT_EQ(1, loose->id);

  // Null arguments: both pointers in the message.
  struct Case {
    rpc_port_proxy_VelmoraAIAppPort_h h;
    rpc_port_VelmoraAIAppPort_response_cb_h d;
  } cases[] = {{nullptr, loose}, {handle_, nullptr}, {nullptr, nullptr}};
  for (const Case &c : cases) {
    log_.Clear();
    EXPECT_EQ(-1, rpc_port_proxy_VelmoraAIAppPort_response_cb_dispose(c.h, c.d));
    char expected[128];
    std::snprintf(expected, sizeof expected, "> Invalid handle %p %p", static_cast<void *>(c.h),
                  static_cast<void *>(c.d));
    EXPECT_TRUE(log_.Contains(kProxyTag, expected)) << expected;
  }

  // Disposed: gone from the handle, and its events find nothing.
  const int seq = registered->seq_id;
  EXPECT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_response_cb_dispose(handle_, registered));
  EXPECT_EQ(nullptr, handle_->delegates);
  Deliver(1, 1, seq, false);
  EXPECT_TRUE(calls_.empty());

  log_.Clear();
  EXPECT_EQ(-1, rpc_port_proxy_VelmoraAIAppPort_response_cb_destroy(nullptr));
  EXPECT_TRUE(log_.Contains(kProxyTag, ProxyPrefix("rpc_port_proxy_VelmoraAIAppPort_response_cb_destroy")));
  EXPECT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_response_cb_destroy(loose));
}

TEST_F(DispatchTest, HandleDestroyedFromADelegateCallback) {
  struct Ctx {
    rpc_port_proxy_VelmoraAIAppPort_h h;
    int calls;
  } ctx{handle_, 0};
  auto cb = [](void *user_data, const char *, bundle *) {
    auto *c = static_cast<Ctx *>(user_data);
    c->calls++;
    EXPECT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_destroy(c->h));
  };
  // A once-delegate: the proxy still has to drop it after the callback.
  rpc_port_VelmoraAIAppPort_response_cb_h d = rpc_port_VelmoraAIAppPort_response_cb_create(cb, true, &ctx);
  ASSERT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb(handle_, d));
  Register(false);    // and one more left for destroy to free
  handle_ = nullptr;  // the callback destroys it
  agent_->SendRawEvent(1, 1, d->seq_id, false, "t", Str({{proto::kKeyMethod, "e"}}));
  ASSERT_TRUE(RunLoopUntil([&ctx] { return ctx.calls > 0; }));
  RunLoopFor(20);
  EXPECT_EQ(1, ctx.calls);
  EXPECT_TRUE(agent_->WaitForConnectionCount(0));
}

}  // namespace
}  // namespace vtest
