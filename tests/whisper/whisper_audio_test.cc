// The audio ahead of the model: sample conversion and the windows of long
// audio.
#include "whisper_audio.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace velmora::whisper;

constexpr int kRate = 16000;

// Uniform noise of this RMS level (dBFS), the same on every run.
std::vector<float> Noise(size_t count, double db, uint32_t seed = 7) {
  std::mt19937 random(seed);
  const double amplitude = std::pow(10.0, db / 20.0) * std::sqrt(3.0);
  std::vector<float> x(count);
  for (float &v : x) v = static_cast<float>(amplitude * (2.0 * random() / 4294967295.0 - 1.0));
  return x;
}

TEST(WhisperAudio, ConvertsPcmAsTheModelsLoadersDo) {
  const int16_t pcm[] = {-32768, -16384, 0, 1, 16384, 32767};
  const float expected[] = {-1.0f, -0.5f, 0.0f, 1.0f / 32768, 0.5f, 32767.0f / 32768};
  const std::vector<float> out = PcmToFloat(pcm, 6);
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(out[i], expected[i]) << pcm[i];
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
