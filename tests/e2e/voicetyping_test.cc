// Voice typing through the reference agents, the ASR agent recording by
// itself from a WAV file (VELMORA_ASR_AUDIO_SOURCE of this process): every
// start gives one
// voice-typing result whose text must stay within the dictation thresholds.
// Voice typing asks the NLU agent in its fixed locale "ko-KR", so the intents
// of the English texts are checked through an NLU handle of its own in
// "en-US".
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <velmora_ai_asr.h>
#include <velmora_ai_nlu.h>
#include <velmora_ai_voicetyping.h>

#include "e2e_support.h"
#include "test_env.h"

namespace {

constexpr int kConnectMs = 20000;
constexpr int kResultMs = 30000;

struct Results {
  bool connected = false;
  bool nlu_connected = false;
  int results = 0;
  std::string text;
  bool has_answer = false;
  std::string answer;
  int errors = 0;
};

void OnConnection(int error, int status, void *r) {
  static_cast<Results *>(r)->connected = status == VELMORA_AI_ASR_CONNECTION_CONNECTED;
}
void OnNluConnection(velmora_ai_nlu_h, int, int status, void *r) {
  static_cast<Results *>(r)->nlu_connected = status == VELMORA_AI_NLU_CONNECTION_CONNECTED;
}
void OnResult(const char *asr_result, const char *nlu_result, void *r) {
  auto *res = static_cast<Results *>(r);
  ++res->results;
  res->text = asr_result ? asr_result : "";
  res->has_answer = nlu_result != nullptr;
  res->answer = nlu_result ? nlu_result : "";
}
void OnError(int error, const char *message, void *r) {
  ++static_cast<Results *>(r)->errors;
  ADD_FAILURE() << "voice-typing error " << error << ": " << (message ? message : "(no message)");
}

// What a test that expects a result or an error records of voice typing.
struct Seen {
  bool connected = false;
  int error = 0;
  std::string message;
  int results = 0;
  std::string text;
};

// Initialises voice typing with callbacks that record into *seen.
::testing::AssertionResult InitializeWatching(Seen *seen) {
  auto on_connection = [](int, int status, void *d) {
    static_cast<Seen *>(d)->connected = status == VELMORA_AI_ASR_CONNECTION_CONNECTED;
  };
  auto on_result = [](const char *text, const char *, void *d) {
    auto *s = static_cast<Seen *>(d);
    ++s->results;
    s->text = text ? text : "";
  };
  auto on_error = [](int error, const char *message, void *d) {
    auto *s = static_cast<Seen *>(d);
    s->error = error;
    s->message = message ? message : "";
  };
  if (velmora_ai_voicetyping_initialize(on_connection, seen) != 0)
    return ::testing::AssertionFailure() << "initialize failed";
  if (velmora_ai_voicetyping_set_result_cb(on_result, seen) != 0 ||
      velmora_ai_voicetyping_set_error_cb(on_error, seen) != 0)
    return ::testing::AssertionFailure() << "a callback was refused";
  return ::testing::AssertionSuccess();
}

TEST(VoiceTypingEndToEnd, AgentRecordsFromFileWithinThresholds) {
  const std::string missing = e2e::MissingTools();
  if (!missing.empty()) GTEST_SKIP() << missing;
  e2e::InstallBuiltAgents();

  const std::string source = e2e::AudioSourceOfThisProcess();
  if (source.empty()) {
    // The test runs in a child that names this path as its source.
    EXPECT_EQ(e2e::RunTestWithAudioSource(vtest::RuntimeDir() + "/voice-typing-source.wav"), 0);
    return;
  }
  // The agent opens the path at every start: each phrase in turn is put
  // there before its start.
  std::vector<std::string> files;
  for (const e2e::Phrase &p : e2e::Phrases()) {
    files.push_back(e2e::Synthesize(p.text));
    ASSERT_FALSE(files.back().empty()) << "cannot synthesise \"" << p.text << "\"";
  }

  Results r;
  ASSERT_EQ(velmora_ai_voicetyping_initialize(OnConnection, &r), 0);
  ASSERT_EQ(velmora_ai_voicetyping_set_result_cb(OnResult, &r), 0);
  ASSERT_EQ(velmora_ai_voicetyping_set_error_cb(OnError, &r), 0);
  velmora_ai_nlu_h nlu = nullptr;
  velmora_ai_nlu_info_h info = nullptr;
  ASSERT_EQ(velmora_ai_nlu_info_create(&info), 0);
  ASSERT_EQ(velmora_ai_nlu_initialize(&nlu, info, OnNluConnection, &r), 0);
  velmora_ai_nlu_info_destroy(info);
  ASSERT_TRUE(vtest::RunLoopUntil([&r] { return r.connected && r.nlu_connected; }, kConnectMs));
  ASSERT_EQ(velmora_ai_voicetyping_set_locale("en-US"), 0);
  ASSERT_EQ(velmora_ai_nlu_set_locale(nlu, "en-US"), 0);

  std::vector<std::string> refs, hyps;
  int intents_right = 0;
  std::string table;
  for (size_t i = 0; i < e2e::Phrases().size(); ++i) {
    const e2e::Phrase &p = e2e::Phrases()[i];
    ASSERT_EQ(rename(files[i].c_str(), source.c_str()), 0);
    const int before = r.results;
    ASSERT_EQ(velmora_ai_voicetyping_start(), 0);
    ASSERT_TRUE(vtest::RunLoopUntil([&] { return r.results > before || r.errors > 0; }, kResultMs))
        << "no voice-typing result for \"" << p.text << "\"";
    ASSERT_EQ(r.errors, 0);
    // What voice typing hands over as a command is the NLU agent's JSON.
    if (r.has_answer) {
      EXPECT_EQ(r.answer.front(), '{');
    }

    refs.push_back(p.text);
    hyps.push_back(r.text);
    char *answer = nullptr;
    std::string intent;
    std::map<std::string, std::string> slots;
    if (!r.text.empty()) {
      EXPECT_EQ(velmora_ai_nlu_get_intent(nlu, r.text.c_str(), &answer), 0);
      if (answer && e2e::ParseIntent(answer, &intent, &slots) && intent == p.intent) ++intents_right;
    }
    table += "  \"" + p.text + "\" -> \"" + r.text + "\" -> " + (answer ? answer : "(none)") + "\n";
    free(answer);
  }
  const double wer = e2e::WordErrorRate(refs, hyps);
  printf("voice typing: WER %.1f%%, intents %d/%zu\n%s", 100 * wer, intents_right, e2e::Phrases().size(),
         table.c_str());
  EXPECT_LE(wer, e2e::kDictationMaxWer) << table;
  EXPECT_GE(intents_right, e2e::kDictationMinIntents) << table;

  velmora_ai_nlu_deinitialize(nlu);
  EXPECT_EQ(velmora_ai_voicetyping_deinitialize(), 0);
}

// Voice typing recognises ko-KR unless told otherwise, and the reference
// ASR agent has no ko-KR model: a start fails with the documented error,
// not silence or a result.
TEST(VoiceTypingEndToEnd, DefaultLanguageWithoutAModelGivesTheClearError) {
  e2e::InstallBuiltAgents();
  Seen seen;
  ASSERT_TRUE(InitializeWatching(&seen));
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return seen.connected; }, kConnectMs));
  ASSERT_EQ(velmora_ai_voicetyping_start(), 0);
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return seen.error != 0; }, kResultMs));
  EXPECT_EQ(seen.error, VELMORA_AI_ASR_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(seen.message, "language ko-KR is not supported");
  EXPECT_EQ(seen.results, 0);
  EXPECT_EQ(velmora_ai_voicetyping_deinitialize(), 0);
}

// Makes "testmic", an ALSA capture device (ALSA's file plugin) that plays
// phrase spoken by espeak-ng, in the ALSA configuration that an agent
// launched from now on gets. The spoken WAV file, or "" when it failed.
std::string UseTestMicrophone(const std::string &phrase) {
  const std::string wav = e2e::Synthesize(phrase);
  if (wav.empty()) return "";
  const std::string raw = wav + ".raw", conf = wav + ".asoundrc";
  if (std::system((std::string(VELMORA_E2E_SOX) + " '" + wav + "' -t raw '" + raw + "'").c_str()) != 0) return "";
  std::ofstream out(conf);
  out << "pcm.testmic { type file slave.pcm \"null\" file \"/dev/null\" infile \"" << raw << "\" format \"raw\" }\n";
  if (!out.flush()) return "";
  setenv("ALSA_CONFIG_PATH", ("/usr/share/alsa/alsa.conf:" + conf).c_str(), 1);
  return wav;
}

// The microphone path: the agent records from an ALSA capture device, here
// ALSA's file plugin playing a raw utterance as what it captures (the
// device's configuration is in the environment the launched agent gets).
TEST(VoiceTypingEndToEnd, RecordsFromAnAlsaCaptureDevice) {
  const std::string missing = e2e::MissingTools();
  if (!missing.empty()) GTEST_SKIP() << missing;
  if (e2e::AudioSourceOfThisProcess().empty()) {
    EXPECT_EQ(e2e::RunTestWithAudioSource("alsa:testmic"), 0);
    return;
  }
  e2e::InstallBuiltAgents();
  const std::string phrase = "turn on the flashlight";
  ASSERT_FALSE(UseTestMicrophone(phrase).empty());

  Results r;
  ASSERT_EQ(velmora_ai_voicetyping_initialize(OnConnection, &r), 0);
  ASSERT_EQ(velmora_ai_voicetyping_set_result_cb(OnResult, &r), 0);
  ASSERT_EQ(velmora_ai_voicetyping_set_error_cb(OnError, &r), 0);
  ASSERT_TRUE(vtest::RunLoopUntil([&r] { return r.connected; }, kConnectMs));
  ASSERT_EQ(velmora_ai_voicetyping_set_locale("en-US"), 0);
  // The device goes on with silence after the utterance: silence detection
  // ends it.
  ASSERT_EQ(velmora_ai_voicetyping_set_silence_detection(1), 0);
  ASSERT_EQ(velmora_ai_voicetyping_start(), 0);
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return r.results > 0 || r.errors > 0; }, kResultMs));
  EXPECT_EQ(r.errors, 0);
  EXPECT_EQ(r.text, phrase);
  EXPECT_EQ(velmora_ai_voicetyping_deinitialize(), 0);
}

// A capture device that overruns or disappears while the agent records from
// it: an overrun is recovered and the utterance recognised; a device that
// is gone ends the recording with the error event "capture failed: ...".
// The faults come from a shim preloaded into the agent (the sanitizer
// runtime refuses to be preceded by it, so the sanitizer build skips this).
TEST(VoiceTypingEndToEnd, AlsaOverrunAndVanishedDeviceGiveTheDocumentedOutcome) {
  if (VELMORA_E2E_SANITIZED) GTEST_SKIP() << "the fault shim cannot be preloaded before the sanitizer runtime";
  const std::string missing = e2e::MissingTools();
  if (!missing.empty()) GTEST_SKIP() << missing;
  if (e2e::AudioSourceOfThisProcess().empty()) {
    EXPECT_EQ(e2e::RunTestWithAudioSource("alsa:testmic"), 0);
    return;
  }
  e2e::InstallBuiltAgents();
  const std::string phrase = "turn on the flashlight";
  const std::string wav = UseTestMicrophone(phrase);
  ASSERT_FALSE(wav.empty());
  const std::string fault = wav + ".fault";
  // The agent launched below starts with these.
  setenv("LD_PRELOAD", VELMORA_E2E_ALSA_FAULT_SHIM, 1);
  setenv("VELMORA_TEST_ALSA_FAULT_FILE", fault.c_str(), 1);

  struct Case {
    const char *fault;
    bool recognised;  // else an error event ends the recording
  };
  const Case cases[] = {
      {"overrun 5", true},
      {"gone 5", false},
      {"gone 1", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault);
    {
      std::ofstream out(fault);
      out << c.fault << "\n";
    }
    Seen seen;
    ASSERT_TRUE(InitializeWatching(&seen));
    ASSERT_TRUE(vtest::RunLoopUntil([&] { return seen.connected; }, kConnectMs));
    ASSERT_EQ(velmora_ai_voicetyping_set_locale("en-US"), 0);
    ASSERT_EQ(velmora_ai_voicetyping_set_silence_detection(1), 0);
    ASSERT_EQ(velmora_ai_voicetyping_start(), 0);
    ASSERT_TRUE(vtest::RunLoopUntil([&] { return seen.results > 0 || seen.error != 0; }, kResultMs));
    if (c.recognised) {
      EXPECT_EQ(seen.error, 0) << seen.message;
      EXPECT_EQ(seen.text, phrase);
    } else {
      EXPECT_EQ(seen.error, VELMORA_AI_ASR_ERROR_OPERATION_FAILED);
      EXPECT_EQ(seen.message, "capture failed: No such device");
      EXPECT_EQ(seen.results, 0);
    }
    EXPECT_EQ(velmora_ai_voicetyping_deinitialize(), 0);
  }
}

}  // namespace
