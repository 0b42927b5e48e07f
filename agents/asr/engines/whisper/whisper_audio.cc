#include "whisper_audio.h"

#include <algorithm>
#include <cmath>

namespace velmora {
namespace whisper {

namespace {

constexpr size_t kFrame = kSampleRate / 50;  // 20 ms
constexpr size_t kStep = kSampleRate / 100;  // 10 ms
// The noise floor: this share of the frames is quieter.
constexpr double kFloorPercentile = 0.1;
// The level of digital silence, below any real frame.
constexpr double kSilenceDb = -120.0;

double MeanSquare(const float *x, size_t n) {
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  return n ? sum / static_cast<double>(n) : 0.0;
}

double Decibels(double mean_square) { return mean_square > 1e-12 ? 10.0 * std::log10(mean_square) : kSilenceDb; }

double ZeroCrossingRate(const float *x, size_t n) {
  size_t crossings = 0;
  for (size_t i = 1; i < n; ++i)
    if ((x[i - 1] >= 0.0f) != (x[i] >= 0.0f)) ++crossings;
  return n > 1 ? static_cast<double>(crossings) / static_cast<double>(n - 1) : 0.0;
}

}  // namespace

void PcmToFloat(const int16_t *samples, size_t count, float *out) {
  for (size_t i = 0; i < count; ++i) out[i] = static_cast<float>(samples[i]) / 32768.0f;
}

std::vector<float> PcmToFloat(const int16_t *samples, size_t count) {
  std::vector<float> out(count);
  PcmToFloat(samples, count, out.data());
  return out;
}

SpeechCheck CheckSpeech(const float *samples, size_t count, const SpeechCheckOptions &options) {
  SpeechCheck check;
  if (count < kFrame) return check;
  const size_t frames = (count - kFrame) / kStep + 1;
  std::vector<double> level(frames), zcr(frames);
  for (size_t f = 0; f < frames; ++f) {
    // The frame's mean removed, so that an offset is neither level nor
    // crossings.
    const float *x = samples + f * kStep;
    double mean = 0.0;
    for (size_t i = 0; i < kFrame; ++i) mean += x[i];
    mean /= kFrame;
    float centred[kFrame];
    for (size_t i = 0; i < kFrame; ++i) centred[i] = static_cast<float>(x[i] - mean);
    level[f] = Decibels(MeanSquare(centred, kFrame));
    zcr[f] = ZeroCrossingRate(centred, kFrame);
  }
  std::vector<double> sorted = level;
  const size_t floor_index = static_cast<size_t>(kFloorPercentile * static_cast<double>(frames - 1));
  std::nth_element(sorted.begin(), sorted.begin() + floor_index, sorted.end());
  check.noise_floor_db = sorted[floor_index];
  check.peak_level_db = *std::max_element(level.begin(), level.end());

  const double threshold = std::max(options.min_level_db, check.noise_floor_db + options.above_floor_db);
  const size_t min_run = static_cast<size_t>(std::ceil(options.min_voiced_run_seconds * kSampleRate / kStep));
  double sum = 0.0, sum_squares = 0.0;
  size_t voiced = 0;
  for (size_t f = 0; f < frames;) {
    size_t end = f;
    while (end < frames && level[end] >= threshold && zcr[end] <= options.max_zero_crossing_rate) ++end;
    if (end == f) {
      ++f;
      continue;
    }
    if (end - f >= min_run) {
      voiced += end - f;
      for (size_t i = f; i < end; ++i) sum += level[i], sum_squares += level[i] * level[i];
    }
    f = end;
  }
  check.voiced_seconds = static_cast<double>(voiced) * kStep / kSampleRate;
  if (voiced > 0) {
    const double mean = sum / static_cast<double>(voiced);
    check.level_spread_db = std::sqrt(std::max(0.0, sum_squares / static_cast<double>(voiced) - mean * mean));
  }
  check.speech = check.voiced_seconds >= options.min_voiced_seconds &&
                 check.level_spread_db >= options.min_level_spread_db;
  return check;
}

std::vector<AudioSpan> SplitIntoWindows(const float *samples, size_t count, size_t max_samples,
                                        size_t search_samples) {
  std::vector<AudioSpan> spans;
  if (count == 0) return spans;
  max_samples = std::max(max_samples, kFrame);
  search_samples = std::min(std::max(search_samples, kFrame), max_samples);
  size_t begin = 0;
  while (count - begin > max_samples) {
    const size_t limit = begin + max_samples;
    // The 20 ms frames that end by the limit and start in the search span;
    // the cut goes to the middle of the quietest (the latest of equals).
    size_t cut = limit;
    double quietest = 0.0;
    bool found = false;
    for (size_t start = limit - search_samples; start + kFrame <= limit; start += kStep) {
      const double energy = MeanSquare(samples + start, kFrame);
      if (!found || energy <= quietest) {
        quietest = energy;
        cut = start + kFrame / 2;
        found = true;
      }
    }
    spans.push_back({begin, cut});
    begin = cut;
  }
  spans.push_back({begin, count});
  return spans;
}

}  // namespace whisper
}  // namespace velmora
