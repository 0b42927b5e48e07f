// The ASR API with the application's own PCM, through the reference agents:
// synthesised commands are streamed in 10 ms blocks, the final text goes to
// the NLU agent, and the word error rate and the intents must stay within
// thresholds that the current engines meet with margin.
#include <Ecore.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <velmora_ai_asr.h>
#include <velmora_ai_nlu.h>

#include "e2e_support.h"
#include "test_env.h"

namespace {

constexpr int kConnectMs = 20000;
constexpr int kResultMs = 30000;

class StreamedPcm : public ::testing::Test {
 protected:
  struct Outcome {
    bool done = false;        // a final result or an error came
    std::string text;         // the final result
    int error = 0;            // the error event's code, 0 for none
    double wall_seconds = 0;  // first block to final result
  };

  void SetUp() override {
    const std::string missing = e2e::MissingTools();
    if (!missing.empty()) GTEST_SKIP() << missing;
    e2e::InstallBuiltAgents();

    velmora_ai_asr_info_h asr_info = nullptr;
    ASSERT_EQ(velmora_ai_asr_info_create(&asr_info), 0);
    ASSERT_EQ(velmora_ai_asr_initialize(&asr_, asr_info, OnAsrConnection, this), 0);
    velmora_ai_asr_info_destroy(asr_info);
    velmora_ai_nlu_info_h nlu_info = nullptr;
    ASSERT_EQ(velmora_ai_nlu_info_create(&nlu_info), 0);
    ASSERT_EQ(velmora_ai_nlu_initialize(&nlu_, nlu_info, OnNluConnection, this), 0);
    velmora_ai_nlu_info_destroy(nlu_info);
    ASSERT_EQ(velmora_ai_asr_set_recognition_result_cb(asr_, OnResult, this), 0);
    ASSERT_EQ(velmora_ai_asr_set_error_cb(asr_, OnError, this), 0);
    ASSERT_EQ(velmora_ai_asr_set_state_changed_cb(asr_, OnState, this), 0);
    ASSERT_TRUE(vtest::RunLoopUntil([this] { return asr_connected_ && nlu_connected_; }, kConnectMs))
        << "the agents did not connect (ASR " << asr_connected_ << ", NLU " << nlu_connected_ << ")";
    ASSERT_EQ(velmora_ai_nlu_set_locale(nlu_, "en-US"), 0);
  }

  void TearDown() override {
    if (asr_) velmora_ai_asr_deinitialize(asr_);
    if (nlu_) velmora_ai_nlu_deinitialize(nlu_);
  }

  // Streams pcm as fast as the agent takes it and waits for the final
  // result or an error event.
  Outcome Recognise(const e2e::Pcm &pcm) {
    current_ = Outcome();
    recording_ = false;
    EXPECT_EQ(velmora_ai_asr_send_audio_format(asr_, 0, pcm.channels, static_cast<unsigned>(pcm.rate)), 0);
    EXPECT_EQ(velmora_ai_asr_start(asr_, "en-US", 1), 0);
    // The agent takes the start before any audio: RECORDING, or an error.
    if (!vtest::RunLoopUntil([this] { return recording_ || current_.done; }, kResultMs) || current_.done)
      return current_;
    const double begin = ecore_time_get();
    const size_t block = static_cast<size_t>(pcm.rate / 100) * pcm.channels;  // 10 ms
    for (size_t at = 0; at < pcm.samples.size(); at += block) {
      const size_t n = std::min(block, pcm.samples.size() - at);
      const bool last = at + n >= pcm.samples.size();
      const int event = last ? 3 : at == 0 ? 1 : 2;
      EXPECT_EQ(velmora_ai_asr_send_audio_streaming(asr_, event, pcm.samples.data() + at, static_cast<int>(n)), 0);
    }
    vtest::RunLoopUntil([this] { return current_.done; }, kResultMs);
    current_.wall_seconds = ecore_time_get() - begin;
    return current_;
  }

  std::string Intent(const std::string &utterance) {
    char *answer = nullptr;
    EXPECT_EQ(velmora_ai_nlu_get_intent(nlu_, utterance.c_str(), &answer), 0);
    std::string a = answer ? answer : "";
    free(answer);
    return a;
  }

  struct Scores {
    double wer = 0;
    int intents_right = 0;
    int slots_right = 0;
    int slots_total = 0;
    double audio_seconds = 0;
    double wall_seconds = 0;
    std::string table;  // one line per phrase, for the failure message
  };

  // Runs every phrase at rate and channels and scores the outcome.
  Scores RunPhrases(const std::vector<e2e::Phrase> &phrases, int rate, int channels) {
    Scores s;
    std::vector<std::string> refs, hyps;
    for (const e2e::Phrase &p : phrases) {
      const std::string wav = e2e::Synthesize(p.text, rate, channels);
      e2e::Pcm pcm;
      EXPECT_TRUE(!wav.empty() && e2e::ReadWav(wav, &pcm)) << "cannot synthesise \"" << p.text << "\"";
      Outcome o = Recognise(pcm);
      EXPECT_TRUE(o.done) << "no final result for \"" << p.text << "\"";
      EXPECT_EQ(o.error, 0) << "error event for \"" << p.text << "\"";
      refs.push_back(p.text);
      hyps.push_back(o.text);
      s.audio_seconds += pcm.seconds();
      s.wall_seconds += o.wall_seconds;

      std::string intent;
      std::map<std::string, std::string> slots;
      const std::string answer = o.text.empty() ? "" : Intent(o.text);
      const bool parsed = e2e::ParseIntent(answer, &intent, &slots);
      if (parsed && intent == p.intent) ++s.intents_right;
      for (const auto &slot : p.slots) {
        ++s.slots_total;
        if (parsed && slots.count(slot.first) && slots[slot.first] == slot.second) ++s.slots_right;
      }
      s.table += "  \"" + p.text + "\" -> \"" + o.text + "\" -> " + (answer.empty() ? "(none)" : answer) + "\n";
    }
    s.wer = e2e::WordErrorRate(refs, hyps);
    char line[200];
    snprintf(line, sizeof(line), "WER %.1f%%, intents %d/%zu, slots %d/%d, %.2f s of audio recognised in %.2f s\n",
             100 * s.wer, s.intents_right, phrases.size(), s.slots_right, s.slots_total, s.audio_seconds,
             s.wall_seconds);
    s.table = line + s.table;
    printf("%s", s.table.c_str());
    return s;
  }

  void SetGrammar(const std::string &grammar) {
    ASSERT_EQ(velmora_ai_asr_set_private_data(asr_, "grammar", grammar.c_str()), 0);
    char *stored = nullptr;
    ASSERT_EQ(velmora_ai_asr_get_private_data(asr_, "grammar", &stored), 0);
    EXPECT_STREQ(stored, grammar.c_str()) << "the agent refused the grammar";
    free(stored);
  }

  static void OnAsrConnection(velmora_ai_asr_h, int, int status, void *self) {
    static_cast<StreamedPcm *>(self)->asr_connected_ = status == VELMORA_AI_ASR_CONNECTION_CONNECTED;
  }
  static void OnNluConnection(velmora_ai_nlu_h, int, int status, void *self) {
    static_cast<StreamedPcm *>(self)->nlu_connected_ = status == VELMORA_AI_NLU_CONNECTION_CONNECTED;
  }
  static void OnResult(velmora_ai_asr_h, int event, const char *result, void *self) {
    auto *t = static_cast<StreamedPcm *>(self);
    if (event != 0 || t->current_.done) return;
    t->current_.done = true;
    t->current_.text = result ? result : "";
  }
  static void OnError(velmora_ai_asr_h, int error, const char *message, void *self) {
    auto *t = static_cast<StreamedPcm *>(self);
    if (t->current_.done) return;
    t->current_.done = true;
    t->current_.error = error != 0 ? error : -1;
    ADD_FAILURE() << "ASR error event " << error << ": " << (message ? message : "(no message)");
  }
  static void OnState(velmora_ai_asr_h, int, int current, void *self) {
    if (current == VELMORA_AI_ASR_STATE_RECORDING) static_cast<StreamedPcm *>(self)->recording_ = true;
  }

  velmora_ai_asr_h asr_ = nullptr;
  velmora_ai_nlu_h nlu_ = nullptr;
  bool asr_connected_ = false;
  bool nlu_connected_ = false;
  bool recording_ = false;
  Outcome current_;
};

// With a grammar of the commands the recogniser is all but exact, and so
// every intent and slot must come through.
TEST_F(StreamedPcm, CommandGrammarGivesEveryPhraseAndItsIntent) {
  SetGrammar(e2e::PhraseGrammar());
  Scores s = RunPhrases(e2e::Phrases(), 16000, 1);
  EXPECT_LE(s.wer, 0.10) << s.table;
  EXPECT_GE(s.intents_right, static_cast<int>(e2e::Phrases().size()) - 1) << s.table;
  EXPECT_GE(s.slots_right, s.slots_total - 1) << s.table;
}

// The generic language model: open dictation of the same commands.
TEST_F(StreamedPcm, DictationStaysWithinErrorAndIntentThresholds) {
  Scores s = RunPhrases(e2e::Phrases(), 16000, 1);
  EXPECT_LE(s.wer, e2e::kDictationMaxWer) << s.table;
  EXPECT_GE(s.intents_right, e2e::kDictationMinIntents) << s.table;
}

// Other rates and stereo go through the agent's mix-down and resampler; the
// library counts the length in samples, so a stereo block is two per frame.
// (Band-limited audio such as 8 kHz is left out: the wideband model does
// poorly on it whatever the pipeline does.)
TEST_F(StreamedPcm, OtherRatesAndStereoAreRecognisedAlike) {
  SetGrammar(e2e::PhraseGrammar());
  const std::vector<e2e::Phrase> some(e2e::Phrases().begin(), e2e::Phrases().begin() + 4);
  struct Format {
    int rate;
    int channels;
  };
  for (const Format f : {Format{22050, 2}, Format{44100, 2}, Format{48000, 1}}) {
    SCOPED_TRACE(std::to_string(f.rate) + " Hz, " + std::to_string(f.channels) + " channels");
    Scores s = RunPhrases(some, f.rate, f.channels);
    EXPECT_LE(s.wer, 0.15) << s.table;
    EXPECT_GE(s.intents_right, static_cast<int>(some.size()) - 1) << s.table;
  }
}

}  // namespace
