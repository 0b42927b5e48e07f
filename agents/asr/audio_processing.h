// Audio handling ahead of the engine: format checks, conversion of the
// incoming 16-bit PCM to the engines' 16 kHz mono and the input level (the
// speech detector is speech_detector.h). No engine, no main loop, no
// sockets.
#ifndef VELMORA_AGENTS_ASR_AUDIO_PROCESSING_H
#define VELMORA_AGENTS_ASR_AUDIO_PROCESSING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct SRC_STATE_tag SRC_STATE;

namespace velmora {
namespace asr {

// The engines' input: 16 kHz, mono, 16-bit.
constexpr int kModelRate = 16000;
// Audio of any rate from 4 kHz (below it speech has no room) to 384 kHz is
// resampled to kModelRate.
constexpr int kMinRate = 4000;
constexpr int kMaxRate = 384000;

// "audio_type" of the audio format request.
enum AudioType : int {
  kAudioTypePcm16 = 0,  // signed 16-bit little-endian PCM, interleaved
};

struct AudioFormat {
  int rate = kModelRate;
  int channels = 1;
};

// Checks an announced format. On failure returns the error code to report
// (an ASR error code) and sets *message.
int CheckAudioFormat(long audio_type, long channels, long rate, std::string *message);

// Converts samples of +-1.0 to 16-bit, clipping what lies beyond.
void FloatToPcm16(const float *in, size_t count, int16_t *out);

// Converts interleaved 16-bit frames of one format to 16 kHz mono: channels
// are averaged, other rates resampled.
class AudioConverter {
 public:
  AudioConverter() = default;
  ~AudioConverter();
  AudioConverter(const AudioConverter &) = delete;
  AudioConverter &operator=(const AudioConverter &) = delete;

  bool Open(const AudioFormat &format, std::string *error);
  const AudioFormat &format() const { return format_; }
  // Appends the converted samples of frames interleaved frames to out.
  bool Convert(const int16_t *samples, size_t frames, std::vector<int16_t> *out);
  // Appends what the resampler still holds (end of input).
  bool Flush(std::vector<int16_t> *out);

 private:
  bool Resample(const float *in, size_t count, bool last, std::vector<int16_t> *out);

  AudioFormat format_;
  SRC_STATE *src_ = nullptr;
  double ratio_ = 1.0;
  std::vector<float> mono_;
  std::vector<float> resampled_;
};

// The level of a mean square of 16-bit samples in dB below full scale
// (-100 at most).
double DbOf(double mean_square);

// The input level over windows of 100 ms of model audio, as 0.0 (-60 dBFS or
// less) to 1.0 (full scale), linear in decibels.
class LevelMeter {
 public:
  static constexpr size_t kWindow = kModelRate / 10;
  // Appends one level to levels for every window completed by these samples.
  void Add(const int16_t *samples, size_t count, std::vector<float> *levels);
  static float LevelOf(double mean_square);

 private:
  double sum_squares_ = 0.0;
  size_t count_ = 0;
};

}  // namespace asr
}  // namespace velmora

#endif
