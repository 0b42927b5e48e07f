#include "speech_detector.h"

#include <algorithm>

namespace velmora {
namespace asr {

void SpeechDetector::Add(const int16_t *samples, size_t count, std::vector<Event> *events) {
  for (size_t i = 0; i < count; ++i) {
    sum_squares_ += static_cast<double>(samples[i]) * samples[i];
    if (++count_ == kFrame) {
      Frame(DbOf(sum_squares_ / kFrame), events);
      sum_squares_ = 0.0;
      count_ = 0;
    }
  }
}

void SpeechDetector::Frame(double db, std::vector<Event> *events) {
  // The floor follows quieter frames at once and louder ones slowly (1 dB a
  // second), so that speech does not lift it much.
  if (!have_floor_) {
    floor_db_ = std::min(db, kHighestInitialFloorDb);
    have_floor_ = true;
  } else if (db < floor_db_) {
    floor_db_ = db;
  } else {
    floor_db_ += 0.01;
  }
  bool speech = db > kAbsoluteMinDb && db > floor_db_ + kAboveFloorDb;
  if (!in_speech_) {
    speech_run_ = speech ? speech_run_ + 1 : 0;
    if (speech_run_ >= kBeginFrames) {
      in_speech_ = true;
      silence_run_ = 0;
      events->push_back(kBegin);
    }
    return;
  }
  silence_run_ = speech ? 0 : silence_run_ + 1;
  if (silence_run_ >= trailing_frames_) {
    in_speech_ = false;
    speech_run_ = 0;
    events->push_back(kEnd);
  }
}

}  // namespace asr
}  // namespace velmora
