// The NLU handle under the rules every client handle follows: a deinitialize
// made from the state report of deinitialize itself is refused while the
// first one completes, and a delegate the agent refused hears nothing.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nlu_test_util.h"

namespace nlutest {
namespace {

namespace proto = velmora::protocol;

class NluReentryTest : public NluAgentTest {};

TEST_F(NluReentryTest, DeinitializeFromItsOwnStateReportIsRefused) {
  Connect();
  int nested = 1;
  int nested_calls = 0;
  rec_.after = [&](const std::string &call) {
    if (call != "state 1 0") return;
    ++nested_calls;
    nested = velmora_ai_nlu_deinitialize(nlu_);
  };
  velmora_ai_nlu_h nlu = nlu_;
  nlu_ = nullptr;  // released by the call below
  EXPECT_EQ(velmora_ai_nlu_deinitialize(nlu), VELMORA_AI_NLU_ERROR_NONE);
  EXPECT_EQ(nested, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(nested_calls, 1);
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"state 1 0"}));
  EXPECT_EQ(velmora_ai_nlu_client_get_size(), 0);
  // The handle is gone for good: asking again is refused without a report.
  rec_.calls.clear();
  EXPECT_EQ(velmora_ai_nlu_deinitialize(nlu), VELMORA_AI_NLU_ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(rec_.calls.empty());
}

TEST_F(NluReentryTest, RefusedDelegateHearsNoEvents) {
  agent_->SetCbReturn(-1);
  vtest::LogCapture log;
  Initialize();
  ASSERT_EQ(velmora_ai_nlu_set_action_excution_cb(nlu_, Recorder::OnAction, &rec_), VELMORA_AI_NLU_ERROR_NONE);
  ASSERT_EQ(velmora_ai_nlu_set_error_cb(nlu_, Recorder::OnError, &rec_), VELMORA_AI_NLU_ERROR_NONE);
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return log.Contains(kTag, "[ERROR] Fail to set response callback"); }));

  const vtest::Entries events[] = {
      vtest::Str({{proto::kKeyMethod, proto::nlu::kHandleUttResponse}, {proto::nlu::kKeyUttResult, "R"}}),
      vtest::Str({{proto::kKeyMethod, proto::nlu::kSendError}, {proto::nlu::kKeyUttResult, "E"}}),
      vtest::Str({{proto::kKeyMethod, proto::nlu::kSendSetState}, {proto::kKeyCurrState, "2"}}),
  };
  for (const vtest::Entries &event : events) agent_->SendEvent(event);
  vtest::RunLoopFor(200);
  EXPECT_TRUE(rec_.calls.empty());
  EXPECT_EQ(Client()->curr_state, 0);
}

}  // namespace
}  // namespace nlutest
