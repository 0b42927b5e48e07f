#include "recognition.h"

#include <algorithm>

namespace velmora {
namespace asr {

namespace {

constexpr size_t kMaxRecording = static_cast<size_t>(Recognition::kMaxRecordingSeconds) * kModelRate;

}  // namespace

Recognition::Recognition(std::unique_ptr<Engine> engine, bool silence_detection, bool partial_results,
                         bool spoken_command)
    : engine_(std::move(engine)),
      silence_detection_(silence_detection),
      partial_results_(partial_results),
      spoken_command_(spoken_command) {
  double seconds = kMaxUtteranceSeconds;
  if (engine_) seconds = std::min(seconds, engine_->max_utterance_seconds());
  max_utterance_ = static_cast<size_t>(std::max(1.0, seconds) * kModelRate);
}

bool Recognition::Open(const AudioFormat &format, std::string *error) {
  if (!engine_) {
    *error = "no engine";
    return false;
  }
  return converter_.Open(format, error);
}

bool Recognition::SetFormat(const AudioFormat &format, std::string *error) { return converter_.Open(format, error); }

bool Recognition::Feed(const int16_t *samples, size_t frames, std::vector<RecognitionEvent> *events) {
  if (over_) return true;
  model_audio_.clear();
  if (!converter_.Convert(samples, frames, &model_audio_)) return false;
  return Take(model_audio_.data(), model_audio_.size(), events);
}

bool Recognition::Take(const int16_t *samples, size_t count, std::vector<RecognitionEvent> *events, bool partials) {
  size_t taken = 0;
  // The detector's decisions fall at the ends of its frames: the audio goes
  // in pieces that end there, so that each decision applies from the right
  // sample whatever the size of the blocks.
  while (taken < count && !over_) {
    const size_t n = std::min(count - taken, SpeechDetector::kFrame - received_ % SpeechDetector::kFrame);
    if (!TakePiece(samples + taken, n, events)) return false;
    taken += n;
  }
  since_partial_ += taken;
  // Once the recognition is over only the final text counts: a hypothesis
  // made then would hold it up (a Whisper run costs about as much as the
  // final one).
  const bool partial_due = partials && partial_results_ && !over_ && since_partial_ >= kPartialEvery;
  if (in_utterance_ && (partial_due || over_ || pending_.size() >= kDecodeBatch) && !DecodePending()) return false;
  if (partial_due) {
    since_partial_ = 0;
    std::string text = Joined(in_utterance_ ? engine_->Hypothesis() : "");
    if (!text.empty() && text != last_partial_) {
      last_partial_ = text;
      events->push_back({RecognitionEvent::kPartial, 0.0f, text});
    }
  }
  if (limit_reached_) {
    limit_reached_ = false;
    events->push_back({RecognitionEvent::kLimitReached, 0.0f, ""});
  }
  return true;
}

bool Recognition::TakePiece(const int16_t *samples, size_t count, std::vector<RecognitionEvent> *events) {
  received_ += count;
  levels_.clear();
  meter_.Add(samples, count, &levels_);
  for (float level : levels_) events->push_back({RecognitionEvent::kVolume, level, ""});

  if (in_utterance_) {
    pending_.insert(pending_.end(), samples, samples + count);
    utterance_ += count;
  } else {
    waiting_.insert(waiting_.end(), samples, samples + count);
    // Before the first speech all of it is kept (up to an utterance), to be
    // decoded at the end should the detector find no speech at all; after
    // it, what the next utterance starts with.
    const size_t keep = speech_seen_ ? kPreRoll : max_utterance_;
    if (waiting_.size() >= keep + kModelRate)
      waiting_.erase(waiting_.begin(), waiting_.end() - static_cast<long>(keep));
  }

  speech_.clear();
  detector_.Add(samples, count, &speech_);
  for (SpeechDetector::Event e : speech_) {
    if (e == SpeechDetector::kBegin) {
      if (silence_detection_) events->push_back({RecognitionEvent::kSpeechBegin, 0.0f, ""});
      if (!in_utterance_ && !StartUtterance(kPreRoll)) return false;
    } else if (silence_detection_) {
      events->push_back({RecognitionEvent::kSpeechEnd, 0.0f, ""});
      over_ = true;
    } else if (in_utterance_ && !EndUtterance()) {
      return false;
    }
  }

  // Long speech: cut at a short pause past half the limit, else at it.
  if (in_utterance_ && !over_ &&
      (utterance_ >= max_utterance_ ||
       (utterance_ >= max_utterance_ / 2 && detector_.in_speech() && detector_.silent_frames() >= kShortPauseFrames))) {
    if (!EndUtterance() || !StartUtterance(0)) return false;
  }
  if (received_ >= kMaxRecording && !over_) {
    over_ = true;
    limit_reached_ = true;
  }
  return true;
}

bool Recognition::StartUtterance(size_t keep) {
  speech_seen_ = true;
  pending_.clear();
  const size_t from = waiting_.size() > keep ? waiting_.size() - keep : 0;
  pending_.insert(pending_.end(), waiting_.begin() + static_cast<long>(from), waiting_.end());
  waiting_.clear();
  utterance_ = pending_.size();
  in_utterance_ = engine_->StartUtterance({engine_->language(), engine_->grammar(), partial_results_, spoken_command_});
  return in_utterance_;
}

bool Recognition::EndUtterance() {
  const bool ok = DecodePending();
  std::string text = engine_->EndUtterance();
  in_utterance_ = false;
  utterance_ = 0;
  if (!text.empty()) texts_.push_back(text);
  return ok;
}

bool Recognition::DecodePending() {
  bool ok = engine_->Process(pending_.data(), pending_.size());
  pending_.clear();
  return ok;
}

std::string Recognition::Joined(const std::string &hypothesis) const {
  std::string out;
  for (const std::string &t : texts_) out += (out.empty() ? "" : " ") + t;
  if (!hypothesis.empty()) out += (out.empty() ? "" : " ") + hypothesis;
  return out;
}

std::string Recognition::Finish() {
  if (!engine_) return "";
  if (!over_) {
    model_audio_.clear();
    converter_.Flush(&model_audio_);
    std::vector<RecognitionEvent> ignored;
    Take(model_audio_.data(), model_audio_.size(), &ignored, false);
  }
  over_ = true;
  if (!in_utterance_ && !speech_seen_ && !waiting_.empty()) {
    // The detector found no speech: the engine hears all there is (quiet
    // speech, or audio too short for the detector).
    StartUtterance(waiting_.size());
  }
  if (in_utterance_) EndUtterance();
  return Joined("");
}

std::unique_ptr<Engine> Recognition::Release() {
  over_ = true;
  pending_.clear();
  waiting_.clear();
  in_utterance_ = false;
  return std::move(engine_);
}

}  // namespace asr
}  // namespace velmora
