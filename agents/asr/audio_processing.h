// Audio handling ahead of the decoder: format checks, conversion of the
// incoming 16-bit PCM to the model's 16 kHz mono, the input level and an
// energy-based speech detector. No decoder, no main loop, no sockets.
#ifndef VELMORA_AGENTS_ASR_AUDIO_PROCESSING_H
#define VELMORA_AGENTS_ASR_AUDIO_PROCESSING_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct SRC_STATE_tag SRC_STATE;

namespace velmora {
namespace asr {

// The decoder's input: 16 kHz, mono, 16-bit.
constexpr int kModelRate = 16000;
constexpr int kMinRate = 8000;
constexpr int kMaxRate = 48000;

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

// Finds the beginning and the end of speech in 10 ms frames of model audio:
// a frame is speech when its energy is well above the noise floor and above
// an absolute minimum; speech begins after kBeginFrames speech frames in a
// row and ends after trailing_ms of non-speech.
class SpeechDetector {
 public:
  enum Event { kBegin, kEnd };
  static constexpr size_t kFrame = kModelRate / 100;
  static constexpr int kBeginFrames = 3;
  static constexpr double kAbsoluteMinDb = -45.0;
  static constexpr double kAboveFloorDb = 12.0;

  explicit SpeechDetector(int trailing_ms = 800) : trailing_frames_(trailing_ms / 10) {}
  void Add(const int16_t *samples, size_t count, std::vector<Event> *events);
  bool in_speech() const { return in_speech_; }

 private:
  void Frame(double db, std::vector<Event> *events);

  int trailing_frames_;
  bool in_speech_ = false;
  bool have_floor_ = false;
  double floor_db_ = 0.0;
  int speech_run_ = 0;
  int silence_run_ = 0;
  double sum_squares_ = 0.0;
  size_t count_ = 0;
};

}  // namespace asr
}  // namespace velmora

#endif
