// Voice-typing client lifecycle: the combined ready report, NLU set-up on
// connection, losing either side, and initialize/deinitialize edge cases.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmora_ai_asr.h"
#include "velmora_ai_nlu.h"
#include "vt_fixture.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace vt {
namespace {

enum class Side { kAsr, kNlu };

std::string SideName(Side side) { return side == Side::kAsr ? "Asr" : "Nlu"; }
void PrintTo(Side side, std::ostream *os) { *os << SideName(side); }

// ---- ready sequence ----

class ReadyOrderTest : public VoiceTypingTest, public ::testing::WithParamInterface<Side> {};

// Whichever side connects first, the application hears exactly one
// connection report and then one state report (0, 1); the ASR client's own
// change to READY is absorbed. Inside the connection callback the client
// already counts as connected.
TEST_P(ReadyOrderTest, OneConnectionThenOneStateReport) {
  StartAgents();
  const Side first = GetParam();
  vtest::FakeAgent &late = first == Side::kAsr ? *nlu_ : *asr_;
  {
    Paused paused(late.pid());
    ASSERT_EQ(0, Initialize());
    int state = -1;
    EXPECT_EQ(kNotConnected, velmora_ai_voicetyping_get_state(&state));
    if (first == Side::kAsr)
      ASSERT_TRUE(WaitForMethod(*asr_, proto::asr::kSetMode));
    else
      ASSERT_TRUE(WaitForMethod(*nlu_, proto::nlu::kSetDataRootPath));
    vtest::RunLoopFor(50);
    EXPECT_TRUE(rec_.events.empty()) << rec_.Joined();
    EXPECT_EQ(kNotConnected, velmora_ai_voicetyping_get_state(&state));
  }
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return rec_.Has("state(0,1)"); }));
  vtest::RunLoopFor(50);

  EXPECT_EQ((std::vector<std::string>{"conn(0,0)", "state(0,1)"}), rec_.events);
  EXPECT_EQ(std::vector<int>{VELMORA_AI_VOICETYPING_ERROR_NONE}, rec_.get_state_in_connection_cb);
  int state = -1;
  EXPECT_EQ(0, velmora_ai_voicetyping_get_state(&state));
  EXPECT_EQ(1, state);
}

INSTANTIATE_TEST_SUITE_P(BothOrders, ReadyOrderTest, ::testing::Values(Side::kAsr, Side::kNlu),
                         [](const auto &info) { return SideName(info.param) + "First"; });

// On connection the NLU agent gets the fixed locale, then the model path.
TEST_F(VoiceTypingTest, NluAgentIsSetUpOnConnection) {
  StartAgents();
  InitializeReady();
  std::vector<vtest::Request> sends;
  for (const auto &r : nlu_->Requests())
    if (r.msg_id == 4) sends.push_back(r);
  ASSERT_EQ(2u, sends.size());
  EXPECT_EQ(proto::nlu::kSetCulture, sends[0].Method());
  EXPECT_EQ("ko-KR", sends[0].Get(proto::nlu::kKeyCulture));
  EXPECT_EQ(proto::nlu::kSetDataRootPath, sends[1].Method());
  EXPECT_EQ(kModelPath, sends[1].Get("path"));
  ASSERT_FALSE(sends[1].bundle.empty());
  EXPECT_EQ(proto::kKeyMethod, sends[1].bundle[0].key);
  EXPECT_EQ(proto::kKeyAppId, sends[1].bundle[1].key);
}

// A refused locale is only logged; a refused model path keeps the client
// connecting with no report at all.
struct RefusalCase {
  const char *name;
  const char *method;
  bool becomes_ready;
  const char *error_text;
};
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }

class NluRefusalTest : public VoiceTypingTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(NluRefusalTest, ReadyOnlyWhenModelPathAccepted) {
  const RefusalCase &c = GetParam();
  StartAgents();
  nlu_->SetReturn(c.method, -1);
  ASSERT_EQ(0, Initialize());
  ASSERT_TRUE(WaitForMethod(*nlu_, proto::nlu::kSetDataRootPath));
  ASSERT_TRUE(WaitForMethod(*asr_, proto::asr::kSetMode));
  vtest::RunLoopUntil([&] { return rec_.Has("state(0,1)"); }, 300);

  const std::string expected_log =
      std::string(c.error_text) + "(" + std::to_string(VELMORA_AI_NLU_ERROR_OPERATION_FAILED) + ")";
  const vtest::LogCapture::Line *line = log_.Find(kTag, expected_log);
  ASSERT_NE(nullptr, line) << expected_log;
  EXPECT_EQ(DLOG_ERROR, line->prio);
  int state = -1;
  if (c.becomes_ready) {
    EXPECT_EQ((std::vector<std::string>{"conn(0,0)", "state(0,1)"}), rec_.events);
    EXPECT_EQ(0, velmora_ai_voicetyping_get_state(&state));
  } else {
    EXPECT_TRUE(rec_.events.empty());
    EXPECT_EQ(kNotConnected, velmora_ai_voicetyping_get_state(&state));
    EXPECT_EQ(kNotConnected, velmora_ai_voicetyping_start());
  }
}

INSTANTIATE_TEST_SUITE_P(Refusals, NluRefusalTest,
                         ::testing::Values(RefusalCase{"Locale", proto::nlu::kSetCulture, true,
                                                       "[ERROR] Failed to set locale"},
                                           RefusalCase{"ModelPath", proto::nlu::kSetDataRootPath, false,
                                                       "[ERROR] Failed to set NLU model path"}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- losing a side ----

class LostSideTest : public VoiceTypingTest, public ::testing::WithParamInterface<Side> {};

TEST_P(LostSideTest, DisconnectIsReportedAndEndsReady) {
  StartAgents();
  InitializeReady();
  (GetParam() == Side::kAsr ? asr_ : nlu_)->Disconnect();
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return rec_.Has("conn(0,1)"); }));
  vtest::RunLoopFor(30);
  EXPECT_EQ(std::vector<std::string>{"conn(0,1)"}, rec_.events);
  int state = -1;
  EXPECT_EQ(kNotConnected, velmora_ai_voicetyping_get_state(&state));
  EXPECT_EQ(kNotConnected, velmora_ai_voicetyping_start());
  EXPECT_EQ(0, velmora_ai_voicetyping_deinitialize());
}

TEST_P(LostSideTest, RejectionIsReported) {
  StartAgents();
  (GetParam() == Side::kAsr ? asr_ : nlu_)->SetAccept(false);
  ASSERT_EQ(0, Initialize());
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return rec_.Has("conn(-13,2)"); }));
  vtest::RunLoopFor(100);
  EXPECT_EQ(std::vector<std::string>{"conn(-13,2)"}, rec_.events);
  int state = -1;
  EXPECT_EQ(kNotConnected, velmora_ai_voicetyping_get_state(&state));
  EXPECT_EQ(0, velmora_ai_voicetyping_deinitialize());
}

INSTANTIATE_TEST_SUITE_P(EitherSide, LostSideTest, ::testing::Values(Side::kAsr, Side::kNlu),
                         [](const auto &info) { return SideName(info.param); });

// ---- initialize and deinitialize ----

// A working client is not replaced: the second initialize fails and the
// first client stays ready on its original connections.
TEST_F(VoiceTypingTest, InitializeWhileClientExistsFails) {
  StartAgents();
  InitializeReady();
  EXPECT_EQ(kOperationFailed, velmora_ai_voicetyping_initialize(OnConnection, &rec_));
  EXPECT_TRUE(log_.Contains(kTag, "[ERROR] voice typing client already exists"));
  vtest::RunLoopFor(50);
  EXPECT_TRUE(rec_.events.empty());
  EXPECT_EQ(1, asr_->ConnectionCount());
  EXPECT_EQ(1, nlu_->ConnectionCount());
  int state = -1;
  EXPECT_EQ(0, velmora_ai_voicetyping_get_state(&state));
  EXPECT_EQ(1, state);
  EXPECT_EQ(0, velmora_ai_voicetyping_start());
  EXPECT_TRUE(WaitForMethod(*asr_, proto::asr::kStart));
}

// A null callback leaves an empty record: not connected, and deinitialize
// releases it, logging the client calls that had no handle as warnings.
TEST_F(VoiceTypingTest, NullCallbackLeavesRecordForDeinitialize) {
  StartAgents();
  EXPECT_EQ(kInvalidParameter, velmora_ai_voicetyping_initialize(nullptr, nullptr));
  int state = -1;
  EXPECT_EQ(kNotConnected, velmora_ai_voicetyping_get_state(&state));
  EXPECT_TRUE(log_.Contains(kTag, "[ERROR] Not connected"));
  EXPECT_EQ(-1, state);
  EXPECT_EQ(0, asr_->ConnectionCount());

  EXPECT_EQ(0, velmora_ai_voicetyping_deinitialize());
  const vtest::LogCapture::Line *warning = log_.Find(kTag, "[WARNING] Fail to deinitialize");
  ASSERT_NE(nullptr, warning);
  EXPECT_EQ(DLOG_WARN, warning->prio);
  EXPECT_EQ(kNotConnected, velmora_ai_voicetyping_deinitialize());
}

// A record left by a failed initialize does not block the next one.
TEST_F(VoiceTypingTest, NextInitializeReplacesRecordOfNullCallback) {
  StartAgents();
  EXPECT_EQ(kInvalidParameter, velmora_ai_voicetyping_initialize(nullptr, nullptr));
  InitializeReady();
  int state = -1;
  EXPECT_EQ(0, velmora_ai_voicetyping_get_state(&state));
  EXPECT_EQ(1, state);
}

// The ASR client's failure code is handed on, the record keeps no handle
// (commands report the missing handle), and deinitialize still succeeds.
TEST_F(VoiceTypingTest, FailedAsrInitializeKeepsNoHandle) {
  StartNluAgent();  // the ASR agent is installed but not running
  EXPECT_EQ(VELMORA_AI_ASR_ERROR_SERVICE_UNAVAILABLE, velmora_ai_voicetyping_initialize(OnConnection, &rec_));
  EXPECT_TRUE(log_.Contains(
      kTag, "[ERROR] Failed to initialize ASR(" + std::to_string(VELMORA_AI_ASR_ERROR_SERVICE_UNAVAILABLE) + ")"));
  log_.Clear();
  EXPECT_EQ(kNotConnected, velmora_ai_voicetyping_start());
  EXPECT_TRUE(log_.Contains(kTag, "[ERROR] ASR handle is not available"));
  EXPECT_EQ(kNotConnected, velmora_ai_voicetyping_set_silence_detection(1));
  EXPECT_EQ(0, velmora_ai_voicetyping_deinitialize());
  EXPECT_TRUE(rec_.events.empty());
}

// After a failed NLU initialize the record holds a live ASR client; the next
// initialize releases it (its connection ends) and builds a working client.
TEST_F(VoiceTypingTest, NextInitializeReleasesPartialClient) {
  StartAsrAgent();  // the NLU agent is installed but not running
  EXPECT_EQ(VELMORA_AI_NLU_ERROR_SERVICE_UNAVAILABLE, velmora_ai_voicetyping_initialize(OnConnection, &rec_));
  ASSERT_TRUE(WaitForMethod(*asr_, proto::asr::kSetMode));
  vtest::RunLoopFor(30);
  EXPECT_TRUE(rec_.events.empty());
  const std::vector<std::string> old_instances = asr_->Instances();
  ASSERT_EQ(1u, old_instances.size());

  StartNluAgent();
  InitializeReady();
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return asr_->ConnectionCount() == 1; }));
  const std::vector<std::string> instances = asr_->Instances();
  ASSERT_EQ(1u, instances.size());
  EXPECT_NE(old_instances[0], instances[0]);
  bool old_unset = false;
  for (const auto &r : asr_->Requests())
    if (r.msg_id == 3 && r.instance == old_instances[0]) old_unset = true;
  EXPECT_TRUE(old_unset) << "the old ASR handle was not deinitialized";
}

// After deinitialize a new client starts from NONE with both flags clear.
TEST_F(VoiceTypingTest, InitializeAfterDeinitializeStartsAfresh) {
  StartAgents();
  InitializeReady();
  EXPECT_EQ(0, velmora_ai_voicetyping_deinitialize());
  vtest::RunLoopFor(30);
  EXPECT_TRUE(rec_.events.empty()) << "deinitialize called an application callback";

  ASSERT_EQ(0, Initialize());
  int state = -1;
  EXPECT_EQ(kNotConnected, velmora_ai_voicetyping_get_state(&state));
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return rec_.Has("state(0,1)"); }));
  EXPECT_EQ((std::vector<std::string>{"conn(0,0)", "state(0,1)"}), rec_.events);
}

// Without a client every function fails with NOT_CONNECTED; the
// registration functions log their own text first.
struct NoClientCase {
  const char *name;
  std::function<int()> call;
  const char *debug_text;  // "" when the function logs none before the check
};
void PrintTo(const NoClientCase &c, std::ostream *os) { *os << c.name; }

class NoClientTest : public VoiceTypingTest, public ::testing::WithParamInterface<NoClientCase> {};

TEST_P(NoClientTest, ReportsClientIsNull) {
  const NoClientCase &c = GetParam();
  EXPECT_EQ(kNotConnected, c.call());
  const auto &lines = log_.lines();
  auto null_line = std::find_if(lines.begin(), lines.end(), [](const vtest::LogCapture::Line &l) {
    return l.tag == kTag && l.msg.find("[ERROR] client is NULL") != std::string::npos;
  });
  ASSERT_NE(lines.end(), null_line);
  EXPECT_EQ(DLOG_ERROR, null_line->prio);
  if (*c.debug_text != '\0') {
    auto debug_line = std::find_if(lines.begin(), lines.end(), [&](const vtest::LogCapture::Line &l) {
      return l.tag == kTag && l.msg.find(c.debug_text) != std::string::npos;
    });
    EXPECT_LT(debug_line, null_line);
  }
}

int GetStateNoClient() {
  int state = -1;
  return velmora_ai_voicetyping_get_state(&state);
}

INSTANTIATE_TEST_SUITE_P(
    AllFunctions, NoClientTest,
    ::testing::Values(
        NoClientCase{"Deinitialize", velmora_ai_voicetyping_deinitialize, "voice typing client destroy"},
        NoClientCase{"GetState", GetStateNoClient, ""},
        NoClientCase{"Foreach", [] { return velmora_ai_voicetyping_foreach_supported_languages(OnLanguage, nullptr); },
                     ""},
        NoClientCase{"SilenceDetection", [] { return velmora_ai_voicetyping_set_silence_detection(1); }, ""},
        NoClientCase{"SetLocale", [] { return velmora_ai_voicetyping_set_locale("en-US"); }, ""},
        NoClientCase{"Start", velmora_ai_voicetyping_start, ""}, NoClientCase{"Stop", velmora_ai_voicetyping_stop, ""},
        NoClientCase{"Cancel", velmora_ai_voicetyping_cancel, ""},
        NoClientCase{"SetStateCb", [] { return velmora_ai_voicetyping_set_state_changed_cb(OnState, nullptr); },
                     "[VT] set state changed callback"},
        NoClientCase{"UnsetStateCb", velmora_ai_voicetyping_unset_state_changed_cb,
                     "[VT] unset state changed callback"},
        NoClientCase{"SetResultCb", [] { return velmora_ai_voicetyping_set_result_cb(OnResult, nullptr); },
                     "[VT] set result callback"},
        NoClientCase{"UnsetResultCb", velmora_ai_voicetyping_unset_result_cb, "[VT] unset result callback"},
        NoClientCase{"SetErrorCb", [] { return velmora_ai_voicetyping_set_error_cb(OnError, nullptr); },
                     "[VT] set error callback"},
        NoClientCase{"UnsetErrorCb", velmora_ai_voicetyping_unset_error_cb, "[VT] unset error callback"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vt
