// Voice-typing result pipeline: every final ASR result is sent to the NLU
// agent, the client returns to READY, and the application gets the ASR text
// with the NLU answer when that answer is a command.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vt_fixture.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace vt {
namespace {

vtest::Entries AsrResult(const std::string &event, const std::string &text) {
  return vtest::Str(
      {{proto::kKeyMethod, proto::asr::kSendResult}, {proto::asr::kKeyEvent, event}, {proto::asr::kKeyData, text}});
}

class ResultTest : public VoiceTypingTest {
 protected:
  void SetUp() override {
    VoiceTypingTest::SetUp();
    StartAgents();
    InitializeReady();
    if (HasFatalFailure()) return;
    ASSERT_EQ(0, velmora_ai_voicetyping_set_result_cb(OnResult, &rec_));
    nlu_->ClearRequests();
  }

  // Sends one final result and waits until the NLU agent was asked and the
  // state report of the return to READY arrived.
  void SendFinal(const std::string &text, size_t intents_before = 0) {
    const size_t reports = rec_.events.size();
    asr_->SendEvent(AsrResult("0", text));
    ASSERT_TRUE(WaitForMethod(*nlu_, proto::nlu::kGetIntent, intents_before + 1));
    ASSERT_TRUE(vtest::RunLoopUntil([&] { return rec_.events.size() > reports; }));
    vtest::RunLoopFor(30);
  }
};

struct AnswerCase {
  const char *name;
  vtest::Entries reply;
  int get_return;
  const char *expected_nlu;  // nullptr: dictation
};
void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

class AnswerTest : public ResultTest, public ::testing::WithParamInterface<AnswerCase> {};

// What the NLU agent answers decides the second argument: only an answer
// that begins with '{' is passed on, unchanged; anything else, no answer or
// a failed request give dictation. The state report comes first, once.
TEST_P(AnswerTest, SecondArgumentFollowsTheAnswer) {
  const AnswerCase &c = GetParam();
  nlu_->SetReplyBundle(proto::nlu::kGetIntent, c.reply);
  nlu_->SetReturn(proto::nlu::kGetIntent, c.get_return);
  SendFinal("turn on the light");

  const std::vector<vtest::Request> intents = RequestsOf(*nlu_, proto::nlu::kGetIntent);
  ASSERT_EQ(1u, intents.size());
  EXPECT_EQ(5, intents[0].msg_id);
  EXPECT_EQ("turn on the light", intents[0].Get("utt"));
  const std::string expected_result =
      std::string("result(turn on the light|") + (c.expected_nlu ? c.expected_nlu : "null") + ")";
  EXPECT_EQ((std::vector<std::string>{"state(1,1)", expected_result}), rec_.events);
  EXPECT_TRUE(log_.Contains(kTag, c.expected_nlu ? "[RESULT] simple command. use ASR and NLU result"
                                                 : "[RESULT] alphabet result. use ASR result"));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    ::testing::Values(
        AnswerCase{"Command", vtest::Str({{proto::nlu::kKeyResult, "{\"intent\":\"light_on\"}"}}), 0,
                   "{\"intent\":\"light_on\"}"},
        AnswerCase{"Dictation", vtest::Str({{proto::nlu::kKeyResult, "turn on the light"}}), 0, nullptr},
        AnswerCase{"Empty", vtest::Str({{proto::nlu::kKeyResult, ""}}), 0, nullptr},
        AnswerCase{"LeadingSpace", vtest::Str({{proto::nlu::kKeyResult, " {\"intent\":\"x\"}"}}), 0, nullptr},
        AnswerCase{"NoIntentInReply", vtest::Entries{}, 0, nullptr},
        AnswerCase{"RequestFailed", vtest::Str({{proto::nlu::kKeyResult, "{\"intent\":\"x\"}"}}), -1, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// Non-final events only log: no NLU request, no state or result report.
TEST_F(ResultTest, OnlyFinalEventsAreActedOn) {
  asr_->SendEvent(AsrResult("1", "turn on"));
  asr_->SendEvent(AsrResult("2", "turn on the"));
  SendFinal("turn on the light");
  EXPECT_EQ(1u, RequestsOf(*nlu_, proto::nlu::kGetIntent).size());
  EXPECT_EQ((std::vector<std::string>{"state(1,1)", "result(turn on the light|null)"}), rec_.events);
  EXPECT_EQ(3u, CountLog("[ASR] result_cb. event("));
}

// States the ASR agent reports pass through; a repeat of the current state is
// not reported, and a final result reports the return from RECORDING once.
TEST_F(ResultTest, AgentStatesPassThrough) {
  asr_->SendEvent(vtest::Str({{proto::kKeyMethod, proto::asr::kSendSetState}, {proto::kKeyCurrState, "1"}}));
  asr_->SendEvent(vtest::Str({{proto::kKeyMethod, proto::asr::kSendSetState}, {proto::kKeyCurrState, "2"}}));
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return rec_.Has("state(1,2)"); }));
  SendFinal("hello");
  EXPECT_EQ((std::vector<std::string>{"state(1,2)", "state(2,1)", "result(hello|null)"}), rec_.events);
  int state = -1;
  EXPECT_EQ(0, velmora_ai_voicetyping_get_state(&state));
  EXPECT_EQ(1, state);
}

// A null callback does not replace the registered one; after unset, a final
// result still asks the NLU agent and reports the state, but no result.
TEST_F(ResultTest, ResultCallbackRegistration) {
  EXPECT_EQ(kInvalidParameter, velmora_ai_voicetyping_set_result_cb(nullptr, nullptr));
  SendFinal("first");
  EXPECT_EQ((std::vector<std::string>{"state(1,1)", "result(first|null)"}), rec_.events);

  rec_.events.clear();
  EXPECT_EQ(0, velmora_ai_voicetyping_unset_result_cb());
  EXPECT_EQ(0, velmora_ai_voicetyping_unset_result_cb());
  SendFinal("second", 1);
  EXPECT_EQ(2u, RequestsOf(*nlu_, proto::nlu::kGetIntent).size());
  EXPECT_EQ(std::vector<std::string>{"state(1,1)"}, rec_.events);
}

// Without a state callback the state still changes and the result goes out.
TEST_F(ResultTest, ResultWithoutStateCallback) {
  EXPECT_EQ(0, velmora_ai_voicetyping_unset_state_changed_cb());
  asr_->SendEvent(vtest::Str({{proto::kKeyMethod, proto::asr::kSendSetState}, {proto::kKeyCurrState, "2"}}));
  asr_->SendEvent(AsrResult("0", "hello"));
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return rec_.Has("result(hello|null)"); }));
  EXPECT_EQ(std::vector<std::string>{"result(hello|null)"}, rec_.events);
  const vtest::LogCapture::Line *line = log_.Find(kTag, "[INFO] state changed cb is not registered.");
  ASSERT_NE(nullptr, line);
  EXPECT_EQ(DLOG_WARN, line->prio);
  int state = -1;
  EXPECT_EQ(0, velmora_ai_voicetyping_get_state(&state));
  EXPECT_EQ(1, state);
}

// Errors of either agent reach the application's error callback until it is
// unset.
TEST_F(ResultTest, AgentErrorsReachErrorCallback) {
  EXPECT_EQ(kInvalidParameter, velmora_ai_voicetyping_set_error_cb(nullptr, nullptr));
  ASSERT_EQ(0, velmora_ai_voicetyping_set_error_cb(OnError, &rec_));
  asr_->SendEvent(vtest::Str({{proto::kKeyMethod, proto::asr::kSendError},
                              {proto::asr::kKeyError, "-5"},
                              {proto::asr::kKeyMessage, "microphone busy"}}));
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return rec_.events.size() == 1; }));
  nlu_->SendEvent(
      vtest::Str({{proto::kKeyMethod, proto::nlu::kSendError}, {proto::nlu::kKeyUttResult, "model missing"}}));
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return rec_.events.size() == 2; }));
  EXPECT_EQ((std::vector<std::string>{"error(-5|microphone busy)",
                                      "error(" + std::to_string(kOperationFailed) + "|model missing)"}),
            rec_.events);

  ASSERT_EQ(0, velmora_ai_voicetyping_unset_error_cb());
  asr_->SendEvent(vtest::Str({{proto::kKeyMethod, proto::asr::kSendError},
                              {proto::asr::kKeyError, "-5"},
                              {proto::asr::kKeyMessage, "again"}}));
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return CountLog("[ASR] error(") == 2; }));
  EXPECT_EQ(2u, rec_.events.size());
}

}  // namespace
}  // namespace vt
