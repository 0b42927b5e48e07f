// Proxy handle: creation, connection events and destruction.
#include <functional>

#include "VelmoraAIAppProxy_internal.h"
#include "proxy_fixture.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace vtest {
namespace {

constexpr int kUnsetResult = 0x5eed;

// A recognisable non-null handle that is never dereferenced. If create wrote anything to the out
// pointer before failing, even null, the comparison would show it.
rpc_port_proxy_VelmoraAIAppPort_h const kSentinel =
    reinterpret_cast<rpc_port_proxy_VelmoraAIAppPort_h>(static_cast<uintptr_t>(0x1234));

TEST(ProxyCreate, RejectsNullArgumentsAndLeavesOutPointer) {
  rpc_port_proxy_VelmoraAIAppPort_callback_s cbs = {nullptr, nullptr, nullptr};
  // Each case has exactly one bad argument, so a rejection can only come from that one.
  struct Case {
    const char *name;
    const char *appid;
    rpc_port_proxy_VelmoraAIAppPort_callback_s *callback;
    bool with_out;
  } cases[] = {
      {"null appid", nullptr, &cbs, true},
      {"null callback record", "org.velmora.test.x", nullptr, true},
      {"null out pointer", "org.velmora.test.x", &cbs, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    rpc_port_proxy_VelmoraAIAppPort_h h = kSentinel;
    EXPECT_EQ(-1, rpc_port_proxy_VelmoraAIAppPort_create(c.appid, c.callback, nullptr, c.with_out ? &h : nullptr));
    // Meaningful for the first two cases; in the third, h is not passed to create at all.
    EXPECT_EQ(kSentinel, h);
    const LogCapture::Line *line = log.Find(kProxyTag, "Invalid parameter");
    ASSERT_NE(nullptr, line);
    EXPECT_EQ(DLOG_ERROR, line->prio);
    EXPECT_EQ(0u, line->msg.find(ProxyPrefix("rpc_port_proxy_VelmoraAIAppPort_create"))) << line->msg;
  }
}

TEST(ProxyCreate, CopiesTheRecordAndTheAppId) {
  rpc_port_proxy_VelmoraAIAppPort_callback_s cbs = kRecordingCallbacks;
  std::string appid = "org.velmora.test.copy";
  rpc_port_proxy_VelmoraAIAppPort_h h = nullptr;
  ASSERT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_create(appid.c_str(), &cbs, nullptr, &h));
  // Both inputs are overwritten after create. The id keeps its length, so the new characters land
  // in the same buffer, and a handle that had kept the caller's pointer would now read a row of
  // x's.
  cbs = {nullptr, nullptr, nullptr};
  appid.assign(appid.size(), 'x');
  EXPECT_STREQ("org.velmora.test.copy", h->agent_appid);
  EXPECT_EQ(kRecordingCallbacks.connected, h->connected);
  EXPECT_EQ(kRecordingCallbacks.rejected, h->rejected);
  EXPECT_EQ(nullptr, h->user_data);
  // The port stays null until the connection is up; the invocations rely on this to tell whether
  // they may send.
  EXPECT_EQ(nullptr, h->port);
  EXPECT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_destroy(h));
}

TEST(ProxyNullHandle, EveryOperationRejectsIt) {
  bundle *b = bundle_create();
  rpc_port_array_char_h array = nullptr;
  ASSERT_EQ(0, rpc_port_array_char_create(&array));
  bundle *reply = nullptr;
  // Wraps every operation as a function returning int, so that calls with different signatures can
  // share one loop and one set of checks.
  struct Case {
    const char *func;
    std::function<int()> call;
  } cases[] = {
      {"rpc_port_proxy_VelmoraAIAppPort_connect", [] { return rpc_port_proxy_VelmoraAIAppPort_connect(nullptr); }},
      {"rpc_port_proxy_VelmoraAIAppPort_destroy", [] { return rpc_port_proxy_VelmoraAIAppPort_destroy(nullptr); }},
      {"rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb",
       [] { return rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb(nullptr, nullptr); }},
      {"rpc_port_proxy_VelmoraAIAppPort_invoke_unset_cb",
       [] { return rpc_port_proxy_VelmoraAIAppPort_invoke_unset_cb(nullptr); }},
      {"rpc_port_proxy_VelmoraAIAppPort_invoke_send",
       [b] { return rpc_port_proxy_VelmoraAIAppPort_invoke_send(nullptr, b); }},
      {"rpc_port_proxy_VelmoraAIAppPort_invoke_get",
       [b, &reply] { return rpc_port_proxy_VelmoraAIAppPort_invoke_get(nullptr, b, &reply); }},
      {"rpc_port_proxy_VelmoraAIAppPort_invoke_send_async",
       [b] {
         // The call returns nothing, so the lambda supplies the -1 that the loop expects. For the
         // two one-way operations the real evidence is the log and the untouched last result.
         rpc_port_proxy_VelmoraAIAppPort_invoke_send_async(nullptr, b);
         return -1;
       }},
      {"rpc_port_proxy_VelmoraAIAppPort_invoke_send_data",
       [b, array] {
         rpc_port_proxy_VelmoraAIAppPort_invoke_send_data(nullptr, array, b);
         return -1;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.func);
    LogCapture log;
    set_last_result(kUnsetResult);
    EXPECT_EQ(-1, c.call());
    EXPECT_EQ(kUnsetResult, get_last_result());
    // Checks that the line names the function that was called and not some helper it went through.
    EXPECT_TRUE(log.Contains(kProxyTag, ProxyPrefix(c.func)));
    EXPECT_TRUE(log.Contains(kProxyTag, "Invalid parameter"));
  }
  // The get case captures reply by reference, so this shows that the rejected call wrote nothing
  // to it.
  EXPECT_EQ(nullptr, reply);
  rpc_port_array_char_destroy(array);
  bundle_free(b);
}

TEST(ProxyConnect, RefusedConnectReturnsRpcPortResult) {
  // Nothing listens under this id and no package can start it.
  rpc_port_proxy_VelmoraAIAppPort_h h = nullptr;
  // The recording callbacks write through user_data, which is null here. That works because the
  // test never runs the loop, so no event is delivered.
  ASSERT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_create("org.velmora.test.nobody", &kRecordingCallbacks, nullptr, &h));
  LogCapture log;
  // connect passes on the rpc-port error code, unlike a null handle, for which it returns -1.
  EXPECT_EQ(RPC_PORT_ERROR_IO_ERROR, rpc_port_proxy_VelmoraAIAppPort_connect(h));
  EXPECT_TRUE(log.Contains(kProxyTag, "Failed to connect VelmoraAIAppPort(org.velmora.test.nobody)"));
  // A failed connect does not release the handle; the caller still has to destroy it.
  EXPECT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_destroy(h));
}

// Leaves connecting to each test, unlike a fixture that starts out connected, because the states
// before, during and after the connection are what is tested.
class ProxyLifecycleTest : public ProxyTest {
 protected:
  // Every invocation on handle_ fails with "Not connected" and records no
  // last result.
  void ExpectNotConnected() {
    bundle *b = MakeBundle({{proto::kKeyMethod, "m"}});
    rpc_port_array_char_h array = nullptr;
    rpc_port_array_char_create(&array);
    rpc_port_VelmoraAIAppPort_response_cb_h d =
        rpc_port_VelmoraAIAppPort_response_cb_create(RecordDelegateCall, false, &calls_);
    bundle *reply = nullptr;
    // Some tests have already sent requests, such as a registration, so the log is compared with
    // its earlier size and not expected to be empty.
    size_t before = agent_->Requests().size();

    LogCapture log;
    set_last_result(kUnsetResult);
    EXPECT_EQ(-1, rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb(handle_, d));
    EXPECT_EQ(-1, rpc_port_proxy_VelmoraAIAppPort_invoke_unset_cb(handle_));
    EXPECT_EQ(-1, rpc_port_proxy_VelmoraAIAppPort_invoke_send(handle_, b));
    EXPECT_EQ(-1, rpc_port_proxy_VelmoraAIAppPort_invoke_get(handle_, b, &reply));
    rpc_port_proxy_VelmoraAIAppPort_invoke_send_async(handle_, b);
    rpc_port_proxy_VelmoraAIAppPort_invoke_send_data(handle_, array, b);
    EXPECT_EQ(kUnsetResult, get_last_result());
    EXPECT_EQ(nullptr, reply);
    int not_connected = 0;
    for (const LogCapture::Line &l : log.lines())
      if (l.tag == kProxyTag && l.msg.find("> Not connected") != std::string::npos) not_connected++;
    // One line for each of the six invocations. The two one-way calls return nothing, so the count
    // is needed to show that they were refused as well.
    EXPECT_EQ(6, not_connected);
    // set_cb refused before taking the delegate: it is still the caller's.
    EXPECT_EQ(nullptr, g_list_find(handle_->delegates, d));
    // Destroyed directly because no handle has it in its list; a registered delegate is released
    // with dispose and its handle instead.
    EXPECT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_response_cb_destroy(d));
    EXPECT_EQ(before, agent_->Requests().size());
    rpc_port_array_char_destroy(array);
    bundle_free(b);
  }
};

TEST_F(ProxyLifecycleTest, ConnectedCallbackComesFromTheLoop) {
  Create();
  ASSERT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_connect(handle_));
  // A return of 0 from connect only means that the attempt has started. The event waits for the
  // loop, which has not run yet.
  EXPECT_EQ(0, events_.connected);
  ExpectNotConnected();  // connect returned, the connected callback has not run

  // Started after ExpectNotConnected, so the capture holds only what the connection itself logs.
  LogCapture log;
  ASSERT_TRUE(RunLoopUntil([this] { return events_.connected > 0; }));
  EXPECT_EQ(1, events_.connected);
  EXPECT_EQ(handle_, events_.last_handle);
  EXPECT_EQ(&events_, events_.last_user_data);
  // Both ports must be in place by the time the application is told, since it may invoke straight
  // from its connected callback.
  EXPECT_NE(nullptr, handle_->port);
  EXPECT_NE(nullptr, handle_->callback_port);
  const LogCapture::Line *line = log.Find(kProxyTag, "[__RPC_PORT__] endpoint(");
  ASSERT_NE(nullptr, line);
  EXPECT_EQ(DLOG_INFO, line->prio);
  EXPECT_EQ(0u, line->msg.find(ProxyPrefix("__VelmoraAIAppPort_on_connected"))) << line->msg;
  EXPECT_NE(std::string::npos, line->msg.find("port_name(VelmoraAIAppPort)")) << line->msg;

  // Nothing tried before the connection reached the agent: the first
  // request it sees is this one.
  bundle *b = MakeBundle({{proto::kKeyMethod, "ping"}});
  set_last_result(kUnsetResult);
  EXPECT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_invoke_send(handle_, b));
  EXPECT_EQ(0, get_last_result());
  std::vector<Request> r = agent_->Requests();
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ("ping", r[0].Method());
  bundle_free(b);
}

TEST_F(ProxyLifecycleTest, DisconnectEndsInvocationsButKeepsDelegates) {
  Connect();
  rpc_port_VelmoraAIAppPort_response_cb_h d = Register();
  agent_->Disconnect();
  ASSERT_TRUE(RunLoopUntil([this] { return events_.disconnected > 0; }));
  EXPECT_EQ(1, events_.disconnected);
  EXPECT_EQ(handle_, events_.last_handle);
  // Only the main port is cleared. Its null value is what turns later invocations into "Not
  // connected", while the callback port and the list of delegates stay with the handle.
  EXPECT_EQ(nullptr, handle_->port);
  EXPECT_NE(nullptr, handle_->callback_port);
  ExpectNotConnected();
  // Succeeds only if the handle still knows the delegate, so a disconnect must not have emptied
  // the list.
  EXPECT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_response_cb_dispose(handle_, d));
}

TEST_F(ProxyLifecycleTest, RejectedConnectionReportsRejected) {
  // Has to be set before connect, as the agent decides when the connection request arrives.
  agent_->SetAccept(false);
  Create();
  ASSERT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_connect(handle_));
  ASSERT_TRUE(RunLoopUntil([this] { return events_.rejected > 0; }));
  // Keeps the loop running a little longer, so that a repeated rejected event or a late
  // disconnected event would show up in the exact counts below.
  RunLoopFor(20);
  EXPECT_EQ(1, events_.rejected);
  EXPECT_EQ(0, events_.connected);
  EXPECT_EQ(0, events_.disconnected);
  EXPECT_EQ(handle_, events_.last_handle);
  ExpectNotConnected();
}

TEST_F(ProxyLifecycleTest, NullCallbacksOnlyTrackTheConnection) {
  rpc_port_proxy_VelmoraAIAppPort_callback_s none = {nullptr, nullptr, nullptr};
  // Stored in handle_ so that TearDown destroys it. Create cannot be used here because it installs
  // the recording callbacks.
  ASSERT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_create(app_id_.c_str(), &none, nullptr, &handle_));
  // Without callbacks events_ is never updated, so the log is the only sign of progress. The
  // capture must start before connect, or the connected line could be missed.
  LogCapture log;
  ASSERT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_connect(handle_));
  ASSERT_TRUE(RunLoopUntil([&log] { return log.Contains(kProxyTag, "__VelmoraAIAppPort_on_connected("); }));
  bundle *b = MakeBundle({{proto::kKeyMethod, "ping"}});
  EXPECT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_invoke_send(handle_, b));
  agent_->Disconnect();
  ASSERT_TRUE(RunLoopUntil([&log] { return log.Contains(kProxyTag, "__VelmoraAIAppPort_on_disconnected("); }));
  // The port is cleared even though there was no callback to call.
  EXPECT_EQ(nullptr, handle_->port);
  bundle_free(b);
}

// The application may destroy the handle from its own callbacks; the handle
// outlives the rpc-port handler that called them.
void DestroyInCallback(rpc_port_proxy_VelmoraAIAppPort_h h, void *user_data) {
  // h is gone after this line. The flag can still be set because it lives in the test and not in
  // the handle.
  EXPECT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_destroy(h));
  *static_cast<bool *>(user_data) = true;
}

TEST_F(ProxyLifecycleTest, DestroyFromConnectionCallbacks) {
  struct Case {
    const char *name;
    rpc_port_proxy_VelmoraAIAppPort_callback_s cbs;
    bool reject;
  } cases[] = {
      {"connected", {DestroyInCallback, nullptr, nullptr}, false},
      {"disconnected", {nullptr, DestroyInCallback, nullptr}, false},
      {"rejected", {nullptr, nullptr, DestroyInCallback}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // All three cases share one agent, so the setting is renewed every round; otherwise the
    // rejecting case would affect any case added after it.
    agent_->SetAccept(!c.reject);
    bool destroyed = false;
    rpc_port_proxy_VelmoraAIAppPort_h h = nullptr;
    // create takes a non-const pointer but copies the record, so casting away the const of the
    // loop variable does not lead to a change in the table.
    ASSERT_EQ(0,
              rpc_port_proxy_VelmoraAIAppPort_create(
                  app_id_.c_str(), const_cast<rpc_port_proxy_VelmoraAIAppPort_callback_s *>(&c.cbs), &destroyed, &h));
    rpc_port_VelmoraAIAppPort_response_cb_h d = nullptr;
    ASSERT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_connect(h));
    if (c.cbs.disconnected != nullptr) {
      // This case has no connected callback to wait for, so the wait watches the port instead.
      ASSERT_TRUE(RunLoopUntil([h] { return h->port != nullptr; }));
      // Registers a delegate first, so that the handle destroyed inside the disconnected callback
      // still has one in its list.
      d = rpc_port_VelmoraAIAppPort_response_cb_create(RecordDelegateCall, false, &calls_);
      EXPECT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb(h, d));
      agent_->Disconnect();
    }
    EXPECT_TRUE(RunLoopUntil([&destroyed] { return destroyed; }));
    // Lets the loop go on after the handle is gone, so that anything still queued for it would run
    // inside this test and not in a later one.
    RunLoopFor(20);
  }
}

}  // namespace
}  // namespace vtest
