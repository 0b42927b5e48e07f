// The audio ahead of the model: sample conversion, the speech check on
// speech and on what is not speech, and the windows of long audio.
#include "whisper_audio.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "whisper_test_files.h"

namespace {

using namespace velmora::whisper;

constexpr int kRate = 16000;

std::vector<float> Clip() { return wtest::ReadWav16(wtest::DataPath("turn-on-the-lights.wav")); }

// Uniform noise of this RMS level (dBFS), the same on every run.
std::vector<float> Noise(size_t count, double db, uint32_t seed = 7) {
  std::mt19937 random(seed);
  const double amplitude = std::pow(10.0, db / 20.0) * std::sqrt(3.0);
  std::vector<float> x(count);
  for (float &v : x) v = static_cast<float>(amplitude * (2.0 * random() / 4294967295.0 - 1.0));
  return x;
}

std::vector<float> Tone(size_t count, double hz, double amplitude) {
  std::vector<float> x(count);
  for (size_t n = 0; n < count; ++n) x[n] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * n / kRate));
  return x;
}

std::vector<float> Sign(std::vector<float> a) {
  for (float &v : a) v = v >= 0.0f ? 1.0f : -1.0f;
  return a;
}

std::vector<float> Concat(std::vector<float> a, const std::vector<float> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<float> Mix(std::vector<float> a, const std::vector<float> &b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] += b[i];
  return a;
}

std::vector<float> Scaled(std::vector<float> a, double gain) {
  for (float &v : a) v = static_cast<float>(v * gain);
  return a;
}

TEST(WhisperAudio, ConvertsPcmAsTheModelsLoadersDo) {
  const int16_t pcm[] = {-32768, -16384, 0, 1, 16384, 32767};
  const float expected[] = {-1.0f, -0.5f, 0.0f, 1.0f / 32768, 0.5f, 32767.0f / 32768};
  const std::vector<float> out = PcmToFloat(pcm, 6);
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(out[i], expected[i]) << pcm[i];
}

TEST(WhisperAudio, TellsSpeechFromSilenceNoiseAndTones) {
  const std::vector<float> clip = Clip();
  ASSERT_FALSE(clip.empty());
  const size_t n = clip.size();
  const std::vector<float> quiet(kRate / 2, 0.0f);
  struct {
    const char *what;
    std::vector<float> audio;
    bool speech;
  } cases[] = {
      {"the spoken clip", clip, true},
      {"the clip 20 dB quieter", Scaled(clip, 0.1), true},
      {"the clip in noise 15 dB below it", Mix(clip, Noise(n, -35.0)), true},
      {"the clip on a DC offset", Mix(clip, std::vector<float>(n, 0.2f)), true},
      {"digital silence", std::vector<float>(n, 0.0f), false},
      {"steady noise", Noise(n, -30.0), false},
      {"a burst of noise after silence", Concat(quiet, Noise(n, -20.0)), false},
      {"a 1 kHz beep after silence", Concat(quiet, Tone(n, 1000.0, 0.3)), false},
      {"mains hum", Tone(n, 50.0, 0.1), false},
      {"clicks", Scaled(Sign(Tone(n, 2.0, 1.0)), 0.2), false},
      {"a very faint sound after silence", Concat(quiet, Scaled(clip, 0.001)), false},
      {"too short to tell", std::vector<float>(clip.begin() + n / 3, clip.begin() + n / 3 + 800), false},
  };
  for (const auto &c : cases) {
    const SpeechCheck check = CheckSpeech(c.audio.data(), c.audio.size());
    EXPECT_EQ(check.speech, c.speech) << c.what << ": voiced " << check.voiced_seconds << " s, floor "
                                      << check.noise_floor_db << " dB, peak " << check.peak_level_db
                                      << " dB, spread " << check.level_spread_db << " dB";
  }
}

TEST(WhisperAudio, CutsLongAudioAtItsQuietPoints) {
  // 70 s of noise with 0.3 s pauses at 27 s and 52 s: the windows end in
  // them, no window is longer than 30 s, and together they are the audio.
  std::vector<float> audio = Noise(70 * kRate, -20.0);
  const double pauses[] = {27.0, 52.0};
  for (double at : pauses)
    for (size_t i = 0; i < 3 * kRate / 10; ++i) audio[static_cast<size_t>(at * kRate) + i] *= 0.001f;
  const std::vector<AudioSpan> spans = SplitIntoWindows(audio.data(), audio.size());
  ASSERT_EQ(spans.size(), 3u);
  for (size_t i = 0; i < spans.size(); ++i) {
    EXPECT_EQ(spans[i].begin, i == 0 ? 0 : spans[i - 1].end);
    EXPECT_LE(spans[i].end - spans[i].begin, kWindowSamples);
    if (i < 2) {
      EXPECT_GE(spans[i].end, static_cast<size_t>(pauses[i] * kRate)) << i;
      EXPECT_LE(spans[i].end, static_cast<size_t>((pauses[i] + 0.3) * kRate)) << i;
    }
  }
  EXPECT_EQ(spans.back().end, audio.size());
}

TEST(WhisperAudio, WindowsOfAudioWithoutQuietPointsOrShorterThanAWindow) {
  // Steady noise: the cuts fall anywhere in each window's search span.
  struct {
    size_t count, max, search;
    size_t min_windows, max_windows;
  } cases[] = {
      {0, kWindowSamples, 5 * kRate, 0, 0},
      {kWindowSamples, kWindowSamples, 5 * kRate, 1, 1},
      {kWindowSamples + 1, kWindowSamples, 5 * kRate, 2, 2},
      {95 * kRate, kWindowSamples, 5 * kRate, 4, 4},  // windows of 25 to 30 s
      // A search span longer than the window is the whole window.
      {5 * kRate, kRate, 10 * kRate, 5, 5 * kRate},
      // Windows shorter than a 20 ms frame are a frame long.
      {1000, 1, 1, 4, 1000},
  };
  for (const auto &c : cases) {
    const std::vector<float> audio = Noise(c.count, -20.0, 3);
    const std::vector<AudioSpan> spans = SplitIntoWindows(audio.data(), c.count, c.max, c.search);
    EXPECT_GE(spans.size(), c.min_windows) << c.count;
    EXPECT_LE(spans.size(), c.max_windows) << c.count;
    size_t at = 0;
    for (const AudioSpan &s : spans) {
      EXPECT_EQ(s.begin, at);
      EXPECT_GT(s.end, s.begin);
      EXPECT_LE(s.end - s.begin, std::max<size_t>(c.max, 320));
      at = s.end;
    }
    EXPECT_EQ(at, c.count);
  }
}

}  // namespace
