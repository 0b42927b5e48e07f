// Invocations: what the agent receives, what comes back, and the reply wait.
#include <climits>

#include "VelmoraAIAppProxy_internal.h"
#include "proxy_fixture.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace vtest {
namespace {

// Planted as the last result before a call, so that "set to 0" can be told from "not touched". In
// these tests a completed exchange leaves 0, a failed send leaves RPC_PORT_ERROR_IO_ERROR, and a
// rejected argument leaves this value in place.
constexpr int kUnsetResult = 0x5eed;

class InvokeTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    Connect();
    // Tests index the request log from r[0], so it has to be empty when the test body starts.
    agent_->ClearRequests();
  }
};

// Makes the six calls once each, in the order of their message ids, then compares what the agent
// decoded. Call 0 (set_cb) is message 2, call 1 (unset_cb) is message 3, and so on up to call 5
// (send_data), which is message 7.
TEST_F(InvokeTest, RequestsAsTheAgentDecodesThem) {
  rpc_port_VelmoraAIAppPort_response_cb_h d =
      rpc_port_VelmoraAIAppPort_response_cb_create(RecordDelegateCall, true, &calls_);
  bundle *req = MakeBundle(
      {{proto::kKeyMethod, proto::asr::kStart}, {proto::kKeyAppId, "org.velmora.app"}, {"language", "en_US"}});
  // The value contains zero bytes, so its length is passed explicitly here and again in the
  // expected entry. Taken as a C string, it would end after the first byte.
  bundle_add_byte(req, "silence", "\x01\x00\x00\x00", 4);
  bundle *reply = nullptr;
  rpc_port_array_char_h array = nullptr;
  ASSERT_EQ(0, rpc_port_array_char_create(&array));
  // The literal is split because a, b and c are hex digits: written in one piece, "\xffabc" would
  // be read as a single escape. The length 4 + 3 = 7 is given because the data starts with a zero
  // byte.
  const std::string bytes(
      "\x00\x7f\x80\xff"
      "abc",
      7);
  ASSERT_EQ(0, rpc_port_array_char_set_array_chars(array, bytes.data(), static_cast<int>(bytes.size())));

  EXPECT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb(handle_, d));
  EXPECT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_invoke_unset_cb(handle_));
  EXPECT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_invoke_send(handle_, req));
  EXPECT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_invoke_get(handle_, req, &reply));
  rpc_port_proxy_VelmoraAIAppPort_invoke_send_async(handle_, req);
  rpc_port_proxy_VelmoraAIAppPort_invoke_send_data(handle_, array, req);
  // The last two calls are one-way and can return before the agent has read them, so the log is
  // only complete after this wait.
  ASSERT_TRUE(agent_->WaitForRequests(6));

  const Entries expected_bundle = {{proto::kKeyMethod, BUNDLE_TYPE_STR, proto::asr::kStart},
                                   {proto::kKeyAppId, BUNDLE_TYPE_STR, "org.velmora.app"},
                                   {"language", BUNDLE_TYPE_STR, "en_US"},
                                   {"silence", BUNDLE_TYPE_BYTE, std::string("\x01\x00\x00\x00", 4)}};
  std::vector<Request> r = agent_->Requests();
  ASSERT_EQ(6u, r.size());
  EXPECT_EQ(2, r[0].msg_id);
  EXPECT_EQ(1, r[0].delegate_id);
  // The agent sees the same sequence id the delegate got when it was created, which is what ties
  // the registration to this object.
  EXPECT_EQ(d->seq_id, r[0].seq_id);
  EXPECT_TRUE(r[0].once);
  EXPECT_EQ(3, r[1].msg_id);
  EXPECT_TRUE(r[1].bundle.empty());
  // Requests 2 to 5 all carry req, so one set of checks serves them: i = 2 is send with id 4, and
  // i = 5 is send_data with id 7. Entries are compared by position, so their order must survive
  // the trip too.
  for (int i = 2; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i + 2, r[i].msg_id);
    ASSERT_EQ(expected_bundle.size(), r[i].bundle.size());
    for (size_t k = 0; k < expected_bundle.size(); ++k) {
      EXPECT_EQ(expected_bundle[k].key, r[i].bundle[k].key);
      EXPECT_EQ(expected_bundle[k].type, r[i].bundle[k].type);
      EXPECT_EQ(expected_bundle[k].value, r[i].bundle[k].value);
    }
  }
  // send_async and send_data carry the same bundle; the array is what sets them apart.
  EXPECT_FALSE(r[4].has_array);
  EXPECT_TRUE(r[5].has_array);
  EXPECT_EQ(bytes, r[5].array);

  // The caller still owns what it passed.
  char *method = nullptr;
  // The string returned still belongs to req, so it is not freed and must be read before
  // bundle_free(req).
  bundle_get_str(req, proto::kKeyMethod, &method);
  EXPECT_STREQ(proto::asr::kStart, method);
  if (reply) bundle_free(reply);
  rpc_port_array_char_destroy(array);
  bundle_free(req);
}

// Sequence ids come from one counter shared by all handles, and are given out when a delegate is
// created, not when it is registered. Two delegates created back to back therefore differ by one
// even though they go to different connections.
TEST_F(InvokeTest, SequenceIdsCountAcrossHandles) {
  rpc_port_proxy_VelmoraAIAppPort_h second = nullptr;
  Events second_events;
  ASSERT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_create(app_id_.c_str(), &kRecordingCallbacks, &second_events, &second));
  ASSERT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_connect(second));
  ASSERT_TRUE(RunLoopUntil([&second_events] { return second_events.connected > 0; }));

  rpc_port_VelmoraAIAppPort_response_cb_h first =
      rpc_port_VelmoraAIAppPort_response_cb_create(RecordDelegateCall, false, &calls_);
  rpc_port_VelmoraAIAppPort_response_cb_h next =
      rpc_port_VelmoraAIAppPort_response_cb_create(RecordDelegateCall, false, &calls_);
  EXPECT_EQ(first->seq_id + 1, next->seq_id);
  // The id is the fixed delegate kind, unlike seq_id, which changes from one delegate to the next.
  EXPECT_EQ(1, first->id);
  EXPECT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb(handle_, first));
  EXPECT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb(second, next));

  // No wait is needed here: set_cb returns only after the agent's reply, so both requests are
  // already logged.
  std::vector<Request> r = agent_->Requests();
  ASSERT_EQ(2u, r.size());
  EXPECT_EQ(first->seq_id, r[0].seq_id);
  EXPECT_EQ(first->seq_id + 1, r[1].seq_id);
  EXPECT_FALSE(r[0].once);
  EXPECT_NE(r[0].instance, r[1].instance);
  // TearDown only destroys handle_, so this extra handle has to be destroyed by the test, while
  // second_events still exists.
  EXPECT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_destroy(second));
}

TEST_F(InvokeTest, AgentReturnValuesComeBackUnchanged) {
  bundle *req = MakeBundle({{proto::kKeyMethod, "m"}});
  // INT_MIN and INT_MAX cover both ends of the range. The -1 matters because the proxy also
  // returns -1 for its own failures: here it is the agent's answer and must pass through like the
  // others, with last result 0.
  for (int value : {0, 1, 42, -1, -22, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(value);
    agent_->SetReturn("m", value);
    agent_->SetCbReturn(value);
    agent_->SetUnsetCbReturn(value);
    bundle *reply = nullptr;
    set_last_result(kUnsetResult);
    EXPECT_EQ(value, rpc_port_proxy_VelmoraAIAppPort_invoke_send(handle_, req));
    EXPECT_EQ(0, get_last_result());
    set_last_result(kUnsetResult);
    EXPECT_EQ(value, rpc_port_proxy_VelmoraAIAppPort_invoke_get(handle_, req, &reply));
    EXPECT_EQ(0, get_last_result());
    EXPECT_NE(nullptr, reply);
    if (reply) bundle_free(reply);
    // In the first round no delegate has been registered yet, and the call must still reach the
    // agent and return its value.
    EXPECT_EQ(value, rpc_port_proxy_VelmoraAIAppPort_invoke_unset_cb(handle_));
    EXPECT_EQ(value, rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb(
                         handle_, rpc_port_VelmoraAIAppPort_response_cb_create(RecordDelegateCall, false, &calls_)));
  }
  bundle_free(req);
}

// The return value and the bundle travel in the same reply: the call returns 3 while the two
// entries arrive through the out pointer. The bundle then belongs to the caller, who frees it.
TEST_F(InvokeTest, GetHandsOverTheReplyBundle) {
  agent_->SetReplyBundle(proto::asr::kGetPrivateData,
                         Str({{proto::kKeyMethod, proto::asr::kGetPrivateData}, {"data", "secret value"}}));
  agent_->SetReturn(proto::asr::kGetPrivateData, 3);
  bundle *req = MakeBundle({{proto::kKeyMethod, proto::asr::kGetPrivateData}, {"key", "k"}});
  bundle *reply = nullptr;
  EXPECT_EQ(3, rpc_port_proxy_VelmoraAIAppPort_invoke_get(handle_, req, &reply));
  ASSERT_NE(nullptr, reply);
  Entries got = BundleEntries(reply);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(proto::kKeyMethod, got[0].key);
  EXPECT_EQ("data", got[1].key);
  EXPECT_EQ("secret value", got[1].value);
  bundle_free(reply);

  // Without a rule the reply is an empty bundle.
  reply = nullptr;
  bundle *other = MakeBundle({{proto::kKeyMethod, "other"}});
  EXPECT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_invoke_get(handle_, other, &reply));
  // reply was reset to null above, so a non-null pointer here shows that this call produced a
  // bundle of its own and did not leave the freed one behind.
  ASSERT_NE(nullptr, reply);
  EXPECT_EQ(0, bundle_get_count(reply));
  bundle_free(reply);
  bundle_free(other);
  bundle_free(req);
}

// A synchronous call has to keep reading the main port until its own reply turns up. The agent
// returns 17 and not the default 0, so a result taken from a stray parcel would not pass
// unnoticed.
TEST_F(InvokeTest, StrayMainPortParcelsAreDropped) {
  bundle *req = MakeBundle({{proto::kKeyMethod, "m"}});
  agent_->SetReturn("m", 17);
  agent_->SetReplyBundle("m", Str({{"k", "v"}}));

  // Strays waiting before the request, of several message ids.
  for (int id : {1, 2, 7, -1}) agent_->SendStrayMain(id);
  EXPECT_EQ(17, rpc_port_proxy_VelmoraAIAppPort_invoke_send(handle_, req));

  // A stray written just ahead of the reply, for each synchronous call.
  agent_->SetAction("m", Action::kStrayFirst);
  // set_cb and unset_cb take no request bundle that could name a method, so the agent's actions
  // for them are set under these fixed keys.
  agent_->SetAction("#set_cb", Action::kStrayFirst);
  agent_->SetAction("#unset_cb", Action::kStrayFirst);
  // 5, 6 and 17 differ so that each call can be seen to return its own reply and not that of a
  // neighbour.
  agent_->SetCbReturn(5);
  agent_->SetUnsetCbReturn(6);
  EXPECT_EQ(17, rpc_port_proxy_VelmoraAIAppPort_invoke_send(handle_, req));
  bundle *reply = nullptr;
  EXPECT_EQ(17, rpc_port_proxy_VelmoraAIAppPort_invoke_get(handle_, req, &reply));
  ASSERT_NE(nullptr, reply);
  EXPECT_EQ(1, bundle_get_count(reply));
  bundle_free(reply);
  EXPECT_EQ(5, rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb(
                   handle_, rpc_port_VelmoraAIAppPort_response_cb_create(RecordDelegateCall, false, &calls_)));
  EXPECT_EQ(6, rpc_port_proxy_VelmoraAIAppPort_invoke_unset_cb(handle_));
  bundle_free(req);
}

TEST_F(InvokeTest, ConnectionLostDuringTheWait) {
  // Both ways of losing the agent must look the same to the caller: -1, no reply bundle and one
  // logged error.
  for (Action action : {Action::kDrop, Action::kKill}) {
    SCOPED_TRACE(action == Action::kDrop ? "drop" : "kill");
    if (action == Action::kKill) {
      // A fresh agent and connection for the second round.
      ASSERT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_destroy(handle_));
      // Cleared at once so that TearDown does not destroy the handle a second time if the round
      // stops before Connect stores a new one.
      handle_ = nullptr;
      agent_.reset();
      // Has to change before the new agent is built and before Connect, because both take the id
      // from app_id_.
      app_id_ += ".kill";
      agent_.reset(new FakeAgent(app_id_));
      // The first round left connected at 1. Without this reset, the wait inside Connect would end
      // immediately, before the new connection is up, and the later wait for disconnected would be
      // satisfied by the old event.
      events_ = Events();
      Connect();
    }
    agent_->SetAction("m", action);
    bundle *req = MakeBundle({{proto::kKeyMethod, "m"}});
    // A non-null marker that is never dereferenced or freed. Starting from null would not show
    // whether the failing call had written null to the out pointer or left it alone.
    bundle *const kUntouched = reinterpret_cast<bundle *>(static_cast<uintptr_t>(0x1));
    bundle *reply = kUntouched;
    LogCapture log;
    set_last_result(kUnsetResult);
    EXPECT_EQ(-1, rpc_port_proxy_VelmoraAIAppPort_invoke_get(handle_, req, &reply));
    // The last result is 0 because the request itself was sent; only the wait for the reply
    // failed. The agent's log confirms this below, with message 5 as its final entry.
    EXPECT_EQ(0, get_last_result());
    EXPECT_EQ(kUntouched, reply);
    const LogCapture::Line *line = log.Find(kProxyTag, "Invalid protocol");
    ASSERT_NE(nullptr, line);
    EXPECT_EQ(DLOG_ERROR, line->prio);
    // A position of 0 means that the message starts with the prefix naming the failing function.
    EXPECT_EQ(0u, line->msg.find(ProxyPrefix("rpc_port_proxy_VelmoraAIAppPort_invoke_get"))) << line->msg;
    std::vector<Request> r = agent_->Requests();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(5, r.back().msg_id);
    // The synchronous call does not replace the event: the application still hears of the loss,
    // once the loop runs.
    ASSERT_TRUE(RunLoopUntil([this] { return events_.disconnected > 0; }));
    bundle_free(req);
  }
}

TEST_F(InvokeTest, FailedSendIsReportedWithoutWaiting) {
  // The agent has closed the connection, but the proxy has not yet seen the
  // disconnected event: the port is still set and sending fails.
  agent_->Disconnect();
  // Waits without running the main loop, and nothing before the calls below may run it either. The
  // disconnected event would clear the port, and the calls would then stop at "Not connected"
  // without setting a last result.
  ASSERT_TRUE(agent_->WaitForConnectionCount(0));
  bundle *req = MakeBundle({{proto::kKeyMethod, "m"}});
  rpc_port_array_char_h array = nullptr;
  rpc_port_array_char_create(&array);
  ASSERT_NE(nullptr, handle_->port);

  LogCapture log;
  set_last_result(kUnsetResult);
  EXPECT_EQ(-1, rpc_port_proxy_VelmoraAIAppPort_invoke_send(handle_, req));
  EXPECT_EQ(RPC_PORT_ERROR_IO_ERROR, get_last_result());
  EXPECT_TRUE(log.Contains(kProxyTag, "Failed to send parcel. result(-5)"));
  // The call did not wait for a reply that cannot come.
  EXPECT_FALSE(log.Contains(kProxyTag, "Invalid protocol"));

  set_last_result(kUnsetResult);
  // Neither one-way call has a return value, so the last result is the only way the caller learns
  // that sending failed.
  rpc_port_proxy_VelmoraAIAppPort_invoke_send_async(handle_, req);
  EXPECT_EQ(RPC_PORT_ERROR_IO_ERROR, get_last_result());
  set_last_result(kUnsetResult);
  rpc_port_proxy_VelmoraAIAppPort_invoke_send_data(handle_, array, req);
  EXPECT_EQ(RPC_PORT_ERROR_IO_ERROR, get_last_result());
  // The earlier calls logged the same failure text, so the line is looked up by function name,
  // including the opening bracket.
  const LogCapture::Line *line = log.Find(kProxyTag, "invoke_send_data(");
  ASSERT_NE(nullptr, line);
  EXPECT_NE(std::string::npos, line->msg.find("Failed to send parcel. result(-5)"));

  ASSERT_TRUE(RunLoopUntil([this] { return events_.disconnected > 0; }));
  rpc_port_array_char_destroy(array);
  bundle_free(req);
}

TEST_F(InvokeTest, OneWayRequestsReadNoReply) {
  bundle *req = MakeBundle({{proto::kKeyMethod, proto::asr::kSendAudio}});
  rpc_port_array_char_h empty = nullptr;
  rpc_port_array_char_h full = nullptr;
  ASSERT_EQ(0, rpc_port_array_char_create(&empty));
  ASSERT_EQ(0, rpc_port_array_char_create(&full));
  std::string pcm(3200, '\0');
  // Fills the buffer with a repeating pattern: 0, 7, 14 up to 252 at i = 36, then 259 wraps to 3.
  // As 7 is odd, every 256 steps cover all byte values, zero included.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>(i * 7);
  ASSERT_EQ(0, rpc_port_array_char_set_array_chars(full, pcm.data(), static_cast<int>(pcm.size())));
  agent_->SetReturn("after", 9);
  bundle *after = MakeBundle({{proto::kKeyMethod, "after"}});

  set_last_result(kUnsetResult);
  rpc_port_proxy_VelmoraAIAppPort_invoke_send_data(handle_, empty, req);
  EXPECT_EQ(0, get_last_result());
  rpc_port_proxy_VelmoraAIAppPort_invoke_send_data(handle_, full, req);
  set_last_result(kUnsetResult);
  rpc_port_proxy_VelmoraAIAppPort_invoke_send_async(handle_, req);
  EXPECT_EQ(0, get_last_result());
  // The one-way calls took no reply from the port: the next call gets its own.
  EXPECT_EQ(9, rpc_port_proxy_VelmoraAIAppPort_invoke_send(handle_, after));

  std::vector<Request> r = agent_->Requests();
  ASSERT_EQ(4u, r.size());
  EXPECT_EQ(7, r[0].msg_id);
  EXPECT_TRUE(r[0].has_array);
  // An empty array is still sent as an array; has_array tells it from a request without one.
  EXPECT_EQ("", r[0].array);
  EXPECT_EQ(proto::asr::kSendAudio, r[0].Method());
  EXPECT_EQ(7, r[1].msg_id);
  EXPECT_EQ(pcm, r[1].array);
  EXPECT_EQ(proto::asr::kSendAudio, r[1].Method());
  EXPECT_EQ(6, r[2].msg_id);
  EXPECT_EQ(4, r[3].msg_id);
  // The array stays the caller's and unchanged.
  char *out = nullptr;
  int size = 0;
  ASSERT_EQ(0, rpc_port_array_char_get_array_chars(full, &out, &size));
  EXPECT_EQ(pcm, std::string(out, static_cast<size_t>(size)));
  // get_array_chars hands out a separate copy, which the caller releases with free.
  free(out);
  rpc_port_array_char_destroy(empty);
  rpc_port_array_char_destroy(full);
  bundle_free(after);
  bundle_free(req);
}

TEST_F(InvokeTest, NullArgumentsAreRejectedBeforeAnythingIsSent) {
  bundle *req = MakeBundle({{proto::kKeyMethod, "m"}});
  rpc_port_array_char_h array = nullptr;
  rpc_port_array_char_create(&array);
  LogCapture log;
  set_last_result(kUnsetResult);
  EXPECT_EQ(-1, rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb(handle_, nullptr));
  EXPECT_EQ(-1, rpc_port_proxy_VelmoraAIAppPort_invoke_send(handle_, nullptr));
  EXPECT_EQ(-1, rpc_port_proxy_VelmoraAIAppPort_invoke_get(handle_, nullptr, nullptr));
  EXPECT_EQ(-1, rpc_port_proxy_VelmoraAIAppPort_invoke_get(handle_, req, nullptr));
  rpc_port_proxy_VelmoraAIAppPort_invoke_send_async(handle_, nullptr);
  rpc_port_proxy_VelmoraAIAppPort_invoke_send_data(handle_, nullptr, req);
  rpc_port_proxy_VelmoraAIAppPort_invoke_send_data(handle_, array, nullptr);
  // One check covers all seven calls: if one of them had got as far as sending, the planted value
  // would be gone.
  EXPECT_EQ(kUnsetResult, get_last_result());
  int invalid = 0;
  for (const LogCapture::Line &l : log.lines())
    if (l.tag == kProxyTag && l.msg.find("> Invalid parameter") != std::string::npos) invalid++;
  // Seven rejections: set_cb, send, get twice, send_async and send_data twice. The second get
  // passes a valid request, so its out pointer is tested separately.
  EXPECT_EQ(7, invalid);
  // Gives a request sent by mistake time to reach the agent before the log is declared empty.
  RunLoopFor(20);
  EXPECT_TRUE(agent_->Requests().empty());
  // The refused null delegate must not have left an entry in the handle's list.
  EXPECT_EQ(nullptr, handle_->delegates);
  rpc_port_array_char_destroy(array);
  bundle_free(req);
}

}  // namespace
}  // namespace vtest
