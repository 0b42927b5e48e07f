// The agent's own speech detection, ahead of any engine: an energy-based
// detector over 10 ms frames of 16 kHz audio. A frame is speech when its
// energy is well above the noise floor and above an absolute minimum; speech
// begins after kBeginFrames speech frames in a row and ends after a
// hangover of trailing_ms without speech.
#ifndef VELMORA_AGENTS_ASR_SPEECH_DETECTOR_H
#define VELMORA_AGENTS_ASR_SPEECH_DETECTOR_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio_processing.h"

namespace velmora {
namespace asr {

class SpeechDetector {
 public:
  enum Event { kBegin, kEnd };
  static constexpr size_t kFrame = kModelRate / 100;
  static constexpr int kBeginFrames = 3;
  static constexpr double kAbsoluteMinDb = -45.0;
  static constexpr double kAboveFloorDb = 12.0;
  // The floor starts at the first frame's level, but no higher than this:
  // audio that starts with speech is not taken for the noise.
  static constexpr double kHighestInitialFloorDb = -50.0;

  explicit SpeechDetector(int trailing_ms = 800) : trailing_frames_(trailing_ms / 10) {}
  // Appends an event for every frame these samples complete that begins
  // or ends speech.
  void Add(const int16_t *samples, size_t count, std::vector<Event> *events);
  bool in_speech() const { return in_speech_; }
  // In speech: the frames without speech since the last speech frame.
  int silent_frames() const { return silence_run_; }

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
