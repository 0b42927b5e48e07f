// Partial results: a recognition asks for none once it is over, and the
// Whisper engine's partial runs stay bounded however long the utterance,
// without changing its final text. The Whisper tests need openai/whisper-tiny
// in the hub cache (scripts/fetch-models.sh openai/whisper-tiny) and skip
// without it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine_registry.h"
#include "hub_cache.h"
#include "recognition.h"
#include "speech_fixture.h"
#include "whisper_engine.h"
#include "whisper_recognizer.h"

namespace velmora {
namespace asr {
namespace {

// Counts what is asked of it; its hypothesis is the audio's length.
class CountingEngine : public Engine {
 public:
  explicit CountingEngine(int *hypotheses) : Engine("counting", {"en-US", "", true}), hypotheses_(hypotheses) {}
  bool StartUtterance(const UtteranceOptions &) override { return in_ = true; }
  bool Process(const int16_t *, size_t count) override {
    samples_ += count;
    return true;
  }
  std::string Hypothesis() override {
    ++*hypotheses_;
    return "heard " + std::to_string(samples_);
  }
  std::string EndUtterance() override {
    in_ = false;
    return "done";
  }
  bool in_utterance() const override { return in_; }
  void ResetAdaptation() override {}

 private:
  int *hypotheses_;
  size_t samples_ = 0;
  bool in_ = false;
};

std::vector<int16_t> Loud(size_t samples) {
  std::vector<int16_t> x(samples);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>((i / 20) % 2 ? 8000 : -8000);
  return x;
}

// With silence detection the end of speech ends the recognition; a
// hypothesis asked for then would only hold up the final text.
TEST(Recognition, AsksForNoHypothesisOnceSpeechHasEnded) {
  int hypotheses = 0;
  Recognition rec(std::unique_ptr<Engine>(new CountingEngine(&hypotheses)), true);
  std::string error;
  ASSERT_TRUE(rec.Open({kModelRate, 1}, &error)) << error;
  // 1.2 s of speech: its end is found 800 ms later, at 2 s, in the same
  // 10 ms block in which a hypothesis falls due (every 250 ms).
  std::vector<int16_t> audio = Loud(kModelRate * 12 / 10);
  audio.resize(audio.size() + 2 * kModelRate, 0);
  static_assert(2 * kModelRate % Recognition::kPartialEvery == 0, "the end falls on a partial's turn");
  std::vector<RecognitionEvent> events;
  int before_end = 0;
  size_t fed = 0;
  for (; fed < audio.size() && !rec.over(); fed += 160) {
    before_end = hypotheses;
    ASSERT_TRUE(rec.Feed(&audio[fed], 160, &events));
  }
  ASSERT_TRUE(rec.over());
  EXPECT_EQ(fed, 2u * kModelRate);
  EXPECT_GT(before_end, 0);
  EXPECT_EQ(hypotheses, before_end);
  EXPECT_EQ(rec.Finish(), "done");
  EXPECT_EQ(hypotheses, before_end);
}

std::string TinyModel() {
  std::string error;
  return neural::FindModel("openai/whisper-tiny", whisper::WhisperRecognizer::RequiredFiles(), &error);
}

std::vector<int16_t> Sentences(const std::vector<std::string> &sentences) {
  std::vector<int16_t> out;
  for (const std::string &s : sentences) {
    std::string path = asrtest::Synthesize(s, kModelRate, 1);
    EXPECT_FALSE(path.empty()) << "espeak-ng or sox failed for: " << s;
    asrtest::Audio audio = asrtest::ReadWav(path);
    out.insert(out.end(), audio.samples.begin(), audio.samples.end());
    out.insert(out.end(), kModelRate / 4, 0);  // shorter than a pause that ends the utterance
  }
  return out;
}

struct Dictation {
  std::string final_text;
  std::vector<std::string> partials;
  WhisperEngine::PartialStats stats;
};

Dictation Dictate(const std::string &folder, const std::vector<int16_t> &audio, bool partials,
                  const WhisperPartialSettings &settings) {
  ModelSpec model;
  model.engine = "whisper";
  model.language = "en-US";
  model.settings["model"] = folder;
  UtteranceOptions options{"en-US", "", partials};
  std::string error;
  std::unique_ptr<WhisperEngine> engine = WhisperEngine::Create({model, options, "test"}, settings, &error);
  Dictation out;
  EXPECT_TRUE(engine) << error;
  if (!engine) return out;
  WhisperEngine *whisper = engine.get();
  Recognition rec(std::move(engine), false, partials);
  EXPECT_TRUE(rec.Open({kModelRate, 1}, &error)) << error;
  std::vector<RecognitionEvent> events;
  for (size_t i = 0; i < audio.size(); i += 160)
    EXPECT_TRUE(rec.Feed(audio.data() + i, std::min<size_t>(160, audio.size() - i), &events));
  for (const RecognitionEvent &e : events)
    if (e.kind == RecognitionEvent::kPartial) out.partials.push_back(e.text);
  out.stats = whisper->partial_stats();
  out.final_text = rec.Finish();
  return out;
}

// One utterance of about 12 s: partial runs every 500 ms of audio, none of
// them over more than the window's bound, and the final text the same as
// without partials (their tokens only speed it up).
TEST(WhisperPartials, StayBoundedOnALongUtteranceAndLeaveTheFinalTextAlone) {
  const std::string folder = TinyModel();
  if (folder.empty()) GTEST_SKIP() << "openai/whisper-tiny is not in the hub cache";
  const std::vector<int16_t> audio = Sentences({
      "please remind me to buy milk and bread on the way home",
      "the meeting with the design team moved to thursday afternoon",
      "send a message to anna saying that i will be ten minutes late",
  });
  ASSERT_GT(audio.size(), 9 * static_cast<size_t>(kModelRate));
  WhisperPartialSettings settings;
  settings.budget = 1e9;  // every run made, however busy the machine
  const Dictation with = Dictate(folder, audio, true, settings);
  const Dictation without = Dictate(folder, audio, false, settings);

  EXPECT_FALSE(with.final_text.empty());
  EXPECT_EQ(with.final_text, without.final_text);
  EXPECT_EQ(without.stats.runs, 0u);
  EXPECT_GE(with.stats.runs, audio.size() / settings.every - 2);
  EXPECT_LE(with.stats.longest_gap, settings.every + Recognition::kPartialEvery);
  EXPECT_LE(with.stats.longest_window, settings.window.max_samples);
  ASSERT_GE(with.partials.size(), 3u);
  // Text committed early stays: the last partial still begins with the
  // start of the utterance.
  const std::string &last = with.partials.back();
  EXPECT_GT(last.size(), with.partials.front().size());
  EXPECT_NE(last.find("remind"), std::string::npos) << last;
}

}  // namespace
}  // namespace asr
}  // namespace velmora
