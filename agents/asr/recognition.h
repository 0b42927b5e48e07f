// One streaming recognition: audio of the announced format goes in as it
// arrives; out come the input level, speech begin and end (with silence
// detection), partial hypotheses and, at the end, the final text. The
// agent's speech detector decides what the engine hears: silence before
// speech stays out of it, and a pause ends the engine's utterance, the next
// speech starting another, so that each sentence of a long recording is
// recognised on its own and the texts joined. With silence detection the
// first end of speech ends the recognition. It owns its engine while it
// runs; no main loop, no sockets.
#ifndef VELMORA_AGENTS_ASR_RECOGNITION_H
#define VELMORA_AGENTS_ASR_RECOGNITION_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio_processing.h"
#include "engine.h"
#include "speech_detector.h"

namespace velmora {
namespace asr {

struct RecognitionEvent {
  enum Kind {
    kVolume,  // value: the level of the last 100 ms
    kSpeechBegin,
    kSpeechEnd,     // with silence detection: the recognition is over
    kPartial,       // text: the hypothesis so far, when it changed
    kLimitReached,  // the recording reached kMaxRecordingSeconds
  };
  Kind kind;
  float value = 0.0f;
  std::string text;
};

class Recognition {
 public:
  // Speech without a pause longer than this is cut into utterances of the
  // engine of at most this length (or the engine's own limit), at a short
  // pause after half of it when there is one.
  static constexpr int kMaxUtteranceSeconds = 60;
  static constexpr int kShortPauseFrames = 20;  // 200 ms
  // The recording ends here (the text of what came before is kept).
  static constexpr int kMaxRecordingSeconds = 4 * 3600;
  // Audio before the detected start of speech that goes to the engine with
  // it: the start of a word is quieter than what the detector waits for.
  static constexpr size_t kPreRoll = kModelRate * 4 / 10;
  // A partial hypothesis is looked for after every this much audio.
  static constexpr size_t kPartialEvery = kModelRate / 4;
  // Audio goes to the engine this much at a time (and whenever a partial
  // hypothesis is due or the utterance ends), not block by block: called
  // for every 10 ms block at the pace of real audio, with the process
  // asleep in between, the PocketSphinx decoder took nearly twice the CPU of
  // the same decode without the pauses; 250 ms a call took about a fifth
  // more. The input level and the speech detector still follow every block.
  static constexpr size_t kDecodeBatch = kPartialEvery;
  static_assert(kPartialEvery % kDecodeBatch == 0, "partial hypotheses see whole batches");

  // partial_results: kPartial events wanted (the engine is asked for its
  // hypothesis while the utterance runs).
  // spoken_command: see UtteranceOptions.
  Recognition(std::unique_ptr<Engine> engine, bool silence_detection, bool partial_results = true,
              bool spoken_command = false);
  // Takes audio of this format from now on.
  bool Open(const AudioFormat &format, std::string *error);
  bool SetFormat(const AudioFormat &format, std::string *error);

  // Feeds interleaved frames; appends what happened to events. After
  // kSpeechEnd or kLimitReached further audio is ignored (what came before
  // it has been taken): call Finish.
  bool Feed(const int16_t *samples, size_t frames, std::vector<RecognitionEvent> *events);
  bool over() const { return over_; }
  // Decodes what is still pending, ends the engine's utterance and returns
  // the final text: that of every utterance, joined.
  std::string Finish();
  // Gives the engine back (its utterance abandoned when still open, the
  // pending audio dropped).
  std::unique_ptr<Engine> Release();

  // Model audio taken so far: given to the engine or left out as silence.
  size_t samples_decoded() const { return received_; }

 private:
  // Takes converted audio: level, speech detection, the limits, and the
  // engine when a batch is complete or the utterance is over; a partial
  // hypothesis when one is due and the recognition goes on.
  bool Take(const int16_t *samples, size_t count, std::vector<RecognitionEvent> *events, bool partials = true);
  // Takes a piece of audio that ends at most at the end of a detector frame.
  bool TakePiece(const int16_t *samples, size_t count, std::vector<RecognitionEvent> *events);
  // Starts an utterance of the engine with what is kept of the audio before it.
  bool StartUtterance(size_t keep);
  // Ends the engine's utterance and keeps its text.
  bool EndUtterance();
  // Hands the pending audio to the engine.
  bool DecodePending();
  // The texts so far and hypothesis, joined.
  std::string Joined(const std::string &hypothesis) const;

  std::unique_ptr<Engine> engine_;
  bool silence_detection_;
  bool partial_results_;
  bool spoken_command_;
  size_t max_utterance_;  // samples
  AudioConverter converter_;
  LevelMeter meter_;
  SpeechDetector detector_;
  std::vector<int16_t> model_audio_;
  std::vector<int16_t> waiting_;  // audio before the next utterance
  std::vector<int16_t> pending_;  // of the utterance, not yet decoded
  std::vector<float> levels_;
  std::vector<SpeechDetector::Event> speech_;
  std::vector<std::string> texts_;  // of the utterances ended
  std::string last_partial_;
  bool in_utterance_ = false;
  bool speech_seen_ = false;
  size_t utterance_ = 0;  // audio of the utterance, pending included
  size_t received_ = 0;
  size_t since_partial_ = 0;
  bool over_ = false;
  bool limit_reached_ = false;
};

}  // namespace asr
}  // namespace velmora

#endif
