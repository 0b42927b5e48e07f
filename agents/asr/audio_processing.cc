/*
 * Prepares 16-bit PCM for the engines: it vets announced formats, brings audio to 16 kHz mono and
 * measures loudness. A converter needs a successful Open first; Convert then carries the
 * resampler's state from block to block, and Flush drains the rest and resets it. The level meter
 * likewise carries an unfinished window over to the next call.
 */
#include "audio_processing.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>

#include "velmora_ai_protocol.h"

namespace velmora {
namespace asr {

double DbOf(double mean_square) {
  constexpr double kFullScale = 32768.0;
  constexpr double kFloorDb = -100.0;
  // The logarithm of zero is minus infinity, so digital silence gets the floor directly. A mean
  // square of 16384 * 16384 is a quarter of full scale and gives about -6 dB.
  if (mean_square <= 0.0) return kFloorDb;
  double db = 10.0 * std::log10(mean_square / (kFullScale * kFullScale));
  return std::max(db, kFloorDb);
}

int CheckAudioFormat(long audio_type, long channels, long rate, std::string *message) {
  if (audio_type != kAudioTypePcm16) {
    *message = "audio type " + std::to_string(audio_type) + " is not supported (0: 16-bit PCM)";
    return kErrorNotSupported;
  }
  if (channels != 1 && channels != 2) {
    *message = "channel count " + std::to_string(channels) + " is not supported (1 or 2)";
    return kErrorNotSupported;
  }
  if (rate < kMinRate || rate > kMaxRate) {
    *message = "sampling rate " + std::to_string(rate) + " is not supported (" + std::to_string(kMinRate) + " to " +
               std::to_string(kMaxRate) + ")";
    return kErrorNotSupported;
  }
  return kErrorNone;
}

void FloatToPcm16(const float *in, size_t count, int16_t *out) {
  src_float_to_short_array(in, reinterpret_cast<short *>(out), static_cast<int>(count));
}

AudioConverter::~AudioConverter() {
  if (src_) src_delete(src_);
}

bool AudioConverter::Open(const AudioFormat &format, std::string *error) {
  // Sets no upper limit on channels, unlike CheckAudioFormat: audio files may bring up to eight.
  if (format.channels < 1 || format.rate < kMinRate || format.rate > kMaxRate) {
    *error = "unsupported audio format";
    return false;
  }
  if (src_) {
    src_delete(src_);
    src_ = nullptr;
  }
  format_ = format;
  // Output frames per input frame: 2 for 8000 Hz, a third for 48000 Hz.
  ratio_ = static_cast<double>(kModelRate) / format.rate;
  if (format.rate != kModelRate) {
    int err = 0;
    // One channel is enough, because Convert mixes down before it resamples.
    src_ = src_new(SRC_SINC_FASTEST, 1, &err);
    if (src_ == nullptr) {
      *error = std::string("cannot create the resampler: ") + src_strerror(err);
      return false;
    }
  }
  return true;
}

bool AudioConverter::Convert(const int16_t *samples, size_t frames, std::vector<int16_t> *out) {
  const size_t channels = static_cast<size_t>(format_.channels);
  if (src_ == nullptr && channels == 1) {
    out->insert(out->end(), samples, samples + frames);
    return true;
  }
  mono_.resize(frames);
  for (size_t i = 0; i < frames; ++i) {
    // Summed as int, since two loud 16-bit samples already exceed that range. Samples 100 and 201
    // average to 150.5, which becomes 151 when no resampling follows.
    int sum = 0;
    for (size_t c = 0; c < channels; ++c) sum += samples[i * channels + c];
    mono_[i] = static_cast<float>(sum) / static_cast<float>(channels);
  }
  if (src_ == nullptr) {
    for (float v : mono_) out->push_back(static_cast<int16_t>(std::lround(v)));
    return true;
  }
  // The resampled output is turned back to 16 bits from a scale of +-1.0, so the input is brought
  // to it here.
  for (float &v : mono_) v /= 32768.0f;
  return Resample(mono_.data(), mono_.size(), false, out);
}

bool AudioConverter::Flush(std::vector<int16_t> *out) {
  if (src_ == nullptr) return true;
  bool ok = Resample(nullptr, 0, true, out);
  // After the end of input the resampler must be reset before it can take a new stream.
  src_reset(src_);
  return ok;
}

bool AudioConverter::Resample(const float *in, size_t count, bool last, std::vector<int16_t> *out) {
  // Room for the ratio's output plus what the converter may still hold.
  resampled_.resize(static_cast<size_t>(std::ceil(count * ratio_)) + 256);
  SRC_DATA data = {};
  data.data_in = in;
  data.input_frames = static_cast<long>(count);
  data.src_ratio = ratio_;
  data.end_of_input = last ? 1 : 0;
  for (;;) {
    data.data_out = resampled_.data();
    data.output_frames = static_cast<long>(resampled_.size());
    // On failure, samples appended by earlier turns stay in out.
    if (src_process(src_, &data) != 0) return false;
    size_t produced = static_cast<size_t>(data.output_frames_gen);
    size_t old = out->size();
    out->resize(old + produced);
    src_float_to_short_array(resampled_.data(), reinterpret_cast<short *>(out->data() + old),
                             static_cast<int>(produced));
    long used = data.input_frames_used;
    data.data_in += used;
    data.input_frames -= used;
    // Done when the converter makes no more progress, or (before the end)
    // when all input is used.
    if (produced == 0 && used == 0) return true;
    if (!last && data.input_frames == 0) return true;
  }
}

float LevelMeter::LevelOf(double mean_square) {
  // Maps -60 dB to 0, -30 dB to 0.5 and full scale to 1.
  double level = (DbOf(mean_square) + 60.0) / 60.0;
  return static_cast<float>(std::clamp(level, 0.0, 1.0));
}

void LevelMeter::Add(const int16_t *samples, size_t count, std::vector<float> *levels) {
  for (size_t i = 0; i < count; ++i) {
    sum_squares_ += static_cast<double>(samples[i]) * samples[i];
    // Windows ignore block borders: from an empty meter, 4000 samples give two levels and leave
    // 800 for the next call.
    if (++count_ == kWindow) {
      levels->push_back(LevelOf(sum_squares_ / kWindow));
      sum_squares_ = 0.0;
      count_ = 0;
    }
  }
}

}  // namespace asr
}  // namespace velmora
