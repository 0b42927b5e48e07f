// The Whisper models' input features: the log-mel spectrogram of 16 kHz mono
// audio, computed as the models were trained.
//
// Each frame is 400 samples (25 ms) under a periodic Hann window, one frame
// every 160 samples (10 ms), the signal padded by 200 samples at each end by
// reflection so that frame t is centred on sample 160 t. Of the power spectrum
// (201 bins) a bank of triangular mel filters (the Slaney mel scale, each
// filter scaled to unit area) keeps num_mel_bins energies; the last frame is
// dropped, so N samples give N / 160 frames. Then log10(max(e, 1e-10)),
// raised to at least the spectrogram's maximum less 8, and mapped by
// (x + 4) / 4.
//
// The models see 30 s windows (3000 frames) of audio padded with zeros at
// the end: ComputePadded gives exactly those features; Compute gives the
// features of the samples alone.
#ifndef VELMORA_AGENTS_ASR_ENGINES_WHISPER_LOG_MEL_H
#define VELMORA_AGENTS_ASR_ENGINES_WHISPER_LOG_MEL_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace velmora {
namespace whisper {

constexpr int kSampleRate = 16000;
constexpr int kFftSize = 400;
constexpr int kHopLength = 160;
constexpr int kFrequencyBins = kFftSize / 2 + 1;
constexpr int kWindowSeconds = 30;
constexpr size_t kWindowSamples = static_cast<size_t>(kWindowSeconds) * kSampleRate;  // 480000
constexpr size_t kWindowFrames = kWindowSamples / kHopLength;                          // 3000

// The mel filter bank: num_mel_bins x kFrequencyBins weights, filter-major,
// for filters spread evenly on the Slaney mel scale over 0 to 8000 Hz, each
// normalised to unit area (2 / its width in Hz).
std::vector<float> MelFilterBank(int num_mel_bins);

// A log-mel spectrogram: values[m * frames + t] is mel bin m of frame t (the
// models' [num_mel_bins, frames] layout).
struct LogMel {
  int num_mel_bins = 0;
  size_t frames = 0;
  std::vector<float> values;
};

class LogMelSpectrogram {
 public:
  // The mel bin counts of the published models: 80, and 128 (large-v3).
  static bool SupportsMelBins(int num_mel_bins);

  // Null with *error for a mel bin count other than those above.
  static std::unique_ptr<LogMelSpectrogram> Create(int num_mel_bins, std::string *error);

  int num_mel_bins() const { return num_mel_bins_; }

  // The features of the samples (16 kHz, nominally in [-1, 1]), count / 160
  // frames (none for fewer than 160 samples). False with *error when a sample
  // is not finite.
  bool Compute(const float *samples, size_t count, LogMel *out, std::string *error) const;

  // The features of the samples zero-padded (or cut) to frames * 160 samples,
  // as the models see a window: ComputePadded(s, n, kWindowFrames, ...) is the
  // reference's 30 s input. The silence after the audio then has the value
  // (max(-10, m - 8) + 4) / 4 for the spectrogram's maximum m.
  bool ComputePadded(const float *samples, size_t count, size_t frames, LogMel *out,
                     std::string *error) const;

 private:
  explicit LogMelSpectrogram(int num_mel_bins);
  // The features of frames [0, frames) of the signal of length samples:
  // samples[0, count) followed by zeros.
  bool Run(const float *samples, size_t count, size_t length, size_t frames, LogMel *out,
           std::string *error) const;
  // Their log10 mel energies, before the floor and scaling.
  void MelEnergies(const float *samples, size_t count, size_t length, size_t frames, float *out) const;

  int num_mel_bins_;
  std::vector<float> window_;
  std::vector<float> filters_;  // num_mel_bins_ x kFrequencyBins
  // Each filter's first and one-past-last non-zero bin.
  std::vector<int> filter_begin_, filter_end_;
};

}  // namespace whisper
}  // namespace velmora

#endif
