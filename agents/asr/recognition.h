// One streaming recognition: audio of the announced format goes in as it
// arrives; out come the input level, speech begin and end (with silence
// detection), partial hypotheses and, at the end, the final hypothesis.
// It owns its engine while it runs; no main loop, no sockets.
#ifndef VELMORA_AGENTS_ASR_RECOGNITION_H
#define VELMORA_AGENTS_ASR_RECOGNITION_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio_processing.h"
#include "engine.h"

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
  // Audio goes to the decoder this much at a time (and whenever a partial
  // hypothesis is due or the utterance ends), not block by block: called
  // for every 10 ms block at the pace of real audio, with the process
  // asleep in between, the decoder took nearly twice the CPU of the same
  // decode without the pauses; 250 ms a call took about a fifth more. The
  // input level and the speech detector still follow every block.
  static constexpr size_t kDecodeBatch = kPartialEvery;
  static_assert(kPartialEvery % kDecodeBatch == 0, "partial hypotheses see whole batches");

  // partial_results: kPartial events wanted (the engine is asked for its
  // hypothesis while the utterance runs).
  Recognition(std::unique_ptr<Engine> engine, bool silence_detection, bool partial_results = true);
  // Starts the utterance for audio of this format.
  bool Open(const AudioFormat &format, std::string *error);
  bool SetFormat(const AudioFormat &format, std::string *error);

  // Feeds interleaved frames; appends what happened to events. After
  // kSpeechEnd or kLimitReached further audio is ignored (what came before
  // it has been decoded): call Finish.
  bool Feed(const int16_t *samples, size_t frames, std::vector<RecognitionEvent> *events);
  bool over() const { return over_; }
  // Decodes what is still pending, ends the utterance and returns the
  // final hypothesis.
  std::string Finish();
  // Gives the engine back (its utterance abandoned when still open, the
  // pending audio dropped).
  std::unique_ptr<Engine> Release();

  // Model audio handed to the engine so far.
  size_t samples_decoded() const { return decoded_; }

 private:
  // Takes converted audio: level, speech detection, the length limit, and
  // the engine when a batch is complete or the utterance is over.
  bool Take(const int16_t *samples, size_t count, std::vector<RecognitionEvent> *events);
  // Hands the pending audio to the engine.
  bool DecodePending();

  std::unique_ptr<Engine> engine_;
  bool silence_detection_;
  bool partial_results_;
  AudioConverter converter_;
  LevelMeter meter_;
  SpeechDetector detector_;
  std::vector<int16_t> model_audio_;
  std::vector<int16_t> pending_;  // converted, not yet decoded
  std::vector<float> levels_;
  std::vector<SpeechDetector::Event> speech_;
  std::string last_partial_;
  size_t received_ = 0;  // model audio taken, pending included
  size_t decoded_ = 0;
  size_t since_partial_ = 0;
  bool over_ = false;
};

}  // namespace asr
}  // namespace velmora

#endif
