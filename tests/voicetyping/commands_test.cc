// Voice-typing commands: their checks in order, and the ASR request each one
// makes once the client is ready.
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vt_fixture.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace vt {
namespace {

struct CheckCase {
  const char *name;
  std::function<int()> call;
  int expected;
  const char *error_text;  // "" when the call succeeds
};
void PrintTo(const CheckCase &c, std::ostream *os) { *os << c.name; }

class ConnectingCheckTest : public VoiceTypingTest, public ::testing::WithParamInterface<CheckCase> {};

// Right after initialize neither agent has connected yet: the argument
// checks that come before the connection check still decide, the others
// report NOT_CONNECTED, and set locale works.
TEST_P(ConnectingCheckTest, ChecksInOrderBeforeReady) {
  const CheckCase &c = GetParam();
  StartAgents();
  ASSERT_EQ(0, Initialize());
  log_.Clear();
  EXPECT_EQ(c.expected, c.call());
  if (*c.error_text != '\0') {
    const vtest::LogCapture::Line *line = log_.Find(kTag, c.error_text);
    ASSERT_NE(nullptr, line) << c.error_text;
    EXPECT_EQ(DLOG_ERROR, line->prio);
  }
  EXPECT_TRUE(rec_.events.empty());
}

constexpr char kNotConnectedText[] = "\033[0;31m* Critical * [ERROR] Not connected\033[0;m";

INSTANTIATE_TEST_SUITE_P(
    Commands, ConnectingCheckTest,
    ::testing::Values(CheckCase{"SilenceTwo", [] { return velmora_ai_voicetyping_set_silence_detection(2); },
                                kInvalidParameter, "[ERROR] silence is invalide parameter"},
                      CheckCase{"SilenceNegative", [] { return velmora_ai_voicetyping_set_silence_detection(-1); },
                                kInvalidParameter, "[ERROR] silence is invalide parameter"},
                      CheckCase{"SilenceValid", [] { return velmora_ai_voicetyping_set_silence_detection(1); },
                                kNotConnected, kNotConnectedText},
                      CheckCase{"Start", velmora_ai_voicetyping_start, kNotConnected, kNotConnectedText},
                      CheckCase{"Stop", velmora_ai_voicetyping_stop, kNotConnected, kNotConnectedText},
                      CheckCase{"Cancel", velmora_ai_voicetyping_cancel, kNotConnected, kNotConnectedText},
                      CheckCase{"GetStateNullOut", [] { return velmora_ai_voicetyping_get_state(nullptr); },
                                kInvalidParameter, "[ERROR] parameter is NULL"},
                      CheckCase{"SetLocaleNull", [] { return velmora_ai_voicetyping_set_locale(nullptr); },
                                kInvalidParameter, "[ERROR] parameter is NULL"},
                      CheckCase{"SetLocale", [] { return velmora_ai_voicetyping_set_locale("en-US"); }, 0, ""},
                      CheckCase{"SetStateCbNull",
                                [] { return velmora_ai_voicetyping_set_state_changed_cb(nullptr, nullptr); },
                                kInvalidParameter, "[ERROR] parameter is NULL"}),
    [](const auto &info) { return std::string(info.param.name); });

class ReadyCommandTest : public VoiceTypingTest {
 protected:
  void SetUp() override {
    VoiceTypingTest::SetUp();
    StartAgents();
    InitializeReady();
    if (HasFatalFailure()) return;
    asr_->ClearRequests();
    nlu_->ClearRequests();
  }

  // The next request the ASR agent records after the call.
  vtest::Request Next(const std::function<int()> &call) {
    const size_t before = asr_->Requests().size();
    EXPECT_EQ(0, call());
    EXPECT_TRUE(asr_->WaitForRequests(before + 1));
    const std::vector<vtest::Request> all = asr_->Requests();
    return all.size() > before ? all[before] : vtest::Request{};
  }
};

// Each command becomes one ASR request; recording commands go one-way.
TEST_F(ReadyCommandTest, CommandsBecomeAsrRequests) {
  vtest::Request start = Next(velmora_ai_voicetyping_start);
  EXPECT_EQ(proto::asr::kStart, start.Method());
  EXPECT_EQ(6, start.msg_id);
  EXPECT_EQ("ko-KR", start.Get("language"));
  EXPECT_EQ("0", start.Get(proto::asr::kKeyIsPcm));

  vtest::Request stop = Next(velmora_ai_voicetyping_stop);
  EXPECT_EQ(proto::asr::kStop, stop.Method());
  EXPECT_EQ(6, stop.msg_id);
  vtest::Request cancel = Next(velmora_ai_voicetyping_cancel);
  EXPECT_EQ(proto::asr::kCancel, cancel.Method());
  EXPECT_EQ(6, cancel.msg_id);

  vtest::Request silence = Next([] { return velmora_ai_voicetyping_set_silence_detection(1); });
  EXPECT_EQ(proto::asr::kSetSilenceDetection, silence.Method());
  const vtest::Entry *entry = nullptr;
  for (const auto &e : silence.bundle)
    if (e.key == "silence") entry = &e;
  ASSERT_NE(nullptr, entry);
  EXPECT_EQ(std::string("\x01\x00\x00\x00", 4), entry->value);
  EXPECT_TRUE(nlu_->Requests().empty()) << "a command reached the NLU agent";
}

// The recognition language is stored and travels with the next start; a
// second set replaces the first, a null one or one that is no language tag
// keeps it, and the NLU agent's
// locale is left alone.
TEST_F(ReadyCommandTest, LocaleTravelsWithNextStart) {
  EXPECT_EQ(0, velmora_ai_voicetyping_set_locale("en-US"));
  EXPECT_EQ(0, velmora_ai_voicetyping_set_locale("ja-JP"));
  EXPECT_EQ(kInvalidParameter, velmora_ai_voicetyping_set_locale(nullptr));
  // What is not a plausible language tag is refused and keeps the last one.
  for (const std::string &bad : {std::string(), std::string("e"), std::string(36, 'a'), std::string(1 << 20, 'a'),
                                 std::string("en US"), std::string("../en"), std::string("en\nUS")}) {
    SCOPED_TRACE(bad.substr(0, 40));
    EXPECT_EQ(kInvalidParameter, velmora_ai_voicetyping_set_locale(bad.c_str()));
  }
  EXPECT_EQ(0, velmora_ai_voicetyping_set_locale(std::string(35, 'a').c_str()));
  EXPECT_EQ(0, velmora_ai_voicetyping_set_locale("ja-JP"));
  EXPECT_EQ("ja-JP", Next(velmora_ai_voicetyping_start).Get("language"));
  EXPECT_EQ(0, velmora_ai_voicetyping_set_locale("ko"));
  EXPECT_EQ("ko", Next(velmora_ai_voicetyping_start).Get("language"));
  EXPECT_TRUE(nlu_->Requests().empty());
}

// A locale set while connecting is used by the first start after ready.
TEST_F(VoiceTypingTest, LocaleSetWhileConnectingIsKept) {
  StartAgents();
  ASSERT_EQ(0, Initialize());
  ASSERT_EQ(0, velmora_ai_voicetyping_set_locale("en-GB"));
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return rec_.Has("state(0,1)"); }));
  ASSERT_EQ(0, velmora_ai_voicetyping_start());
  ASSERT_TRUE(WaitForMethod(*asr_, proto::asr::kStart));
  EXPECT_EQ("en-GB", RequestsOf(*asr_, proto::asr::kStart)[0].Get("language"));
}

// An application that starts recording as soon as it hears "connected":
// the start goes out from inside the connection callback.
TEST_F(VoiceTypingTest, StartFromTheConnectionCallbackReachesTheAgent) {
  StartAgents();
  struct Starter {
    std::vector<int> start_results;
  } starter;
  ASSERT_EQ(0, velmora_ai_voicetyping_initialize(
                   [](int error, int status, void *user_data) {
                     if (status == VELMORA_AI_ASR_CONNECTION_CONNECTED)
                       static_cast<Starter *>(user_data)->start_results.push_back(velmora_ai_voicetyping_start());
                   },
                   &starter));
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return !starter.start_results.empty(); }));
  EXPECT_EQ(std::vector<int>{VELMORA_AI_VOICETYPING_ERROR_NONE}, starter.start_results);
  EXPECT_TRUE(WaitForMethod(*asr_, proto::asr::kStart));
}

}  // namespace
}  // namespace vt
