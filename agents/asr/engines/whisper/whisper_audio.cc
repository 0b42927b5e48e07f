#include "whisper_audio.h"

#include <algorithm>
#include <cmath>

namespace velmora {
namespace whisper {

namespace {

constexpr size_t kFrame = kSampleRate / 50;  // 20 ms
constexpr size_t kStep = kSampleRate / 100;  // 10 ms

double MeanSquare(const float *x, size_t n) {
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  return n ? sum / static_cast<double>(n) : 0.0;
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
