// Connecting, rejection, disconnection and deinitialize, against the fake agent.
#include <gtest/gtest.h>

#include "asr_fixture.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace {

using asrtest::AsrTest;
using asrtest::Describe;
using asrtest::Events;
using asrtest::Recorder;

// Follows a handle from initialize to deinitialize, with a fake agent that can accept, reject,
// drop the connection or fail the delegate registration. Initialize returns before the connection
// exists; the main loop then completes it and the recorder collects the callbacks. Tests therefore
// run the loop until an entry or a log line appears, and run it a little longer where nothing more
// may come. Hooks on the recorder act from inside a callback, which is how deinitializing in the
// middle of an event is tried. The last two tests use no fixture and check failures of initialize
// and of the info functions.
TEST_F(AsrTest, ConnectionRegistersDelegateSendsModeThenReportsConnectedAndReady) {
  Recorder rec;
  std::vector<vtest::Request> at_connection;
  // The requests are copied inside the connection callback, because a look after the loop has run
  // could not tell what had been sent before it.
  rec.hook = [&](const std::string &entry) {
    if (entry == "conn(0,0)") at_connection = agent_->Requests();
  };
  velmora_ai_asr_h h = Init(&rec, 1);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return rec.events.size() >= 2; }));
  EXPECT_EQ(rec.events, (Events{"conn(0,0)", "state(0,1)"}));

  // By the connection callback the agent had the delegate and the mode.
  ASSERT_EQ(at_connection.size(), 2u);
  // Message 2 registers the delegate; it must not be a one-time registration, since it serves
  // events for as long as the connection lasts.
  EXPECT_EQ(at_connection[0].msg_id, 2);
  EXPECT_FALSE(at_connection[0].once);
  EXPECT_EQ(at_connection[1].msg_id, 4);
  // The mode is the 1 given to Init, and it travels after the method and the application id.
  EXPECT_EQ(Describe(at_connection[1].bundle), "method=asr_set_mode;appid=" + asrtest::AppId() + ";mode=1");

  // The state is answered locally: the next request the agent sees is the
  // synchronous foreach that follows.
  int state = -1;
  EXPECT_EQ(velmora_ai_asr_get_state(h, &state), 0);
  EXPECT_EQ(state, VELMORA_AI_ASR_STATE_READY);
  ASSERT_EQ(velmora_ai_asr_foreach_supported_languages(h, asrtest::IgnoreLanguage, nullptr), 0);
  std::vector<vtest::Request> requests = agent_->Requests();
  // Delegate, mode and foreach make three; a request sent by the state getter would have been a
  // fourth.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].Method(), proto::asr::kForeachSupportedLanguages);
}

TEST_F(AsrTest, RequestsFailBeforeConnectionAndAfterDisconnect) {
  Recorder rec;
  velmora_ai_asr_h h = Init(&rec);
  ASSERT_NE(h, nullptr);
  // The main loop has not run since Init, so the connection cannot be complete yet.
  for (const asrtest::Call &call : asrtest::AllRequests()) {
    EXPECT_EQ(call.fn(h), VELMORA_AI_ASR_ERROR_NOT_CONNECTED) << call.name;
    // The null check comes before the connection check and has its own error code.
    EXPECT_EQ(call.fn(nullptr), VELMORA_AI_ASR_ERROR_INVALID_PARAMETER) << call.name;
  }

  ASSERT_TRUE(vtest::RunLoopUntil([&] { return rec.events.size() >= 2; }));
  rec.events.clear();
  agent_->Disconnect();
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return !rec.events.empty(); }));
  // A disconnect is reported through the connection callback alone, with no state entry.
  EXPECT_EQ(rec.events, (Events{"conn(0,1)"}));
  // After a lost connection the calls return a different code from the one used before the first
  // connection.
  for (const asrtest::Call &call : asrtest::AllRequests())
    EXPECT_EQ(call.fn(h), VELMORA_AI_ASR_ERROR_OPERATION_FAILED) << call.name;

  // Only the connection's own requests ever reached the agent.
  std::vector<vtest::Request> requests = agent_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].msg_id, 2);
  EXPECT_EQ(requests[1].Method(), proto::asr::kSetMode);

  // Deinitialize still works and releases the proxy the disconnect left
  // behind (the sanitizer build reports it otherwise).
  rec.events.clear();
  Deinit(h);
  // The disconnect left the client in state 1, so that is the previous state reported here.
  EXPECT_EQ(rec.events, (Events{"state(1,0)"}));
  EXPECT_EQ(velmora_ai_asr_client_get_size(), 0);
}

TEST_F(AsrTest, RejectionIsReportedAndChangesNothingElse) {
  // Set before Init so that the connection attempt itself is turned down.
  agent_->SetAccept(false);
  Recorder rec;
  velmora_ai_asr_h h = Init(&rec);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return !rec.events.empty(); }));
  // Gives a stray state callback time to arrive before the list is compared.
  vtest::RunLoopFor(50);
  // The second value tells the cases apart: 0 for connected, 1 for disconnected and 2 for
  // rejected.
  EXPECT_EQ(rec.events, (Events{"conn(-13,2)"}));
  int state = -1;
  EXPECT_EQ(velmora_ai_asr_get_state(h, &state), VELMORA_AI_ASR_ERROR_NOT_CONNECTED);
  // A rejected handle keeps its proxy and its client record, so it still has to be deinitialized.
  EXPECT_NE(h->rpc_h, nullptr);
  ASSERT_NE(velmora_ai_asr_client_get(h), nullptr);
  EXPECT_EQ(velmora_ai_asr_client_get(h)->curr_state, 0);

  rec.events.clear();
  Deinit(h);
  // Deinitialize reports the change to 0 even when the state was 0 already.
  EXPECT_EQ(rec.events, (Events{"state(0,0)"}));
}

TEST_F(AsrTest, DeinitializeReportsNoneUnregistersAndCloses) {
  Recorder rec;
  velmora_ai_asr_h h = Connect(&rec);
  ASSERT_NE(h, nullptr);
  // Makes sure there is a connection to close, or the wait for zero at the end would prove
  // nothing.
  ASSERT_EQ(agent_->ConnectionCount(), 1);
  Deinit(h);
  // The state change only: no connection callback from deinitialize.
  EXPECT_EQ(rec.events, (Events{"state(1,0)"}));
  // Message 3 unregisters the delegate and must be the last request before the connection closes.
  EXPECT_EQ(agent_->Requests().back().msg_id, 3);
  EXPECT_EQ(velmora_ai_asr_client_get_size(), 0);
  EXPECT_TRUE(vtest::RunLoopUntil([&] { return agent_->ConnectionCount() == 0; }));
}

// An application may end the handle from inside any of its callbacks; the
// module must neither touch the released handle afterwards nor destroy the
// proxy while it is still delivering that event.
TEST_F(AsrTest, DeinitializeFromInsideCallbacks) {
  struct Case {
    const char *name;
    const char *trigger;  // the recorded entry inside which deinitialize runs
    // Makes the agent cause the event whose callback then ends the handle.
    std::function<void(vtest::FakeAgent *)> provoke;
    Events expected;
  };
  // In the final result row the handle ends inside the result callback, so the usual "state(1,1)"
  // must not follow; only deinitialize's own "state(1,0)" does. In the state row the client is
  // already in state 2 when its callback runs, hence "state(2,0)".
  const Case cases[] = {
      {"disconnected", "conn(0,1)", [](vtest::FakeAgent *a) { a->Disconnect(); }, {"conn(0,1)", "state(1,0)"}},
      {"final result",
       "result(0,done)",
       [](vtest::FakeAgent *a) {
         a->SendEvent(vtest::Str({{proto::kKeyMethod, proto::asr::kSendResult},
                                  {proto::asr::kKeyEvent, "0"},
                                  {proto::asr::kKeyData, "done"}}));
       },
       {"result(0,done)", "state(1,0)"}},
      {"state",
       "state(1,2)",
       [](vtest::FakeAgent *a) {
         a->SendEvent(vtest::Str({{proto::kKeyMethod, proto::asr::kSendSetState}, {proto::kKeyCurrState, "2"}}));
       },
       {"state(1,2)", "state(2,0)"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    velmora_ai_asr_h h = Connect(&rec);
    ASSERT_NE(h, nullptr);
    // A value that marks the call as not yet made; the wait below ends when the hook overwrites
    // it.
    int deinit_ret = -100;
    rec.hook = [&](const std::string &entry) {
      // Deinitialize records an entry of its own and so re-enters this hook; the comparison keeps
      // it from running twice.
      if (entry != c.trigger) return;
      // Taken off the fixture's list first, so that the list does not keep a handle that has been
      // released.
      handles_.erase(std::remove(handles_.begin(), handles_.end(), h), handles_.end());
      deinit_ret = velmora_ai_asr_deinitialize(h);
    };
    c.provoke(agent_.get());
    ASSERT_TRUE(vtest::RunLoopUntil([&] { return deinit_ret != -100; }));
    EXPECT_EQ(deinit_ret, 0);
    EXPECT_EQ(velmora_ai_asr_client_get_size(), 0);
    // The proxy is released on a later turn of the loop, closing the connection.
    EXPECT_TRUE(vtest::RunLoopUntil([&] { return agent_->ConnectionCount() == 0; }));
    // Extra turns of the loop would bring out a late callback on the released handle.
    vtest::RunLoopFor(20);
    EXPECT_EQ(rec.events, c.expected);
  }
}

// The state callback that deinitialize itself makes may not end the handle a
// second time: that call is refused and the first one completes.
TEST_F(AsrTest, DeinitializeFromItsOwnStateReportIsRefused) {
  Recorder rec;
  velmora_ai_asr_h h = Connect(&rec);
  ASSERT_NE(h, nullptr);
  int nested_ret = -100;
  rec.hook = [&](const std::string &entry) {
    if (entry == "state(1,0)") nested_ret = velmora_ai_asr_deinitialize(h);
  };
  Deinit(h);
  // The nested call gets the code of an invalid handle, although the outer call has not returned
  // yet.
  EXPECT_EQ(nested_ret, VELMORA_AI_ASR_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(rec.events, (Events{"state(1,0)"}));
  EXPECT_EQ(velmora_ai_asr_client_get_size(), 0);
}

TEST_F(AsrTest, FailedDelegateRegistrationLeavesHandleConnectedButDeaf) {
  // Must be in place before Init, since registration is part of connecting.
  agent_->SetCbReturn(-1);
  Recorder rec;
  vtest::LogCapture log;
  velmora_ai_asr_h h = Init(&rec);
  ASSERT_NE(h, nullptr);
  // No callback reports this failure to the application, so the log line is the only thing to wait
  // for.
  ASSERT_TRUE(
      vtest::RunLoopUntil([&] { return log.Contains("VELMORA_AI_ASR", "[ERROR] Fail to set response callback"); }));
  int state = -1;
  // Success here means the handle counts as connected; the state stays 0 because the ready step
  // was not reached.
  EXPECT_EQ(velmora_ai_asr_get_state(h, &state), 0);
  EXPECT_EQ(state, 0);

  // No mode was sent: the synchronous foreach comes right after set_cb.
  ASSERT_EQ(velmora_ai_asr_foreach_supported_languages(h, Recorder::OnLanguage, &rec), 0);
  std::vector<vtest::Request> requests = agent_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].msg_id, 2);
  EXPECT_EQ(requests[1].Method(), proto::asr::kForeachSupportedLanguages);

  agent_->SendEvent(vtest::Str(
      {{proto::kKeyMethod, proto::asr::kSendResult}, {proto::asr::kKeyEvent, "0"}, {proto::asr::kKeyData, "x"}}));
  // Absence of a callback cannot be waited for, so the loop runs for a fixed time.
  vtest::RunLoopFor(200);
  // The list has not been cleared since Init, so this also rules out a connection or state
  // callback.
  EXPECT_TRUE(rec.events.empty());
}

TEST(AsrInit, UnreachableAgentFailsAndLeavesNothing) {
  vtest::InstallPackage(VELMORA_ASR_AGENT_ID);  // installed, but nobody listens and no exec
  velmora_ai_asr_info_h info = nullptr;
  ASSERT_EQ(velmora_ai_asr_info_create(&info), 0);
  // A marker that is not null shows that the failed call itself sets the handle to null.
  velmora_ai_asr_h h = reinterpret_cast<velmora_ai_asr_h>(0x1);
  EXPECT_EQ(velmora_ai_asr_initialize(&h, info, nullptr, nullptr), VELMORA_AI_ASR_ERROR_SERVICE_UNAVAILABLE);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(velmora_ai_asr_client_get_size(), 0);
  // A failed initialize leaves the info with the caller, who still destroys it.
  EXPECT_EQ(velmora_ai_asr_info_destroy(info), 0);
}

TEST(AsrInit, ArgumentChecks) {
  vtest::InstallPackage(VELMORA_ASR_AGENT_ID);
  velmora_ai_asr_info_h info = nullptr;
  ASSERT_EQ(velmora_ai_asr_info_create(&info), 0);
  vtest::LogCapture log;

  velmora_ai_asr_h h = reinterpret_cast<velmora_ai_asr_h>(0x1);
  EXPECT_EQ(velmora_ai_asr_initialize(nullptr, info, nullptr, nullptr), VELMORA_AI_ASR_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(velmora_ai_asr_initialize(&h, nullptr, nullptr, nullptr), VELMORA_AI_ASR_ERROR_INVALID_PARAMETER);
  // Arguments are checked before the handle is written, unlike the unreachable agent case, where
  // it ends up null.
  EXPECT_EQ(h, reinterpret_cast<velmora_ai_asr_h>(0x1));
  EXPECT_EQ(velmora_ai_asr_client_get_size(), 0);
  // The colour escape sequences are part of the logged text and have to match too.
  EXPECT_TRUE(log.Contains("VELMORA_AI_ASR", "\033[0;31m* Critical * [ERROR] Invalid parameter\033[0;m"));
  EXPECT_EQ(velmora_ai_asr_deinitialize(nullptr), VELMORA_AI_ASR_ERROR_INVALID_PARAMETER);

  struct ModeCase {
    int mode;
    int expected;
  };
  // Modes 0 and 1 are the whole accepted range; 2 and -1 lie just outside it.
  for (const ModeCase &c : {ModeCase{0, 0}, ModeCase{1, 0}, ModeCase{2, -22}, ModeCase{-1, -22}})
    EXPECT_EQ(velmora_ai_asr_info_set_mode(info, c.mode), c.expected) << "mode " << c.mode;
  EXPECT_EQ(velmora_ai_asr_info_set_mode(nullptr, 0), VELMORA_AI_ASR_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(velmora_ai_asr_info_create(nullptr), VELMORA_AI_ASR_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(velmora_ai_asr_info_destroy(nullptr), VELMORA_AI_ASR_ERROR_INVALID_PARAMETER);
  // This text has a different prefix from the one checked above, so the earlier lines in the same
  // capture cannot satisfy it.
  EXPECT_TRUE(log.Contains("VELMORA_AI_ASR", "\033[0;31m* Critical * [PROXY] Invalid parameter\033[0;m"));
  EXPECT_EQ(velmora_ai_asr_info_destroy(info), 0);
}

}  // namespace
