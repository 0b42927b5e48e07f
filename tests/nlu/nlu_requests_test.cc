// Requests to the NLU agent: what goes on the wire, what comes back, and how
// failures are reported.
#include <stdlib.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <app_common.h>
#include <bundle.h>

#include "nlu_test_util.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace {

using nlutest::AllRequests;
using nlutest::kTag;
using nlutest::NluAgentTest;
using nlutest::Recorder;
using nlutest::RequestCase;

// Returns the id the library is expected to send as the application id. The string from app_get_id
// belongs to the caller, so it is copied before being freed; if no id is delivered the result is
// empty, and free accepts the null pointer.
std::string AppId() {
  char *id = nullptr;
  app_get_id(&id);
  std::string s = id != nullptr ? id : "";
  free(id);
  return s;
}

// One API call and the single request it should produce. The name also becomes part of the
// generated test name.
struct WireCase {
  const char *name;
  std::function<int(velmora_ai_nlu_h)> call;
  int msg_id;  // 4 send, 5 get
  const char *method;
  // Listed in the order they must appear in the bundle, after the method and the application id.
  std::vector<std::pair<std::string, std::string>> own_keys;
};

// Keeps failure output readable by printing the case name in place of the raw bytes of the struct.
void PrintTo(const WireCase &c, std::ostream *os) { *os << c.name; }

class NluWireTest : public NluAgentTest, public ::testing::WithParamInterface<WireCase> {};

// Compares the request by position, so key order is part of what is fixed here. SetLocale, for
// instance, must arrive as three string entries: the method, the application id, then the culture
// key with ko-KR.
TEST_P(NluWireTest, BundleHoldsMethodAppidThenOwnKeys) {
  const WireCase &c = GetParam();
  Connect();
  // Needed by the GetState case, which fails when the agent's reply lacks this key. The reply is
  // tied to that method, so the other cases can share the setup.
  agent_->SetReplyBundle(proto::nlu::kGetState, vtest::Str({{proto::nlu::kKeyGetState, "1"}}));
  ASSERT_EQ(c.call(nlu_), VELMORA_AI_NLU_ERROR_NONE);
  ASSERT_TRUE(agent_->WaitForRequests(1));
  std::vector<vtest::Request> requests = agent_->Requests();
  // Exactly one request: the delegate registration made while connecting is no longer in the list
  // at this point.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].msg_id, c.msg_id);

  vtest::Entries expected = vtest::Str({{proto::kKeyMethod, c.method}, {proto::kKeyAppId, AppId()}});
  for (const auto &kv : c.own_keys) expected.push_back({kv.first, BUNDLE_TYPE_STR, kv.second});
  // Has to stop the test on a mismatch, because the loop below indexes both lists with the same i.
  ASSERT_EQ(requests[0].bundle.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(requests[0].bundle[i].key, expected[i].key) << i;
    EXPECT_EQ(requests[0].bundle[i].type, BUNDLE_TYPE_STR) << i;
    EXPECT_EQ(requests[0].bundle[i].value, expected[i].value) << i;
  }
}

// The dialog mode is an integer in the API but travels as text, so 0 is expected as "0". The path
// with a space and the JSON text with quotes show that values go through unchanged. Requests that
// return a value use message 5, the rest 4.
INSTANTIATE_TEST_SUITE_P(
    Requests, NluWireTest,
    ::testing::Values(
        WireCase{"SetLocale",
                 [](velmora_ai_nlu_h n) { return velmora_ai_nlu_set_locale(n, "ko-KR"); },
                 4,
                 proto::nlu::kSetCulture,
                 {{proto::nlu::kKeyCulture, "ko-KR"}}},
        WireCase{"SetModelPath",
                 [](velmora_ai_nlu_h n) { return velmora_ai_nlu_set_model_path(n, "/opt/nlu data"); },
                 4,
                 proto::nlu::kSetDataRootPath,
                 {{proto::nlu::kKeyPath, "/opt/nlu data"}}},
        WireCase{"SetDialogMode0",
                 [](velmora_ai_nlu_h n) { return velmora_ai_nlu_set_dialog_mode(n, 0); },
                 4,
                 proto::nlu::kSetDialogMode,
                 {{proto::nlu::kKeyMode, "0"}}},
        WireCase{"SetDialogMode1",
                 [](velmora_ai_nlu_h n) { return velmora_ai_nlu_set_dialog_mode(n, 1); },
                 4,
                 proto::nlu::kSetDialogMode,
                 {{proto::nlu::kKeyMode, "1"}}},
        WireCase{
            "GetIntent", nlutest::CallGetIntent, 5, proto::nlu::kGetIntent, {{proto::nlu::kKeyUtt, "what time is it"}}},
        WireCase{"RequestActionExcution",
                 [](velmora_ai_nlu_h n) { return velmora_ai_nlu_request_action_excution(n, "turn on"); },
                 4,
                 proto::nlu::kHandleUttRequest,
                 {{proto::nlu::kKeyUtt, "turn on"}}},
        WireCase{"CompleteActionExcution",
                 [](velmora_ai_nlu_h n) { return velmora_ai_nlu_complete_action_excution(n, "{\"done\":1}"); },
                 4,
                 proto::nlu::kHandleServiceCallRequest,
                 {{proto::nlu::kKeyUtt, "{\"done\":1}"}}},
        WireCase{"ForeachSupportedLanguages",
                 [](velmora_ai_nlu_h n) {
                   return velmora_ai_nlu_foreach_supported_languages(n, Recorder::OnLanguage, nullptr);
                 },
                 4,
                 proto::nlu::kForeachSupportedLanguages,
                 {}},
        WireCase{"GetState", nlutest::CallGetState, 5, proto::nlu::kGetState, {}}),
    [](const ::testing::TestParamInfo<WireCase> &p) { return std::string(p.param.name); });

using NluRequestTest = NluAgentTest;

// The result is a heap copy owned by the caller. A reply without the result key still counts as
// success, and the caller recognises it by the null pointer.
TEST_F(NluRequestTest, GetIntentHandsOutACopyOfTheResult) {
  Connect();
  agent_->SetReplyBundle(proto::nlu::kGetIntent, vtest::Str({{proto::nlu::kKeyResult, "{\"intent\":\"weather\"}"}}));
  char *intent = nullptr;
  ASSERT_EQ(velmora_ai_nlu_get_intent(nlu_, "will it rain", &intent), VELMORA_AI_NLU_ERROR_NONE);
  ASSERT_NE(intent, nullptr);
  EXPECT_STREQ(intent, "{\"intent\":\"weather\"}");
  free(intent);  // the caller's copy

  agent_->SetReplyBundle(proto::nlu::kGetIntent, vtest::Str({{"other", "x"}}));
  // Points somewhere non-null first, so the null checked below must have been written by the call.
  intent = reinterpret_cast<char *>(&intent);
  EXPECT_EQ(velmora_ai_nlu_get_intent(nlu_, "will it rain", &intent), VELMORA_AI_NLU_ERROR_NONE);
  EXPECT_EQ(intent, nullptr);
}

// The state is read from the agent's reply text, here "5", and not from the client's cached value.
// Unlike get_intent, a reply without the expected key is a failure and leaves the caller's
// variable alone.
TEST_F(NluRequestTest, GetStateAsksTheAgentAndNeedsItsAnswer) {
  Connect();
  agent_->SetReplyBundle(proto::nlu::kGetState, vtest::Str({{proto::nlu::kKeyGetState, "5"}}));
  int state = -1;
  ASSERT_EQ(velmora_ai_nlu_get_state(nlu_, &state), VELMORA_AI_NLU_ERROR_NONE);
  EXPECT_EQ(state, 5);
  EXPECT_EQ(Client()->curr_state, 1);  // the cache is neither read nor changed

  vtest::LogCapture log;
  agent_->SetReplyBundle(proto::nlu::kGetState, vtest::Str({{"state", "6"}}));
  // An arbitrary value the failing call must not overwrite.
  state = 42;
  EXPECT_EQ(velmora_ai_nlu_get_state(nlu_, &state), VELMORA_AI_NLU_ERROR_OPERATION_FAILED);
  EXPECT_EQ(state, 42);
  EXPECT_TRUE(log.Contains(kTag, "[PROXY] get state"));
  EXPECT_TRUE(log.Contains(kTag, "[PROXY] Fail to get state"));
}

TEST_F(NluRequestTest, AgentFailureBecomesOperationFailed) {
  Connect();
  // A positive code counts as failure too: a result other than success is enough, whatever its
  // sign.
  agent_->SetReturn("", 7);
  for (const RequestCase &c : AllRequests()) {
    vtest::LogCapture log;
    EXPECT_EQ(c.call(nlu_), VELMORA_AI_NLU_ERROR_OPERATION_FAILED) << c.name;
    // Held as std::string so that the comparisons below compare text and not pointers.
    const std::string name = c.name;
    // The two requests that return a value log their own message; those that only send share the
    // parcel message.
    const char *message = name == "get_intent"               ? "[PROXY] Fail to get intent"
                          : name == proto::nlu::kKeyGetState ? "[PROXY] Fail to get state"
                                                             : "[PROXY] Failed to send parcel";
    const auto *line = log.Find(kTag, message);
    ASSERT_NE(line, nullptr) << c.name;
    EXPECT_EQ(line->prio, DLOG_ERROR) << c.name;
  }
  // get_intent leaves its out-parameter alone on failure.
  char *intent = reinterpret_cast<char *>(&intent);
  // The marker is the variable's own address. It must survive, in contrast to a successful reply
  // without a result, which writes null.
  EXPECT_EQ(velmora_ai_nlu_get_intent(nlu_, "x", &intent), VELMORA_AI_NLU_ERROR_OPERATION_FAILED);
  EXPECT_EQ(intent, reinterpret_cast<char *>(&intent));
  // The supported-language callback stays stored though its request failed.
  EXPECT_EQ(Client()->supported_language_cb, Recorder::OnLanguage);
}

// What the agent refuses as invalid (a text over its limit) is
// INVALID_PARAMETER, as are its other codes the API shares; the rest is
// OPERATION_FAILED.
TEST_F(NluRequestTest, GetIntentHandsBackTheAgentsRefusal) {
  Connect();
  const struct {
    int agent;
    int api;
  } cases[] = {
      {-22, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER}, {-12, VELMORA_AI_NLU_ERROR_OUT_OF_MEMORY},
      {-13, VELMORA_AI_NLU_ERROR_PERMISSION_DENIED}, {-1, VELMORA_AI_NLU_ERROR_OPERATION_FAILED},
      {-16, VELMORA_AI_NLU_ERROR_OPERATION_FAILED},
  };
  for (const auto &c : cases) {
    // Adds the agent code to the output of both checks below, which would otherwise not tell which
    // row failed.
    SCOPED_TRACE(c.agent);
    // Replaces the return code set in the previous round, so one connection serves all rows.
    agent_->SetReturn(proto::nlu::kGetIntent, c.agent);
    char *intent = nullptr;
    EXPECT_EQ(velmora_ai_nlu_get_intent(nlu_, "x", &intent), c.api);
    EXPECT_EQ(intent, nullptr);
  }
}

// The request is logged once before sending and again after the agent has accepted it. A failed
// send therefore leaves one such line, followed by the parcel error.
TEST_F(NluRequestTest, RequestActionExcutionLogsTwiceOnSuccessOnceOnFailure) {
  Connect();
  const std::string line = "[PROXY] Request action excution, appid(" + AppId() + "), utt(play music)";
  auto count = [&](const vtest::LogCapture &log) {
    int n = 0;
    // The comparison yields 0 or 1, so adding it counts the matching lines; text logged under
    // another tag is left out.
    for (const auto &l : log.lines()) n += l.tag == kTag && l.msg.find(line) != std::string::npos;
    return n;
  };
  {
    // The inner block ends this capture before the failing call is made, so the two counts stay
    // apart.
    vtest::LogCapture log;
    ASSERT_EQ(velmora_ai_nlu_request_action_excution(nlu_, "play music"), VELMORA_AI_NLU_ERROR_NONE);
    EXPECT_EQ(count(log), 2);
  }
  agent_->SetReturn(proto::nlu::kHandleUttRequest, -1);
  vtest::LogCapture log;
  ASSERT_EQ(velmora_ai_nlu_request_action_excution(nlu_, "play music"), VELMORA_AI_NLU_ERROR_OPERATION_FAILED);
  EXPECT_EQ(count(log), 1);
  EXPECT_NE(log.Find(kTag, "[PROXY] Failed to send parcel"), nullptr);
}

// Checks that validation happens on the library side: each call is refused with INVALID_PARAMETER,
// nothing reaches the agent and no callback is stored.
TEST_F(NluRequestTest, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  Connect();
  int state = 0;
  char *intent = nullptr;
  const struct {
    const char *name;
    std::function<int(velmora_ai_nlu_h)> call;
    // The remaining arguments of these rows are valid, so the null handle is the sole reason for
    // the refusal. The rows marked false use the connected handle and a bad argument.
    bool checks_handle_only;  // true: called with a null handle
  } cases[] = {
      {"set_locale null", [](velmora_ai_nlu_h n) { return velmora_ai_nlu_set_locale(n, nullptr); }, false},
      {"set_model_path null", [](velmora_ai_nlu_h n) { return velmora_ai_nlu_set_model_path(n, nullptr); }, false},
      {"set_dialog_mode -1", [](velmora_ai_nlu_h n) { return velmora_ai_nlu_set_dialog_mode(n, -1); }, false},
      {"set_dialog_mode 2", [](velmora_ai_nlu_h n) { return velmora_ai_nlu_set_dialog_mode(n, 2); }, false},
      {"get_intent null utterance first",
       [](velmora_ai_nlu_h n) { return velmora_ai_nlu_get_intent(n, nullptr, nullptr); }, false},
      {"get_intent null out", [](velmora_ai_nlu_h n) { return velmora_ai_nlu_get_intent(n, "x", nullptr); }, false},
      {"request null", [](velmora_ai_nlu_h n) { return velmora_ai_nlu_request_action_excution(n, nullptr); }, false},
      {"complete null", [](velmora_ai_nlu_h n) { return velmora_ai_nlu_complete_action_excution(n, nullptr); }, false},
      {"foreach null",
       [](velmora_ai_nlu_h n) { return velmora_ai_nlu_foreach_supported_languages(n, nullptr, nullptr); }, false},
      {"get_state null", [](velmora_ai_nlu_h n) { return velmora_ai_nlu_get_state(n, nullptr); }, false},
      {"set_locale handle", [](velmora_ai_nlu_h n) { return velmora_ai_nlu_set_locale(n, "ko-KR"); }, true},
      {"set_model_path handle", [](velmora_ai_nlu_h n) { return velmora_ai_nlu_set_model_path(n, "/p"); }, true},
      {"set_dialog_mode handle", [](velmora_ai_nlu_h n) { return velmora_ai_nlu_set_dialog_mode(n, 0); }, true},
      {"get_intent handle", [&](velmora_ai_nlu_h n) { return velmora_ai_nlu_get_intent(n, "x", &intent); }, true},
      {"request handle", [](velmora_ai_nlu_h n) { return velmora_ai_nlu_request_action_excution(n, "x"); }, true},
      {"complete handle", [](velmora_ai_nlu_h n) { return velmora_ai_nlu_complete_action_excution(n, "x"); }, true},
      {"foreach handle",
       [](velmora_ai_nlu_h n) { return velmora_ai_nlu_foreach_supported_languages(n, Recorder::OnLanguage, nullptr); },
       true},
      {"get_state handle", [&](velmora_ai_nlu_h n) { return velmora_ai_nlu_get_state(n, &state); }, true},
  };
  for (const auto &c : cases) {
    vtest::LogCapture log;
    EXPECT_EQ(c.call(c.checks_handle_only ? nullptr : nlu_), VELMORA_AI_NLU_ERROR_INVALID_PARAMETER) << c.name;
    EXPECT_TRUE(log.Contains(kTag, "\033[0;31m* Critical * [PROXY] Invalid parameter\033[0;m")) << c.name;
  }
  // Checked once after the loop, so a request sent by any of the rows would be found here.
  EXPECT_TRUE(agent_->Requests().empty());
  // A refused call stores nothing, whereas a language request that passes validation and then
  // fails at the agent keeps its callback.
  EXPECT_EQ(Client()->supported_language_cb, nullptr);
}

// The client has a single slot for the language callback. The second request overwrites the first,
// so both answers go to OnLanguageOther, including the one that could be taken as the reply to the
// first request.
TEST_F(NluRequestTest, LanguagesGoToTheLatestCallback) {
  Connect();
  ASSERT_EQ(velmora_ai_nlu_foreach_supported_languages(nlu_, Recorder::OnLanguage, &rec_), VELMORA_AI_NLU_ERROR_NONE);
  ASSERT_EQ(velmora_ai_nlu_foreach_supported_languages(nlu_, Recorder::OnLanguageOther, &rec_),
            VELMORA_AI_NLU_ERROR_NONE);
  ASSERT_TRUE(agent_->WaitForRequests(2));
  EXPECT_EQ(agent_->Requests().size(), 2u);
  EXPECT_TRUE(rec_.calls.empty()) << "the request itself calls nothing";
  const vtest::Entries answer = vtest::Str({{proto::kKeyMethod, proto::nlu::kForeachSupportedLanguages},
                                            {proto::nlu::kKeyLanguage1, "en_US"},
                                            {proto::nlu::kKeyLanguage2, "ko_KR"}});
  agent_->SendEvent(answer);
  // Sent twice to show that the callback stays in place after an answer has been delivered.
  agent_->SendEvent(answer);
  // Two answers with two languages each make four calls. Waiting for at least four and then
  // comparing the whole list would also expose a surplus call already recorded.
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return rec_.calls.size() >= 4; }));
  EXPECT_EQ(rec_.calls,
            (std::vector<std::string>{"other-lang en_US", "other-lang ko_KR", "other-lang en_US", "other-lang ko_KR"}));
}

}  // namespace
