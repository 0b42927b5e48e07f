// Events from the NLU agent and the callback registration API.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <bundle.h>

#include "nlu_test_util.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace {

using nlutest::kTag;
using nlutest::NluAgentTest;
using nlutest::Recorder;

// Checks how the NLU client reacts to the agent's events and to callback registration. An event is
// a set of strings whose method entry selects the handler; the Recorder's callbacks then append
// one line of text per call to rec_.calls. Callbacks may come later from the main loop, so the
// tests run it until the expected lines are there, and often a little longer to catch extra ones.
// Further tests call the state handler directly and go through the registration functions with
// handles that lack a proxy or are not registered.
constexpr const char *kFailed = "-1073741827";  // VELMORA_AI_NLU_ERROR_OPERATION_FAILED

// One event and its outcome: the entries sent, the Recorder's lines in the order of the calls, and
// whether the client must log the event as invalid. A case with no expected lines still has to
// reach the client.
struct DispatchCase {
  const char *name;
  vtest::Entries event;
  std::vector<std::string> expected;
  bool invalid;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failures instead of the object's raw bytes.
void PrintTo(const DispatchCase &c, std::ostream *os) { *os << c.name; }

using NluEventTest = NluAgentTest;

class NluDispatchTest : public NluAgentTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(NluDispatchTest, EventReachesItsCallbacks) {
  const DispatchCase &c = GetParam();
  Connect();
  // The languages callback is passed along with the request itself, so the client has to be asked
  // once before a languages event can reach it.
  ASSERT_EQ(velmora_ai_nlu_foreach_supported_languages(nlu_, Recorder::OnLanguage, &rec_), VELMORA_AI_NLU_ERROR_NONE);
  vtest::LogCapture log;
  agent_->SendEvent(c.event, "", "org.example.sender");
  // Both conditions are needed. Where no call is expected the count is met at once, and only the
  // log line shows that the event arrived; where calls are expected, they may come after that
  // line, as the state callback does from a timer.
  ASSERT_TRUE(vtest::RunLoopUntil([&] {
    return log.Contains(kTag, "[PROXY] response callback is invoked. appID(org.example.sender)") &&
           rec_.calls.size() >= c.expected.size();
  }));
  vtest::RunLoopFor(30);  // nothing more may follow
  EXPECT_EQ(rec_.calls, c.expected);
  EXPECT_FALSE(rec_.wrong_user_data);
  // Without a call no callback has seen a handle, so there is nothing to compare.
  if (!rec_.calls.empty()) {
    EXPECT_EQ(rec_.seen_handle, nlu_);
  }
  // Find returns null when there is no such line, so one lookup serves both for whether it was
  // logged and for its level.
  const auto *invalid = log.Find(kTag, " : Invalid msg");
  EXPECT_EQ(invalid != nullptr, c.invalid);
  if (invalid != nullptr) {
    EXPECT_EQ(invalid->prio, DLOG_ERROR);
  }
}

// The method is matched by its beginning: "nlu_send_errorX" still counts as an error event, while
// "nlu_send_erro", one letter short, is invalid. A missing text entry does not stop the event; the
// callback gets null, recorded as "(null)". An error event calls the action callback first and
// then the error callback, which gets the fixed code in kFailed. In the state case the client was
// in state 1, so "2" gives "state 1 2".
INSTANTIATE_TEST_SUITE_P(
    Methods, NluDispatchTest,
    ::testing::Values(DispatchCase{"Languages",
                                   vtest::Str({{proto::kKeyMethod, proto::nlu::kForeachSupportedLanguages},
                                               {proto::nlu::kKeyLanguage1, "en_US"},
                                               {proto::nlu::kKeyLanguage2, "ko_KR"}}),
                                   {"lang en_US", "lang ko_KR"},
                                   false},
                      DispatchCase{"LanguagesSecondMissing",
                                   vtest::Str({{proto::kKeyMethod, proto::nlu::kForeachSupportedLanguages},
                                               {proto::nlu::kKeyLanguage1, "en_US"}}),
                                   {"lang en_US", "lang (null)"},
                                   false},
                      DispatchCase{"LanguagesWithSuffix",
                                   vtest::Str({{proto::kKeyMethod, "nlu_foreach_supported_languages_v2"},
                                               {proto::nlu::kKeyLanguage1, "a"},
                                               {proto::nlu::kKeyLanguage2, "b"}}),
                                   {"lang a", "lang b"},
                                   false},
                      DispatchCase{"ActionResult",
                                   vtest::Str({{proto::kKeyMethod, proto::nlu::kHandleUttResponse},
                                               {proto::nlu::kKeyUttResult, "{\"intent\":\"light_on\"}"}}),
                                   {"action {\"intent\":\"light_on\"}"},
                                   false},
                      DispatchCase{"ActionResultMissing",
                                   vtest::Str({{proto::kKeyMethod, proto::nlu::kHandleUttResponse}}),
                                   {"action (null)"},
                                   false},
                      DispatchCase{"ErrorGoesToActionThenError",
                                   vtest::Str({{proto::kKeyMethod, proto::nlu::kSendError},
                                               {proto::nlu::kKeyUttResult, "model missing"}}),
                                   {"action model missing", std::string("error ") + kFailed + " model missing"},
                                   false},
                      DispatchCase{"ErrorWithSuffix",
                                   vtest::Str({{proto::kKeyMethod, "nlu_send_errorX"}}),
                                   {"action (null)", std::string("error ") + kFailed + " (null)"},
                                   false},
                      DispatchCase{
                          "State",
                          vtest::Str({{proto::kKeyMethod, proto::nlu::kSendSetState}, {proto::kKeyCurrState, "2"}}),
                          {"state 1 2"},
                          false},
                      DispatchCase{"ShortOfLiteral",
                                   vtest::Str({{proto::kKeyMethod, "nlu_send_erro"}, {proto::nlu::kKeyUttResult, "x"}}),
                                   {},
                                   true},
                      DispatchCase{"UnknownMethod", vtest::Str({{proto::kKeyMethod, proto::nlu::kGetState}}), {}, true},
                      DispatchCase{"NoMethod", vtest::Str({{proto::nlu::kKeyUttResult, "x"}}), {}, true}),
    [](const ::testing::TestParamInfo<DispatchCase> &p) { return std::string(p.param.name); });

// Each event updates the record at once but leaves its callback to a timer, which reads the record
// only when it runs. The first event makes the states 1 and 2, the second 2 and 3, and then both
// timers report "state 2 3"; the step from 1 to 2 reaches no callback.
TEST_F(NluEventTest, TwoStateEventsBeforeTheTimersRunBothReportTheLatest) {
  Connect();
  vtest::LogCapture log;
  agent_->SendEvent(vtest::Str({{proto::kKeyMethod, proto::nlu::kSendSetState}, {proto::kKeyCurrState, "2"}}));
  agent_->SendEvent(vtest::Str({{proto::kKeyMethod, proto::nlu::kSendSetState}, {proto::kKeyCurrState, "3"}}));
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return rec_.calls.size() >= 2; }));
  vtest::RunLoopFor(30);
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"state 2 3", "state 2 3"}));
  // This line is written while the event is handled, not from the timer, so the log still shows
  // the first step that the callbacks missed.
  const auto *first = log.Find(kTag, "[PROXY] state changed. prev(1), curr(2)");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->prio, DLOG_ERROR);
  EXPECT_TRUE(log.Contains(kTag, "[PROXY] state changed. prev(2), curr(3)"));
  EXPECT_TRUE(log.Contains(kTag, "state changed callback invoke"));
}

TEST_F(NluEventTest, EventsWithoutCallbacksOnlyUpdateAndLog) {
  Connect();
  ASSERT_EQ(velmora_ai_nlu_unset_state_changed_cb(nlu_), VELMORA_AI_NLU_ERROR_NONE);
  ASSERT_EQ(velmora_ai_nlu_unset_action_excution_cb(nlu_), VELMORA_AI_NLU_ERROR_NONE);
  ASSERT_EQ(velmora_ai_nlu_unset_error_cb(nlu_), VELMORA_AI_NLU_ERROR_NONE);
  vtest::LogCapture log;
  agent_->SendEvent(
      vtest::Str({{proto::kKeyMethod, proto::nlu::kHandleUttResponse}, {proto::nlu::kKeyUttResult, "R"}}));
  agent_->SendEvent(vtest::Str({{proto::kKeyMethod, proto::nlu::kSendError}, {proto::nlu::kKeyUttResult, "E"}}));
  agent_->SendEvent(vtest::Str({{proto::kKeyMethod, proto::nlu::kSendSetState}, {proto::kKeyCurrState, "4"}}));
  // The state event is sent last, so its value in the record is taken as the sign that the two
  // events before it were handled too.
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return Client()->curr_state == 4; }));
  EXPECT_TRUE(log.Contains(kTag, "[PROXY] Utt response cb, appID(fake-agent), data(R)"));
  EXPECT_TRUE(log.Contains(kTag, "[PROXY] error cb, appID(fake-agent), data(E)"));
  EXPECT_TRUE(log.Contains(kTag, "[PROXY] state changed callback is null"));
  // With no state callback set, the change must not leave a timer behind that could fire after a
  // later registration.
  EXPECT_EQ(Client()->timers, nullptr);

  // Registering afterwards does not replay the change.
  ASSERT_EQ(velmora_ai_nlu_set_state_changed_cb(nlu_, Recorder::OnState, &rec_), VELMORA_AI_NLU_ERROR_NONE);
  // Time for a callback that was queued by mistake to run; the list must still be empty
  // afterwards.
  vtest::RunLoopFor(50);
  EXPECT_TRUE(rec_.calls.empty());
}

// The state handler on its own, against a registered record.
TEST(NluStateEvent, CurrStateIsReadAsDecimalAndAnEventWithoutItIsDropped) {
  // Reading stops at the first character that is no digit, after optional leading space and a
  // sign: "7abc" gives 7 and " -4" gives -4. Text without a number gives 0 and still counts as a
  // change. Only a missing entry leaves the 5 set below in place.
  const struct {
    const char *value;  // nullptr: no "curr_state"
    int expected;
  } cases[] = {{"12", 12}, {"7abc", 7}, {"abc", 0}, {" -4", -4}, {nullptr, 5}};
  for (const auto &c : cases) {
    SCOPED_TRACE(nlutest::Show(c.value));
    velmora_ai_nlu_h nlu = nullptr;
    ASSERT_EQ(velmora_ai_nlu_client_create(&nlu), VELMORA_AI_NLU_ERROR_NONE);
    velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(nlu);
    Recorder rec;
    client->state_changed_cb = Recorder::OnState;
    client->state_changed_user_data = &rec;
    // 1 and 5 differ from each other and from every number in the table, so the checks can tell a
    // moved value from an untouched or a newly read one.
    client->prev_state = 1;
    client->curr_state = 5;

    bundle *b = bundle_create();
    bundle_add_str(b, proto::kKeyMethod, proto::nlu::kSendSetState);
    if (c.value != nullptr) bundle_add_str(b, proto::kKeyCurrState, c.value);
    vtest::LogCapture log;
    __set_nlu_state_cb(nlu, "agent", b);
    // The bundle can go before the timer fires, because the callback reports the states kept in
    // the record.
    bundle_free(b);

    EXPECT_EQ(client->curr_state, c.expected);
    // The event is dropped before anything changes: the previous state stays 1, no timer is queued
    // and no change is logged.
    if (c.value == nullptr) {
      EXPECT_EQ(client->prev_state, 1);
      EXPECT_EQ(client->timers, nullptr);
      EXPECT_FALSE(log.Contains(kTag, "state changed. prev"));
    } else {
      EXPECT_EQ(client->prev_state, 5);
      // rec and the record last only for this round, so the pending callback has to run here,
      // before the client is destroyed.
      ASSERT_TRUE(vtest::RunLoopUntil([&] { return !rec.calls.empty(); }));
      EXPECT_EQ(rec.calls, (std::vector<std::string>{"state 5 " + std::to_string(c.expected)}));
    }
    ASSERT_EQ(velmora_ai_nlu_client_destroy(nlu), 0);
  }
}

// Registration on handles that are not (fully) usable; the agent is not needed.
class NluRegistrationTest : public ::testing::Test {
 protected:
  // Makes the agent's package count as installed, so that a missing package is not what the calls
  // below run into.
  void SetUp() override { vtest::InstallPackage(VELMORA_NLU_AGENT_ID); }
};

// Each case pins the result and the logged message, because several checks return the same code
// and only the message tells which one stopped the call.
TEST_F(NluRegistrationTest, ChecksComeInOrderWithTheirMessages) {
  const std::string pair_invalid = "VELMORA_AI_NLU_ERROR_INVALID_PARAMETER(0xffffffea)";
  // The escape sequences switch the terminal to red and back. They are part of the logged text, so
  // the comparison includes them.
  const std::string invalid = "\033[0;31m* Critical * [PROXY] Invalid parameter\033[0;m";
  const std::string no_handle = "\033[0;31m* Critical * [ERROR] A handle is not available\033[0;m";
  const std::string rpc_null = "\033[0;31m* Critical * [ERROR] rpc handle is NULL\033[0;m";

  // A registered record without a proxy, and a handle that is not registered
  // (its rpc_h only needs to be non-null to get past the proxy check).
  velmora_ai_nlu_h bare = nullptr;
  ASSERT_EQ(velmora_ai_nlu_client_create(&bare), VELMORA_AI_NLU_ERROR_NONE);
  velmora_ai_nlu_s stray{};
  stray.client_id = -3;
  stray.rpc_h = reinterpret_cast<rpc_port_proxy_VelmoraAIAppPort_h>(&stray);
  Recorder rec;

  // The cases share one record and run in order, so a set on bare lasts until the matching unset
  // further down. State and error callbacks can be set without a proxy, but the action functions
  // fail with OPERATION_FAILED. The action cases also fix the order of checks: a null callback on
  // stray reports the unregistered handle, and on bare the missing proxy. Unsetting the error
  // callback logs its message even for a null handle, so that line comes before the check.
  const struct {
    const char *name;
    std::function<int()> call;
    int result;
    std::string message;
  } cases[] = {
      {"set_state null handle", [&] { return velmora_ai_nlu_set_state_changed_cb(nullptr, Recorder::OnState, &rec); },
       VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, "[velmora_ai_nlu_set_state_changed_cb] " + pair_invalid},
      {"set_state null callback", [&] { return velmora_ai_nlu_set_state_changed_cb(bare, nullptr, &rec); },
       VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, "[velmora_ai_nlu_set_state_changed_cb] " + pair_invalid},
      {"set_state stray", [&] { return velmora_ai_nlu_set_state_changed_cb(&stray, Recorder::OnState, &rec); },
       VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, no_handle},
      {"set_state no proxy", [&] { return velmora_ai_nlu_set_state_changed_cb(bare, Recorder::OnState, &rec); },
       VELMORA_AI_NLU_ERROR_NONE, "[PROXY] set state changed callback : "},
      {"unset_state null handle", [&] { return velmora_ai_nlu_unset_state_changed_cb(nullptr); },
       VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, "[velmora_ai_nlu_unset_state_changed_cb] " + pair_invalid},
      {"unset_state", [&] { return velmora_ai_nlu_unset_state_changed_cb(bare); }, VELMORA_AI_NLU_ERROR_NONE,
       "[PROXY] unset state changed callback"},
      {"set_action null handle",
       [&] { return velmora_ai_nlu_set_action_excution_cb(nullptr, Recorder::OnAction, &rec); },
       VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, invalid},
      {"set_action no proxy before null callback",
       [&] { return velmora_ai_nlu_set_action_excution_cb(bare, nullptr, &rec); },
       VELMORA_AI_NLU_ERROR_OPERATION_FAILED, rpc_null},
      // A handle that is not registered is found so before anything else.
      {"set_action null callback", [&] { return velmora_ai_nlu_set_action_excution_cb(&stray, nullptr, &rec); },
       VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, no_handle},
      {"set_action stray", [&] { return velmora_ai_nlu_set_action_excution_cb(&stray, Recorder::OnAction, &rec); },
       VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, no_handle},
      {"unset_action no proxy", [&] { return velmora_ai_nlu_unset_action_excution_cb(bare); },
       VELMORA_AI_NLU_ERROR_OPERATION_FAILED, rpc_null},
      {"unset_action stray", [&] { return velmora_ai_nlu_unset_action_excution_cb(&stray); },
       VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, no_handle},
      {"set_error null callback", [&] { return velmora_ai_nlu_set_error_cb(bare, nullptr, &rec); },
       VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, invalid},
      {"set_error stray", [&] { return velmora_ai_nlu_set_error_cb(&stray, Recorder::OnError, &rec); },
       VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, no_handle},
      {"set_error no proxy", [&] { return velmora_ai_nlu_set_error_cb(bare, Recorder::OnError, &rec); },
       VELMORA_AI_NLU_ERROR_NONE, "[PROXY] set error callback"},
      {"unset_error null handle", [&] { return velmora_ai_nlu_unset_error_cb(nullptr); },
       VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, "[PROXY] unset error callback"},
      {"unset_error", [&] { return velmora_ai_nlu_unset_error_cb(bare); }, VELMORA_AI_NLU_ERROR_NONE,
       "[PROXY] unset error callback"},
  };
  for (const auto &c : cases) {
    // A fresh capture for each case keeps a message logged by an earlier one from satisfying this
    // check.
    vtest::LogCapture log;
    EXPECT_EQ(c.call(), c.result) << c.name;
    EXPECT_TRUE(log.Contains(kTag, c.message)) << c.name;
  }
  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(bare);
  // The state and error callbacks were set and then unset by the cases above, so the record must
  // be empty again, including the error callback's user data.
  EXPECT_EQ(client->state_changed_cb, nullptr);
  EXPECT_EQ(client->error_cb, nullptr);
  EXPECT_EQ(client->error_user_data, nullptr);
  // Only bare came from the client's create function; stray is a plain local variable and must not
  // be destroyed this way.
  ASSERT_EQ(velmora_ai_nlu_client_destroy(bare), 0);
}

}  // namespace
