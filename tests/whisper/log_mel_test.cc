// The log-mel features against the reference implementation's values
// (data/log-mel-expected.json, made by scripts/whisper-reference.py).
#include "log_mel.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "whisper_test_files.h"

namespace {

using velmora::whisper::LogMel;
using velmora::whisper::LogMelSpectrogram;

// The float32 of the reference against its float64: the reference's own
// torch and numpy paths differ by up to 4e-5.
constexpr double kTolerance = 2e-4;

// The synthetic signals of the reference script, made the same way.
std::vector<float> Synthetic(const std::string &name) {
  // A name other than these two leaves the vector empty, which the reference test takes as its cue
  // to read the recorded clip instead.
  std::vector<float> x;
  if (name == "tone-180") {
    // 180 samples are more than one hop of 160 but less than one window of 400, so even the first
    // frame reaches past both ends of the signal.
    for (int n = 0; n < 180; ++n) x.push_back(static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * n / 16000.0)));
  } else if (name == "chirp-4001") {
    // The phase grows with n squared, so the pitch at sample n is 200 + n Hz: 200 Hz at the start,
    // 4200 Hz at sample 4000. The length is 25 hops of 160 and one sample more.
    for (int n = 0; n < 4001; ++n)
      x.push_back(static_cast<float>(0.3 * std::sin(2 * M_PI * (200.0 + 0.5 * n) * n / 16000.0)));
  }
  return x;
}

// The name serves three ends: it is the key under "cases" in the expected values, it picks the
// audio, and it becomes the suffix of the test's name.
struct Case {
  const char *name;
  int mel_bins;
  bool padded;  // to the 30 s window
};

// GoogleTest finds this by argument-dependent lookup, so a failure shows the case's name and not
// the raw bytes of the struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class WhisperLogMelReference : public ::testing::TestWithParam<Case> {};

TEST_P(WhisperLogMelReference, MatchesTheReferenceFeatures) {
  const Case c = GetParam();
  // The case is copied out by value, so it does not depend on the life of the parsed document.
  const auto expected = wtest::ReadJson(wtest::DataPath("log-mel-expected.json"))["cases"][c.name];
  ASSERT_TRUE(expected.is_object()) << c.name;
  std::vector<float> audio = Synthetic(c.name);
  // The four clip cases share this one recording and differ only in mel bins and padding.
  if (audio.empty()) audio = wtest::ReadWav16(wtest::DataPath("turn-on-the-lights.wav"));
  ASSERT_FALSE(audio.empty());

  std::string error;
  auto spectrogram = LogMelSpectrogram::Create(c.mel_bins, &error);
  ASSERT_TRUE(spectrogram) << error;
  LogMel mel;
  ASSERT_TRUE(c.padded ? spectrogram->ComputePadded(audio.data(), audio.size(), velmora::whisper::kWindowFrames, &mel,
                                                    &error)
                       : spectrogram->Compute(audio.data(), audio.size(), &mel, &error))
      << error;
  ASSERT_EQ(mel.num_mel_bins, expected["num_mel_bins"].get<int>());
  ASSERT_EQ(mel.frames, expected["frames"].get<size_t>());
  ASSERT_EQ(mel.values.size(), mel.frames * mel.num_mel_bins);
  // Values lie row by row, one row of frames for each mel bin: with 100 frames, bin 2 of frame 5
  // is at index 205.
  auto at = [&](size_t m, size_t t) { return static_cast<double>(mel.values[m * mel.frames + t]); };

  double max = -1e9, min = 1e9;
  for (float v : mel.values) max = std::max<double>(max, v), min = std::min<double>(min, v);
  EXPECT_NEAR(max, expected["max"].get<double>(), kTolerance);
  EXPECT_NEAR(min, expected["min"].get<double>(), kTolerance);

  // The means take in every value, so they show an error anywhere in a row or column; the sampled
  // values further down show where single points differ.
  const auto &bin_means = expected["bin_means"];
  for (size_t m = 0; m < bin_means.size(); ++m) {
    double sum = 0;
    for (size_t t = 0; t < mel.frames; ++t) sum += at(m, t);
    EXPECT_NEAR(sum / mel.frames, bin_means[m].get<double>(), kTolerance) << "mel bin " << m;
  }
  const auto &frame_means = expected["frame_means"];
  for (size_t t = 0; t < frame_means.size(); ++t) {
    double sum = 0;
    for (int m = 0; m < mel.num_mel_bins; ++m) sum += at(m, t);
    EXPECT_NEAR(sum / mel.num_mel_bins, frame_means[t].get<double>(), kTolerance) << "frame " << t;
  }
  double worst = 0;
  // Each entry is a triple: mel bin, frame, value. A mismatch does not end the loop, so the worst
  // difference is taken over all samples.
  for (const auto &v : expected["values"]) {
    const double diff = std::fabs(at(v[0].get<size_t>(), v[1].get<size_t>()) - v[2].get<double>());
    EXPECT_LT(diff, kTolerance) << "mel bin " << v[0] << ", frame " << v[1];
    worst = std::max(worst, diff);
  }
  RecordProperty("max_abs_diff_of_sampled_values", std::to_string(worst));

  if (expected.contains("silence")) {
    // The window past the audio is the reference's value of silence.
    const double silence = expected["silence"].get<double>();
    // Frame t is centred on sample 160 t and reaches 200 to each side. Rounded down, this index
    // still puts the centre at least 241 samples past the end, so no audio is in reach. For 16000
    // samples it gives 102, whose window starts at 16120.
    const size_t first_silent = (audio.size() + 400) / 160;
    // ASSERT stops at the first wrong value; a wrong level of silence would otherwise be reported
    // for each bin and frame.
    for (int m = 0; m < mel.num_mel_bins; ++m)
      for (size_t t = first_silent; t < mel.frames; ++t) ASSERT_NEAR(at(m, t), silence, kTolerance) << m << ", " << t;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WhisperLogMelReference,
                         ::testing::Values(Case{"clip-80", 80, false}, Case{"clip-80-30s", 80, true},
                                           Case{"clip-128", 128, false}, Case{"clip-128-30s", 128, true},
                                           Case{"tone-180", 80, false}, Case{"chirp-4001", 80, false}),
                         [](const ::testing::TestParamInfo<Case> &info) {
                           // GoogleTest allows no dash in a parameter's name, so clip-80-30s runs
                           // as clip_80_30s. Only this copy changes: the key into the expected
                           // values keeps its dashes.
                           std::string name = info.param.name;
                           for (char &ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

TEST(WhisperLogMel, FilterBankIsTheOnePublishedWithTheModel) {
  // preprocessor_config.json carries the model's filters, [80][201].
  const std::string dir = wtest::WhisperTiny();
  if (dir.empty()) GTEST_SKIP() << wtest::kNoModel;
  const auto published = wtest::ReadJson(dir + "/preprocessor_config.json")["mel_filters"];
  ASSERT_EQ(published.size(), 80u);
  const std::vector<float> bank = velmora::whisper::MelFilterBank(80);
  ASSERT_EQ(bank.size(), 80u * velmora::whisper::kFrequencyBins);
  // The error is bound relative to the largest published weight, since the rounding of float32
  // grows with the size of the number.
  double worst = 0.0, peak = 0.0;
  for (size_t m = 0; m < 80; ++m) {
    ASSERT_EQ(published[m].size(), static_cast<size_t>(velmora::whisper::kFrequencyBins));
    for (size_t k = 0; k < published[m].size(); ++k) {
      const double expected = published[m][k].get<double>();
      worst = std::max(worst, std::fabs(bank[m * velmora::whisper::kFrequencyBins + k] - expected));
      peak = std::max(peak, expected);
    }
  }
  EXPECT_GT(peak, 0.0);
  // float32 weights: a few units of the last place.
  EXPECT_LT(worst, 1e-6 * peak) << "of filter weights up to " << peak;
}

TEST(WhisperLogMel, AWindowShorterThanTheAudioIsItsFirstSamplesAlone) {
  // Cut to N frames, the audio ends at sample 160 N: the frames near the cut
  // reflect about it, and do not see the samples after it.
  const auto audio = wtest::ReadWav16(wtest::DataPath("turn-on-the-lights.wav"));
  // The clip must be longer than the 100 frames asked for, or nothing would be cut off and the
  // comparison below would prove nothing.
  ASSERT_GT(audio.size(), 100u * 160u);
  std::string error;
  auto spectrogram = LogMelSpectrogram::Create(80, &error);
  LogMel cut, alone;
  ASSERT_TRUE(spectrogram->ComputePadded(audio.data(), audio.size(), 100, &cut, &error)) << error;
  // 100 frames of 160 samples are the first 16000 samples. Both calls then work on the same input,
  // so the values are compared exactly, without a tolerance.
  ASSERT_TRUE(spectrogram->Compute(audio.data(), 100 * 160, &alone, &error)) << error;
  ASSERT_EQ(cut.frames, 100u);
  EXPECT_EQ(cut.values, alone.values);
}

TEST(WhisperLogMel, SilenceAndTooLittleAudio) {
  std::string error;
  auto spectrogram = LogMelSpectrogram::Create(80, &error);
  LogMel mel;
  // All zeros: every energy is at the floor, log10(1e-10) = -10.
  ASSERT_TRUE(spectrogram->ComputePadded(nullptr, 0, 7, &mel, &error)) << error;
  ASSERT_EQ(mel.values.size(), 7u * 80u);
  for (float v : mel.values) ASSERT_FLOAT_EQ(v, (-10.0f + 4.0f) / 4.0f);
  // Fewer samples than a hop: no frame.
  const std::vector<float> few(159, 0.25f);
  // mel still holds the 560 values of the silence above, so this also checks that a result without
  // frames clears what was there before.
  ASSERT_TRUE(spectrogram->Compute(few.data(), few.size(), &mel, &error)) << error;
  EXPECT_EQ(mel.frames, 0u);
  EXPECT_TRUE(mel.values.empty());
}

TEST(WhisperLogMel, RejectsWhatItCannotCompute) {
  std::string error;
  // Zero, a negative count and sizes near or between the usable 80 and 128. The message must name
  // the refused number.
  for (int bins : {0, -80, 40, 81, 127, 256}) {
    error.clear();
    EXPECT_FALSE(LogMelSpectrogram::Create(bins, &error)) << bins;
    EXPECT_NE(error.find(std::to_string(bins)), std::string::npos) << error;
  }
  auto spectrogram = LogMelSpectrogram::Create(80, &error);
  LogMel mel;
  for (float bad : {NAN, INFINITY, -INFINITY}) {
    std::vector<float> audio(1600, 0.1f);
    // One bad sample amid good ones; the error must give its index, so a check of the first
    // samples or of the sum alone would not pass.
    audio[1234] = bad;
    error.clear();
    EXPECT_FALSE(spectrogram->Compute(audio.data(), audio.size(), &mel, &error));
    EXPECT_NE(error.find("1234"), std::string::npos) << error;
  }
  // Half the range of size_t as a frame count: multiplied by the hop or by the mel bins it would
  // wrap around to a smaller size, so the call has to refuse it.
  EXPECT_FALSE(spectrogram->ComputePadded(nullptr, 0, static_cast<size_t>(-1) / 2, &mel, &error));
}

}  // namespace
