// The check that audio holds speech before a model is asked, on spoken
// clips and on steady sounds the English-only models write words for; and
// what counts as text in a result.
#include "speech_presence.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_mel.h"
#include "result_text.h"
#include "whisper_test_files.h"

namespace {

using namespace velmora::whisper;

constexpr int kRate = 16000;

SpeechPresence Measure(const std::vector<float> &audio) {
  std::string error;
  auto log_mel = LogMelSpectrogram::Create(80, &error);
  LogMel mel;
  EXPECT_TRUE(log_mel->Compute(audio.data(), audio.size(), &mel, &error)) << error;
  return MeasureSpeechPresence(mel, mel.frames);
}

double Rms(const std::vector<float> &x) {
  double sum = 0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

// Noise of this RMS, white or integrated `colour` times (leaky, so that it
// stays bounded): 1 is brown noise.
std::vector<float> Noise(size_t count, double rms, int colour = 0, uint32_t seed = 5) {
  std::mt19937 random(seed);
  std::normal_distribution<double> normal;
  std::vector<double> x(count);
  for (double &v : x) v = normal(random);
  for (int c = 0; c < colour; ++c)
    for (size_t i = 1; i < count; ++i) x[i] += 0.995 * x[i - 1];
  double sum = 0;
  for (double v : x) sum += v * v;
  const double gain = rms / std::sqrt(sum / static_cast<double>(count));
  std::vector<float> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(gain * x[i]);
  return out;
}

std::vector<float> Tones(size_t count, const std::vector<double> &hz, double amplitude) {
  std::vector<float> x(count, 0.0f);
  for (double f : hz)
    for (size_t n = 0; n < count; ++n) x[n] += static_cast<float>(amplitude * std::sin(2 * M_PI * f * n / kRate));
  return x;
}

std::vector<float> Mix(std::vector<float> a, const std::vector<float> &b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] += b[i];
  return a;
}

std::vector<float> Concat(std::vector<float> a, const std::vector<float> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SpeechPresence, KeepsSpeechAndTellsSteadySoundsApart) {
  const std::vector<float> lights = wtest::ReadWav16(wtest::DataPath("turn-on-the-lights.wav"));
  const std::vector<float> flashlight = wtest::ReadWav16(wtest::DataPath("turn-on-the-flashlight.wav"));
  ASSERT_FALSE(lights.empty());
  ASSERT_FALSE(flashlight.empty());
  const size_t n = 3 * kRate;
  // Clicks: the same short pulse four times a second.
  std::vector<float> clicks(n, 0.0f);
  for (size_t at = 0; at + 40 < n; at += kRate / 4)
    for (size_t k = 0; k < 40; ++k) clicks[at + k] = (k % 2 ? -0.5f : 0.5f) * (1.0f - k / 40.0f);
  // Mains hum with its harmonics.
  const std::vector<float> hum = Tones(n, {50, 100, 150, 200, 250}, 0.05);
  struct {
    const char *what;
    std::vector<float> audio;
    bool speech;
  } cases[] = {
      {"a spoken command", lights, true},
      {"another spoken command", flashlight, true},
      {"the command in white noise 15 dB below it", Mix(lights, Noise(lights.size(), Rms(lights) * 0.178)), true},
      {"the command after 8 s of a steady fan",
       Concat(Noise(8 * kRate, 0.02, 1), Mix(lights, Noise(lights.size(), 0.02, 1))), true},
      {"a 440 Hz tone", Tones(n, {440}, 0.3), false},
      {"a chord", Tones(n, {261.63, 329.63, 392.0}, 0.2), false},
      {"mains hum", hum, false},
      {"white noise", Noise(n, 0.1), false},
      {"brown noise", Noise(n, 0.1, 1), false},
      {"a tone in noise", Mix(Tones(n, {1000}, 0.2), Noise(n, 0.02)), false},
      {"clicks", clicks, false},
  };
  for (const auto &c : cases) {
    const SpeechPresence p = Measure(c.audio);
    EXPECT_TRUE(p.judged) << c.what;
    EXPECT_EQ(p.speech, c.speech) << c.what << ": variation " << p.variation_db << " dB over " << p.segment_pairs
                                  << " pairs of segments";
  }
}

TEST(SpeechPresence, LeavesTooLittleSoundToTheModel) {
  // 150 ms of a tone in silence: too little to judge, so it is not called
  // non-speech here (a short "yes" must reach the model).
  std::vector<float> audio = Concat(std::vector<float>(kRate, 0.0f), Tones(kRate * 15 / 100, {440}, 0.3));
  audio.resize(audio.size() + kRate, 0.0f);
  const SpeechPresence p = Measure(audio);
  EXPECT_FALSE(p.judged);
  EXPECT_TRUE(p.speech);
  // Only the frames of the audio count, not the padding after them.
  std::string error;
  auto log_mel = LogMelSpectrogram::Create(80, &error);
  LogMel mel;
  const std::vector<float> tone = Tones(2 * kRate, {440}, 0.3);
  ASSERT_TRUE(log_mel->ComputePadded(tone.data(), tone.size(), kWindowFrames, &mel, &error));
  const SpeechPresence padded = MeasureSpeechPresence(mel, tone.size() / kHopLength);
  EXPECT_TRUE(padded.judged);
  EXPECT_FALSE(padded.speech) << padded.variation_db;
}

TEST(ResultText, OnlyLettersOrDigitsMakeText) {
  struct {
    const char *text;
    bool has;
  } cases[] = {
      {"", false},
      {" ...", false},
      {" - ", false},
      {"\xe2\x99\xaa", false},                  // a music note
      {"\xe2\x80\xa6 \xe3\x80\x82", false},     // an ellipsis, an ideographic full stop
      {"\xef\xbc\x81\xf0\x9f\x98\x80", false},  // a full-width "!" and an emoji
      {"\xff\xfe.", false},                     // invalid bytes
      {" Turn on the lights.", true},
      {" 20.", true},
      {"\xed\x95\x9c", true},       // a Hangul syllable
      {"\xc3\xa9t\xc3\xa9", true},  // accented Latin
      {"\xd0\x94\xd0\xb0", true},   // Cyrillic
  };
  for (const auto &c : cases) EXPECT_EQ(HasLetterOrDigit(c.text), c.has) << "\"" << c.text << "\"";
}

}  // namespace
