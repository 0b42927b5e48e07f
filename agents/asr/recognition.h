// One streaming recognition: audio of the announced format goes in as it
// arrives; out come the input level, speech begin and end (with silence
// detection), partial hypotheses and, at the end, the final hypothesis.
// It owns its decoder while it runs; no main loop, no sockets.
#ifndef VELMORA_AGENTS_ASR_RECOGNITION_H
#define VELMORA_AGENTS_ASR_RECOGNITION_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio_processing.h"
#include "recognizer.h"

namespace velmora {
namespace asr {

struct RecognitionEvent {
  enum Kind {
    kVolume,  // value: the level of the last 100 ms
    kSpeechBegin,
    kSpeechEnd,     // with silence detection: the utterance is over
    kPartial,       // text: the hypothesis so far, when it changed
    kLimitReached,  // the utterance reached kMaxUtteranceSeconds
  };
  Kind kind;
  float value = 0.0f;
  std::string text;
};

class Recognition {
 public:
  static constexpr int kMaxUtteranceSeconds = 60;
  // A partial hypothesis is looked for after every this much audio.
  static constexpr size_t kPartialEvery = kModelRate / 4;

  Recognition(std::unique_ptr<Decoder> decoder, bool silence_detection);
  // Starts the utterance for audio of this format.
  bool Open(const AudioFormat &format, std::string *error);
  bool SetFormat(const AudioFormat &format, std::string *error);

  // Feeds interleaved frames; appends what happened to events. After
  // kSpeechEnd or kLimitReached further audio is ignored: call Finish.
  bool Feed(const int16_t *samples, size_t frames, std::vector<RecognitionEvent> *events);
  bool over() const { return over_; }
  // Ends the utterance and returns the final hypothesis.
  std::string Finish();
  // Gives the decoder back (its utterance abandoned when still open).
  std::unique_ptr<Decoder> Release();

  size_t samples_decoded() const { return decoded_; }

 private:
  bool Decode(const int16_t *samples, size_t count, std::vector<RecognitionEvent> *events);

  std::unique_ptr<Decoder> decoder_;
  bool silence_detection_;
  AudioConverter converter_;
  LevelMeter meter_;
  SpeechDetector detector_;
  std::vector<int16_t> model_audio_;
  std::vector<float> levels_;
  std::vector<SpeechDetector::Event> speech_;
  std::string last_partial_;
  size_t decoded_ = 0;
  size_t since_partial_ = 0;
  bool over_ = false;
};

}  // namespace asr
}  // namespace velmora

#endif
