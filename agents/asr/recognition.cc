#include "recognition.h"

namespace velmora {
namespace asr {

Recognition::Recognition(std::unique_ptr<Engine> engine, bool silence_detection, bool partial_results)
    : engine_(std::move(engine)), silence_detection_(silence_detection), partial_results_(partial_results) {}

bool Recognition::Open(const AudioFormat &format, std::string *error) {
  if (!engine_) {
    *error = "no engine";
    return false;
  }
  if (!converter_.Open(format, error)) return false;
  if (!engine_->StartUtterance({engine_->language(), engine_->grammar(), partial_results_})) {
    *error = "the engine cannot start an utterance";
    return false;
  }
  return true;
}

bool Recognition::SetFormat(const AudioFormat &format, std::string *error) { return converter_.Open(format, error); }

bool Recognition::Feed(const int16_t *samples, size_t frames, std::vector<RecognitionEvent> *events) {
  if (over_) return true;
  model_audio_.clear();
  if (!converter_.Convert(samples, frames, &model_audio_)) return false;
  return Take(model_audio_.data(), model_audio_.size(), events);
}

bool Recognition::Take(const int16_t *samples, size_t count, std::vector<RecognitionEvent> *events) {
  const size_t limit = static_cast<size_t>(kMaxUtteranceSeconds) * kModelRate;
  if (received_ + count >= limit) {
    count = limit - received_;
    over_ = true;
  }
  pending_.insert(pending_.end(), samples, samples + count);
  received_ += count;

  levels_.clear();
  meter_.Add(samples, count, &levels_);
  for (float level : levels_) events->push_back({RecognitionEvent::kVolume, level, ""});

  if (silence_detection_) {
    speech_.clear();
    detector_.Add(samples, count, &speech_);
    for (SpeechDetector::Event e : speech_) {
      if (e == SpeechDetector::kBegin) {
        events->push_back({RecognitionEvent::kSpeechBegin, 0.0f, ""});
      } else {
        events->push_back({RecognitionEvent::kSpeechEnd, 0.0f, ""});
        over_ = true;
        break;
      }
    }
  }

  since_partial_ += count;
  const bool partial_due = partial_results_ && since_partial_ >= kPartialEvery;
  if ((partial_due || over_ || pending_.size() >= kDecodeBatch) && !DecodePending()) return false;
  if (partial_due) {
    since_partial_ = 0;
    std::string hyp = engine_->Hypothesis();
    if (!hyp.empty() && hyp != last_partial_) {
      last_partial_ = hyp;
      events->push_back({RecognitionEvent::kPartial, 0.0f, hyp});
    }
  }
  if (over_ && received_ >= limit) events->push_back({RecognitionEvent::kLimitReached, 0.0f, ""});
  return true;
}

bool Recognition::DecodePending() {
  bool ok = engine_->Process(pending_.data(), pending_.size());
  if (ok) decoded_ += pending_.size();
  pending_.clear();
  return ok;
}

std::string Recognition::Finish() {
  if (!engine_ || !engine_->in_utterance()) return "";
  if (!over_) {
    model_audio_.clear();
    converter_.Flush(&model_audio_);
    std::vector<RecognitionEvent> ignored;
    Take(model_audio_.data(), model_audio_.size(), &ignored);
    DecodePending();
  }
  over_ = true;
  return engine_->EndUtterance();
}

std::unique_ptr<Engine> Recognition::Release() {
  over_ = true;
  pending_.clear();
  return std::move(engine_);
}

}  // namespace asr
}  // namespace velmora
