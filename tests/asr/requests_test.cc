// Control requests and audio streaming as the agent decodes them.
#include <limits.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "asr_fixture.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace {

using asrtest::AsrTest;
using asrtest::Describe;
using asrtest::Recorder;

// Five chosen samples and 155 zeros. Their byte pairs differ, so swapped bytes or a lost sign
// would show in the comparison, and the zero samples put NUL bytes inside the data, where text
// handling would cut it short.
const short kPcm[160] = {0x0102, 0x0304, -1, 0, 0x7fff};

// The first samples of kPcm as raw bytes in host order, two per sample: 160 samples give 320
// bytes. The length is passed explicitly because the data holds zero bytes. samples must not
// exceed 160.
std::string PcmBytes(int samples) { return std::string(reinterpret_cast<const char *>(kPcm), samples * 2); }

// Sends each request over one connection and compares the whole recorded bundle as text, so a
// missing, extra or reordered key fails. For "silence on" the text ends in ";silence=<01 00 00
// 00>", an int sent as its four bytes, while numbers such as is_pcm travel as decimal text.
TEST_F(AsrTest, EveryRequestCarriesMethodAppIdAndItsKeysInOrder) {
  struct Case {
    const char *name;
    std::function<int(velmora_ai_asr_h)> call;
    // The port message expected to carry the request. In the table, 5 goes with the request that
    // reads data back, 6 with start, stop and cancel, and 7 with the audio blocks.
    int msg_id;
    std::string keys;  // after "method=...;appid=..."
    // Kept apart from array, because "empty block" must arrive with an array of no bytes, which is
    // not the same as a request without one.
    bool has_array;
    std::string array;
  };
  const Case cases[] = {
      {"foreach",
       [](velmora_ai_asr_h h) {
         return velmora_ai_asr_foreach_supported_languages(h, asrtest::IgnoreLanguage, nullptr);
       },
       4, "", false, ""},
      {"silence on", [](velmora_ai_asr_h h) { return velmora_ai_asr_set_silence_detection(h, 1); }, 4,
       ";silence=<01 00 00 00>", false, ""},
      {"silence off", [](velmora_ai_asr_h h) { return velmora_ai_asr_set_silence_detection(h, 0); }, 4,
       ";silence=<00 00 00 00>", false, ""},
      {"set private data", [](velmora_ai_asr_h h) { return velmora_ai_asr_set_private_data(h, "token", "abc"); }, 4,
       ";key=token;data=abc", false, ""},
      {"get private data",
       [](velmora_ai_asr_h h) {
         char *d = nullptr;
         int ret = velmora_ai_asr_get_private_data(h, "token", &d);
         // Any data handed back is the caller's to free; free accepts the null left when there was
         // none.
         free(d);
         return ret;
       },
       5, ";key=token", false, ""},
      {"start", [](velmora_ai_asr_h h) { return velmora_ai_asr_start(h, "en_US", 1); }, 6, ";language=en_US;is_pcm=1",
       false, ""},
      {"stop", [](velmora_ai_asr_h h) { return velmora_ai_asr_stop(h); }, 6, "", false, ""},
      {"cancel", [](velmora_ai_asr_h h) { return velmora_ai_asr_cancel(h); }, 6, "", false, ""},
      {"audio format", [](velmora_ai_asr_h h) { return velmora_ai_asr_send_audio_format(h, 1, 2, 16000); }, 4,
       ";audio_type=1;channel=2;sampling_rate=16000", false, ""},
      {"audio format lowest rate", [](velmora_ai_asr_h h) { return velmora_ai_asr_send_audio_format(h, 0, 1, 0); }, 4,
       ";audio_type=0;channel=1;sampling_rate=0", false, ""},
      {"audio format highest rate", [](velmora_ai_asr_h h) { return velmora_ai_asr_send_audio_format(h, 0, 1, 48000); },
       4, ";audio_type=0;channel=1;sampling_rate=48000", false, ""},
      {"audio block", [](velmora_ai_asr_h h) { return velmora_ai_asr_send_audio_streaming(h, 1, kPcm, 160); }, 7,
       ";streaming_event=1;data_length=160", true, PcmBytes(160)},
      {"last block without audio",
       [](velmora_ai_asr_h h) { return velmora_ai_asr_send_audio_streaming(h, 3, nullptr, 7); }, 7,
       ";streaming_event=3;data_length=7", true, proto::asr::kNoAudio},
      {"empty block", [](velmora_ai_asr_h h) { return velmora_ai_asr_send_audio_streaming(h, -1, kPcm, 0); }, 7,
       ";streaming_event=-1;data_length=0", true, ""},
  };
  const std::string method_prefix = "method=";
  Recorder rec;
  velmora_ai_asr_h h = Connect(&rec);
  ASSERT_NE(h, nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what connecting and the previous case left behind, so that the wait below counts this
    // case's request alone.
    agent_->ClearRequests();
    EXPECT_EQ(c.call(h), 0);
    ASSERT_TRUE(agent_->WaitForRequests(1));
    std::vector<vtest::Request> requests = agent_->Requests();
    // Stops the test here on a mismatch, because the next line takes element 0.
    ASSERT_EQ(requests.size(), 1u);
    const vtest::Request &r = requests[0];
    EXPECT_EQ(r.msg_id, c.msg_id);
    // The method name is read from the request itself; what is compared is its place at the front,
    // the app id after it, and then the case's keys.
    EXPECT_EQ(Describe(r.bundle), method_prefix + r.Method() + ";appid=" + asrtest::AppId() + c.keys);
    EXPECT_EQ(r.has_array, c.has_array);
    if (c.has_array) {
      EXPECT_EQ(r.array, c.array);
    }
  }
}

// Each call breaks one rule. Several sit just past a limit: rate 48001 against 48000, events -2
// and 4 against -1 to 3. INT_MAX / 2 + 1 is 1073741824 samples, or 2147483648 bytes, one more than
// an int holds; as kPcm has only 160 samples, the refusal must come before the audio is read.
TEST_F(AsrTest, InvalidArgumentsAreRejectedAndSendNothing) {
  struct Case {
    const char *name;
    std::function<int(velmora_ai_asr_h)> call;
    const char *log;
  };
  // Two texts tell a missing pointer from a value out of range. Null audio belongs to the second,
  // since it is allowed with event 3.
  const char *kNull = "* Critical * [ERROR] parameter is NULL";
  const char *kInvalid = "* Critical * [ERROR] Invalid parameter";
  const Case cases[] = {
      {"foreach without callback",
       [](velmora_ai_asr_h h) { return velmora_ai_asr_foreach_supported_languages(h, nullptr, nullptr); }, kNull},
      {"state without out", [](velmora_ai_asr_h h) { return velmora_ai_asr_get_state(h, nullptr); }, kNull},
      {"silence 2", [](velmora_ai_asr_h h) { return velmora_ai_asr_set_silence_detection(h, 2); }, kInvalid},
      {"silence -1", [](velmora_ai_asr_h h) { return velmora_ai_asr_set_silence_detection(h, -1); }, kInvalid},
      {"private data without key", [](velmora_ai_asr_h h) { return velmora_ai_asr_set_private_data(h, nullptr, "v"); },
       kNull},
      {"private data without data", [](velmora_ai_asr_h h) { return velmora_ai_asr_set_private_data(h, "k", nullptr); },
       kNull},
      {"get private data without key",
       [](velmora_ai_asr_h h) {
         // Left unset and never freed: the call is refused for its null key, and nothing reads d
         // afterwards.
         char *d;
         return velmora_ai_asr_get_private_data(h, nullptr, &d);
       },
       kNull},
      {"get private data without out",
       [](velmora_ai_asr_h h) { return velmora_ai_asr_get_private_data(h, "k", nullptr); }, kNull},
      {"start without language", [](velmora_ai_asr_h h) { return velmora_ai_asr_start(h, nullptr, 0); }, kNull},
      {"start is_pcm -1", [](velmora_ai_asr_h h) { return velmora_ai_asr_start(h, "en_US", -1); }, kInvalid},
      {"start is_pcm 2", [](velmora_ai_asr_h h) { return velmora_ai_asr_start(h, "en_US", 2); }, kInvalid},
      {"volume without out", [](velmora_ai_asr_h h) { return velmora_ai_asr_get_recording_volume(h, nullptr); }, kNull},
      {"audio type 2", [](velmora_ai_asr_h h) { return velmora_ai_asr_send_audio_format(h, 2, 1, 16000); }, kInvalid},
      {"channel 0", [](velmora_ai_asr_h h) { return velmora_ai_asr_send_audio_format(h, 0, 0, 16000); }, kInvalid},
      {"channel 3", [](velmora_ai_asr_h h) { return velmora_ai_asr_send_audio_format(h, 0, 3, 16000); }, kInvalid},
      {"rate 48001", [](velmora_ai_asr_h h) { return velmora_ai_asr_send_audio_format(h, 0, 1, 48001); }, kInvalid},
      {"event -2", [](velmora_ai_asr_h h) { return velmora_ai_asr_send_audio_streaming(h, -2, kPcm, 1); }, kInvalid},
      {"event 4", [](velmora_ai_asr_h h) { return velmora_ai_asr_send_audio_streaming(h, 4, kPcm, 1); }, kInvalid},
      {"no audio before the last block",
       [](velmora_ai_asr_h h) { return velmora_ai_asr_send_audio_streaming(h, 2, nullptr, 0); }, kInvalid},
      {"negative length", [](velmora_ai_asr_h h) { return velmora_ai_asr_send_audio_streaming(h, 1, kPcm, -1); },
       kInvalid},
      {"byte count beyond int",
       [](velmora_ai_asr_h h) { return velmora_ai_asr_send_audio_streaming(h, 1, kPcm, INT_MAX / 2 + 1); }, kInvalid},
  };
  Recorder rec;
  velmora_ai_asr_h h = Connect(&rec);
  ASSERT_NE(h, nullptr);
  agent_->ClearRequests();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so a message logged by an earlier one cannot satisfy the check.
    vtest::LogCapture log;
    EXPECT_EQ(c.call(h), VELMORA_AI_ASR_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(log.Contains("VELMORA_AI_ASR", c.log));
  }
  // Requests travel in order on one connection: had any of the above been
  // sent, it would arrive before this one.
  ASSERT_EQ(velmora_ai_asr_set_silence_detection(h, 0), 0);
  ASSERT_TRUE(agent_->WaitForRequests(1));
  std::vector<vtest::Request> requests = agent_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method(), proto::asr::kSetSilenceDetection);
}

TEST_F(AsrTest, PrivateDataIsCopiedOutAndNeverLogged) {
  Recorder rec;
  velmora_ai_asr_h h = Connect(&rec);
  ASSERT_NE(h, nullptr);
  // Captures from before the first private value is sent until the end of the test, so the scan
  // below covers both the set and the get.
  vtest::LogCapture log;

  ASSERT_EQ(velmora_ai_asr_set_private_data(h, "token", "s3cr3t-value"), 0);
  // The key may be logged; only the value must stay out.
  EXPECT_TRUE(log.Contains("VELMORA_AI_ASR", "key(token)"));

  agent_->SetReplyBundle(proto::asr::kGetPrivateData, vtest::Str({{proto::asr::kKeyData, "s3cr3t-reply"}}));
  // A non-null marker, so that a call which never wrote its result would be noticed.
  char *data = reinterpret_cast<char *>(0x1);
  ASSERT_EQ(velmora_ai_asr_get_private_data(h, "token", &data), 0);
  ASSERT_NE(data, nullptr);
  EXPECT_STREQ(data, "s3cr3t-reply");
  free(data);  // the caller's copy

  // A reply that lacks the data key still counts as success, with a null result.
  agent_->SetReplyBundle(proto::asr::kGetPrivateData, vtest::Str({{"other", "x"}}));
  data = reinterpret_cast<char *>(0x1);
  EXPECT_EQ(velmora_ai_asr_get_private_data(h, "token", &data), 0);
  EXPECT_EQ(data, nullptr);

  for (const vtest::LogCapture::Line &line : log.lines())
    EXPECT_EQ(line.msg.find("s3cr3t"), std::string::npos) << line.tag << ": " << line.msg;

  // No reply at all is a failure, not an empty answer.
  agent_->SetAction(proto::asr::kGetPrivateData, vtest::Action::kDrop);
  // Marked again, because the previous call left null here and the check below must see the
  // failing call write null itself.
  data = reinterpret_cast<char *>(0x1);
  EXPECT_EQ(velmora_ai_asr_get_private_data(h, "token", &data), VELMORA_AI_ASR_ERROR_OPERATION_FAILED);
  EXPECT_EQ(data, nullptr);
}

TEST_F(AsrTest, AudioFormatHandsBackTheAgentsResult) {
  Recorder rec;
  velmora_ai_asr_h h = Connect(&rec);
  ASSERT_NE(h, nullptr);
  // A code scripted in the fake agent, expected back unchanged from the client call.
  agent_->SetReturn(proto::asr::kSendAudioFormat, -5);
  vtest::LogCapture log;
  EXPECT_EQ(velmora_ai_asr_send_audio_format(h, 0, 1, 16000), -5);
  EXPECT_TRUE(log.Contains("VELMORA_AI_ASR", "[ERROR] fail to set audio format by rpc port(-5)"));
  // The other synchronous requests do not report the agent's result.
  agent_->SetReturn(proto::asr::kSetSilenceDetection, -5);
  EXPECT_EQ(velmora_ai_asr_set_silence_detection(h, 1), 0);
}

// Private data the agent refuses (a key or data too long, a grammar it
// cannot use) is not reported as set: the agent's codes that the API shares
// come back as they are, any other failure as OPERATION_FAILED.
TEST_F(AsrTest, PrivateDataTheAgentRefusesIsReported) {
  Recorder rec;
  velmora_ai_asr_h h = Connect(&rec);
  ASSERT_NE(h, nullptr);
  // Pairs each agent code with the one the caller sees. A positive code such as 7 is a failure
  // too: only 0 means the data was set.
  const struct {
    int agent;
    int api;
  } cases[] = {
      {0, VELMORA_AI_ASR_ERROR_NONE},
      {-22, VELMORA_AI_ASR_ERROR_INVALID_PARAMETER},
      {-12, VELMORA_AI_ASR_ERROR_OUT_OF_MEMORY},
      {-13, VELMORA_AI_ASR_ERROR_PERMISSION_DENIED},
      {-1, VELMORA_AI_ASR_ERROR_OPERATION_FAILED},
      {-5, VELMORA_AI_ASR_ERROR_OPERATION_FAILED},
      {7, VELMORA_AI_ASR_ERROR_OPERATION_FAILED},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.agent);
    agent_->SetReturn(proto::asr::kSetPrivateData, c.agent);
    vtest::LogCapture log;
    EXPECT_EQ(velmora_ai_asr_set_private_data(h, "grammar", "#JSGF V1.0; grammar g; public <a> = {tag};"), c.api);
    // The log line must appear exactly when the agent's code is not 0, and it carries the agent's
    // own code, so 7 is logged as "port(7)" although the caller gets OPERATION_FAILED.
    EXPECT_EQ(log.Contains("VELMORA_AI_ASR", "Fail to set private data by rpc port(" + std::to_string(c.agent) + ")"),
              c.agent != 0);
  }
}

}  // namespace
