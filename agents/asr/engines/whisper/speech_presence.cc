#include "speech_presence.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora {
namespace whisper {

SpeechPresence MeasureSpeechPresence(const LogMel &mel, size_t frames) {
  SpeechPresence result;
  frames = std::min(frames, mel.frames);
  const int bins = mel.num_mel_bins;
  const size_t segments = frames / kPresenceSegmentFrames;
  if (bins < kPresenceBands || segments < 2) return result;

  // Band energies of each segment, in dB. The features are
  // (log10(e) + 4) / 4, so e = 10^(4 v - 4).
  std::vector<double> level(segments * kPresenceBands);
  std::vector<double> total(segments);
  for (size_t s = 0; s < segments; ++s) {
    double sum_all = 0;
    for (int b = 0; b < kPresenceBands; ++b) {
      const int first = b * bins / kPresenceBands, last = (b + 1) * bins / kPresenceBands;
      double energy = 0;
      for (int m = first; m < last; ++m) {
        const float *row = mel.values.data() + static_cast<size_t>(m) * mel.frames;
        for (size_t t = s * kPresenceSegmentFrames; t < (s + 1) * kPresenceSegmentFrames; ++t)
          energy += std::pow(10.0, 4.0 * row[t] - 4.0);
      }
      sum_all += energy;
      level[s * kPresenceBands + b] = 10.0 * std::log10(std::max(energy, 1e-30));
    }
    total[s] = 10.0 * std::log10(std::max(sum_all, 1e-30));
  }
  // A band far below the loudest band of the audio is at its floor: what
  // moves it there (the spread of a sharp onset, resampling noise) is no
  // change of the sound's shape.
  const double top = *std::max_element(level.begin(), level.end());
  for (double &l : level) l = std::max(l, top - kBandRangeDb);
  // The shape: band levels less their mean.
  for (size_t s = 0; s < segments; ++s) {
    double mean = 0;
    for (int b = 0; b < kPresenceBands; ++b) mean += level[s * kPresenceBands + b];
    mean /= kPresenceBands;
    for (int b = 0; b < kPresenceBands; ++b) level[s * kPresenceBands + b] -= mean;
  }
  const double loudest = *std::max_element(total.begin(), total.end());
  // The shape's change between each pair of neighbouring segments that sound.
  std::vector<double> change;
  for (size_t s = 0; s + 1 < segments; ++s) {
    if (total[s] < loudest - kActiveRangeDb || total[s + 1] < loudest - kActiveRangeDb) continue;
    double squares = 0;
    for (int b = 0; b < kPresenceBands; ++b) {
      const double d = level[(s + 1) * kPresenceBands + b] - level[s * kPresenceBands + b];
      squares += d * d;
    }
    change.push_back(std::sqrt(squares / kPresenceBands));
  }
  result.segment_pairs = change.size();
  if (change.empty()) return result;
  // The most varied stretch counts: a few words after seconds of a steady
  // fan are speech.
  const size_t span = std::min(kPresenceSpanPairs, change.size());
  double sum = 0;
  for (size_t i = 0; i < span; ++i) sum += change[i];
  double best = sum;
  for (size_t i = span; i < change.size(); ++i) {
    sum += change[i] - change[i - span];
    best = std::max(best, sum);
  }
  result.variation_db = best / static_cast<double>(span);
  result.judged = result.segment_pairs >= kMinSegmentPairs;
  result.speech = !result.judged || result.variation_db >= kMinSpeechVariationDb;
  return result;
}

}  // namespace whisper
}  // namespace velmora
