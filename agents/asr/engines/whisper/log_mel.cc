/*
 * Turns audio samples into the normalised log-mel values a Whisper encoder takes. The constructor
 * prepares the window and the mel filters once; each run then cuts the signal into overlapping
 * frames, takes their power spectra, weighs them by the filters and scales the logarithms against
 * the loudest value. The two public ways to compute differ in whether the length follows the audio
 * or a fixed frame count, and both go through the same checked path. Working buffers belong to the
 * call, so a run only reads the object's tables.
 */
#include "log_mel.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora {
namespace whisper {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Half a window, so that frame t is centred on sample t * kHopLength.
constexpr int kPad = kFftSize / 2;
// Keeps log10 away from zero: the lowest logarithm is -10.
constexpr float kMelFloor = 1e-10f;
constexpr float kDynamicRange = 8.0f;  // in log10 units: 80 dB

// The Slaney mel scale: linear below 1 kHz (3 mels every 200 Hz), logarithmic
// above (27 mels for a factor of 6.4).
constexpr double kLinearMelsPerHz = 3.0 / 200.0;
constexpr double kLogStartHz = 1000.0;
constexpr double kLogStartMel = kLogStartHz * kLinearMelsPerHz;  // 15
const double kLogStep = std::log(6.4) / 27.0;

// 500 Hz gives 7.5 mels and 6400 Hz gives 15 + 27 = 42; the two branches meet at 1000 Hz. MelToHz
// is the exact inverse and must change along with it.
double HzToMel(double hz) {
  if (hz < kLogStartHz) return hz * kLinearMelsPerHz;
  return kLogStartMel + std::log(hz / kLogStartHz) / kLogStep;
}

double MelToHz(double mel) {
  if (mel < kLogStartMel) return mel / kLinearMelsPerHz;
  return kLogStartHz * std::exp(kLogStep * (mel - kLogStartMel));
}

// Frees a KISS FFT configuration.
struct FftFree {
  void operator()(kiss_fftr_state *cfg) const { kiss_fftr_free(cfg); }
};

}  // namespace

// Returns num_mel_bins rows of kFrequencyBins weights, one triangle per row, or nothing for a
// count that is not positive.
std::vector<float> MelFilterBank(int num_mel_bins) {
  if (num_mel_bins <= 0) return {};
  const double max_mel = HzToMel(kSampleRate / 2.0);
  // The filters' edges: num_mel_bins + 2 points evenly spaced in mels.
  std::vector<double> edges(static_cast<size_t>(num_mel_bins) + 2);
  for (size_t i = 0; i < edges.size(); ++i)
    edges[i] = MelToHz(max_mel * static_cast<double>(i) / static_cast<double>(num_mel_bins + 1));
  std::vector<float> bank(static_cast<size_t>(num_mel_bins) * kFrequencyBins, 0.0f);
  for (int m = 0; m < num_mel_bins; ++m) {
    const double lower = edges[m], centre = edges[m + 1], upper = edges[m + 2];
    // Gives each triangle an area of 1 in Hz, so wide high filters do not outweigh narrow low
    // ones. With edges 0, 100 and 200 Hz the weight at 50 Hz is 0.5 * 2 / 200 = 0.005.
    const double area_scale = 2.0 / (upper - lower);
    for (int k = 0; k < kFrequencyBins; ++k) {
      const double hz = static_cast<double>(k) * kSampleRate / kFftSize;
      const double rising = (hz - lower) / (centre - lower);
      const double falling = (upper - hz) / (upper - centre);
      // Beyond either edge one of the slopes is negative, and the max turns that into 0.
      const double weight = std::max(0.0, std::min(rising, falling));
      bank[static_cast<size_t>(m) * kFrequencyBins + k] = static_cast<float>(weight * area_scale);
    }
  }
  return bank;
}

bool LogMelSpectrogram::SupportsMelBins(int num_mel_bins) { return num_mel_bins == 80 || num_mel_bins == 128; }

std::unique_ptr<LogMelSpectrogram> LogMelSpectrogram::Create(int num_mel_bins, std::string *error) {
  if (!SupportsMelBins(num_mel_bins)) {
    *error = "unsupported number of mel bins " + std::to_string(num_mel_bins) + " (supported: 80, 128)";
    return nullptr;
  }
  return std::unique_ptr<LogMelSpectrogram>(new LogMelSpectrogram(num_mel_bins));
}

LogMelSpectrogram::LogMelSpectrogram(int num_mel_bins)
    : num_mel_bins_(num_mel_bins), window_(kFftSize), filters_(MelFilterBank(num_mel_bins)) {
  // Periodic Hann: the first kFftSize points of a kFftSize + 1 point window.
  for (int n = 0; n < kFftSize; ++n)
    window_[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * n / kFftSize));
  filter_begin_.assign(num_mel_bins, 0);
  filter_end_.assign(num_mel_bins, 0);
  // Finds the span of nonzero weights in each row, so that the energy sum skips the rest. A row of
  // zeros would get begin equal to end and an energy of 0.
  for (int m = 0; m < num_mel_bins; ++m) {
    const float *row = &filters_[static_cast<size_t>(m) * kFrequencyBins];
    int begin = 0, end = kFrequencyBins;
    while (begin < end && row[begin] == 0.0f) ++begin;
    while (end > begin && row[end - 1] == 0.0f) --end;
    filter_begin_[m] = begin;
    filter_end_[m] = end;
  }
}

// Writes num_mel_bins_ rows of frames values to out, not yet normalised. length must be at least
// 1, which holds whenever frames is above 0, and count at most length.
void LogMelSpectrogram::MelEnergies(const float *samples, size_t count, size_t length, size_t frames,
                                    float *out) const {
  // The signal is samples[0, count) then zeros up to length, extended at
  // both ends by reflection about its first and last sample (repeatedly, for
  // a signal shorter than the padding).
  const long long signal_length = static_cast<long long>(length);
  const long long period = 2 * (signal_length - 1);
  auto sample_at = [&](long long j) -> float {
    if (j < 0 || j >= signal_length) {
      if (period == 0) {
        j = 0;
      } else {
        // For a length of 5 the period is 8: index -1 becomes 7 and then 8 - 7 = 1, and index 6
        // becomes 2. The remainder of a negative index is negative in C++, hence the added period.
        j %= period;
        if (j < 0) j += period;
        if (j >= signal_length) j = period - j;
      }
    }
    return static_cast<size_t>(j) < count ? samples[j] : 0.0f;
  };

  // The configuration contains scratch space that kiss_fftr writes to, so concurrent runs must not
  // share one.
  std::unique_ptr<kiss_fftr_state, FftFree> fft(kiss_fftr_alloc(kFftSize, 0, nullptr, nullptr));
  std::vector<float> frame(kFftSize);
  std::vector<kiss_fft_cpx> spectrum(kFrequencyBins);
  std::vector<float> power(kFrequencyBins);
  for (size_t t = 0; t < frames; ++t) {
    const long long start = static_cast<long long>(t) * kHopLength - kPad;
    bool silent = true;
    // Frames wholly inside the given samples need no reflection or zero filling and are read
    // directly.
    if (start >= 0 && start + kFftSize <= static_cast<long long>(count)) {
      for (int n = 0; n < kFftSize; ++n) frame[n] = samples[start + n] * window_[n];
      silent = false;
    } else {
      for (int n = 0; n < kFftSize; ++n) {
        frame[n] = sample_at(start + n) * window_[n];
        if (frame[n] != 0.0f) silent = false;
      }
    }
    // The spectrum of zeros is zero, so the padding after short audio costs no FFT.
    if (silent) {
      std::fill(power.begin(), power.end(), 0.0f);
    } else {
      kiss_fftr(fft.get(), frame.data(), spectrum.data());
      for (int k = 0; k < kFrequencyBins; ++k) power[k] = spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;
    }
    for (int m = 0; m < num_mel_bins_; ++m) {
      const float *row = &filters_[static_cast<size_t>(m) * kFrequencyBins];
      double energy = 0.0;
      for (int k = filter_begin_[m]; k < filter_end_[m]; ++k) energy += static_cast<double>(row[k]) * power[k];
      out[static_cast<size_t>(m) * frames + t] = std::log10(std::max(static_cast<float>(energy), kMelFloor));
    }
  }
}

// Both checks come before *out is touched, so a failed run leaves it unchanged.
bool LogMelSpectrogram::Run(const float *samples, size_t count, size_t length, size_t frames, LogMel *out,
                            std::string *error) const {
  // The first test keeps the size of the output from overflowing, the second the reflection
  // period, which is about twice length.
  if (frames > std::numeric_limits<size_t>::max() / kHopLength / static_cast<size_t>(num_mel_bins_) ||
      length > static_cast<size_t>(std::numeric_limits<long long>::max() / 4)) {
    *error = "too much audio: " + std::to_string(length) + " samples";
    return false;
  }
  // A NaN or infinity would spread through the FFT over its whole frame and could spoil the
  // maximum that scales all the others.
  for (size_t i = 0; i < count; ++i) {
    if (!std::isfinite(samples[i])) {
      *error = "audio sample " + std::to_string(i) + " is not a finite number";
      return false;
    }
  }
  out->num_mel_bins = num_mel_bins_;
  out->frames = frames;
  out->values.assign(static_cast<size_t>(num_mel_bins_) * frames, 0.0f);
  // The maximum below needs at least one value.
  if (frames == 0) return true;
  MelEnergies(samples, count, length, frames, out->values.data());
  // The floor depends on the loudest value of the whole run, so the same sound scales differently
  // beside louder audio. With a maximum of 1 the floor is -7, and the results lie between -0.75
  // and 1.25; pure silence gives -1.5 throughout.
  const float floor = *std::max_element(out->values.begin(), out->values.end()) - kDynamicRange;
  for (float &v : out->values) v = (std::max(v, floor) + 4.0f) / 4.0f;
  return true;
}

// Samples after the last full hop add no frame of their own, though the last frames may still
// reach them; audio shorter than one hop gives zero frames and succeeds.
bool LogMelSpectrogram::Compute(const float *samples, size_t count, LogMel *out, std::string *error) const {
  return Run(samples, count, count, count / kHopLength, out, error);
}

// Audio beyond frames * kHopLength samples is ignored and shorter audio is followed by zeros, so
// the reflection at the end is about the padded end, not the last real sample.
bool LogMelSpectrogram::ComputePadded(const float *samples, size_t count, size_t frames, LogMel *out,
                                      std::string *error) const {
  // Tested here because the product below could wrap before Run sees it.
  if (frames > std::numeric_limits<size_t>::max() / kHopLength) {
    *error = "too many frames: " + std::to_string(frames);
    return false;
  }
  const size_t length = frames * kHopLength;
  return Run(samples, std::min(count, length), length, frames, out, error);
}

}  // namespace whisper
}  // namespace velmora
