#include "whisper_recognizer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "generation_config.h"
#include "hub_cache.h"
#include "speech_presence.h"
#include "result_text.h"

namespace velmora {
namespace whisper {

namespace {

constexpr float kSilencePeak = 0.001f;  // -60 dBFS

}  // namespace

const std::vector<std::string> &WhisperRecognizer::RequiredFiles() {
  static const std::vector<std::string> files = {"config.json", "model.safetensors", "vocab.json", "merges.txt",
                                                 "added_tokens.json"};
  return files;
}

bool WhisperRecognizer::PrecisionFromEnvironment(WeightPrecision *precision, std::string *error) {
  const char *value = getenv("VELMORA_WHISPER_PRECISION");
  if (!value || !*value) {
    *precision = kDefaultPrecision;
    return true;
  }
  if (ParseWeightPrecision(value, precision)) return true;
  *error = std::string("VELMORA_WHISPER_PRECISION=") + value + " is not a precision (fp16 or fp32)";
  return false;
}

bool WhisperRecognizer::BeamsFromEnvironment(int *beams, std::string *error) {
  const char *value = getenv("VELMORA_WHISPER_BEAMS");
  if (!value || !*value) {
    *beams = kDefaultBeams;
    return true;
  }
  char *end = nullptr;
  errno = 0;
  long n = strtol(value, &end, 10);
  if (errno == 0 && *end == '\0' && n >= 1 && n <= kMaxBeams) {
    *beams = static_cast<int>(n);
    return true;
  }
  *error = std::string("VELMORA_WHISPER_BEAMS=") + value + " is not a number of beams (1 to " +
           std::to_string(kMaxBeams) + ")";
  return false;
}

std::unique_ptr<WhisperRecognizer> WhisperRecognizer::Load(const std::string &model, std::string *error) {
  WeightPrecision precision;
  if (!PrecisionFromEnvironment(&precision, error)) return nullptr;
  return Load(model, precision, error);
}

std::unique_ptr<WhisperRecognizer> WhisperRecognizer::Load(const std::string &model, WeightPrecision precision,
                                                           std::string *error) {
  std::unique_ptr<WhisperRecognizer> r(new WhisperRecognizer());
  if (!BeamsFromEnvironment(&r->final_beams_, error)) return nullptr;
  r->folder_ = neural::FindModel(model, RequiredFiles(), error);
  if (r->folder_.empty()) return nullptr;
  r->model_ = WhisperModel::Load(r->folder_, precision, error);
  if (!r->model_) return nullptr;
  r->tokenizer_ = Tokenizer::Load(r->folder_, error);
  if (!r->tokenizer_) return nullptr;
  GenerationConfig config;
  bool present = false;
  if (!GenerationConfig::Load(r->folder_, &config, &present, error)) return nullptr;
  GenerationSettings settings;
  if (!GenerationSettings::From(config, *r->tokenizer_, r->model_->config().vocab_size, &settings, error)) {
    *error = r->folder_ + ": " + *error;
    return nullptr;
  }
  r->log_mel_ = LogMelSpectrogram::Create(r->model_->config().num_mel_bins, error);
  if (!r->log_mel_) return nullptr;
  r->decoder_.reset(new WhisperDecoder(*r->model_, std::move(settings)));
  return r;
}

std::vector<std::string> WhisperRecognizer::Languages() const {
  std::vector<std::string> codes;
  for (const auto &l : decoder_->settings().languages) codes.push_back(l.first);
  if (codes.empty()) codes.push_back("en");
  return codes;
}

std::string WhisperRecognizer::LanguageOf(const std::string &tag) const {
  return whisper::LanguageOf(decoder_->settings(), tag);
}

bool WhisperRecognizer::Recognize(const float *samples, size_t count, const DecodeOptions &options,
                                  Recognition *out, std::string *error, double padding_seconds,
                                  const std::vector<int64_t> &draft) const {
  LogMel mel;
  const size_t padding = padding_seconds > 0 ? static_cast<size_t>(std::min(padding_seconds, 30.0) * 100) : 0;
  const size_t frames = std::min(count / kHopLength + padding, kWindowFrames);
  bool ok = padding > 0 && count < kWindowSamples
                ? log_mel_->ComputePadded(samples, count, frames, &mel, error)
                : log_mel_->Compute(samples, count, &mel, error);
  if (!ok) return false;
  *out = Recognition();
  // Audio that never rises above -60 dBFS holds no speech: the model is not
  // asked, since it invents words for silence.
  float peak = 0;
  for (size_t i = 0; i < count; ++i) peak = std::max(peak, std::fabs(samples[i]));
  // Nor is it asked when the audio's spectrum stays as it is, as that of a
  // tone, a hum or steady noise does: the English-only models write a word
  // for those and are sure of it.
  if (mel.frames == 0 || peak < kSilencePeak || !MeasureSpeechPresence(mel, count / kHopLength).speech) {
    out->no_speech = true;
    out->language = options.language;
    return true;
  }
  torch::Tensor features =
      torch::from_blob(mel.values.data(), {mel.num_mel_bins, static_cast<int64_t>(mel.frames)});
  try {
    // With timestamps the model tells where its text stops matching the
    // audio: what it begins in the silence added here is dropped.
    DecodeOptions decode = options;
    decode.timestamps = true;
    decode.audio_frames = static_cast<int64_t>(count / kHopLength);
    Transcript transcript = decoder_->Transcribe(features, decode, draft);
    // One window's tokens, timestamps included, are the draft of a longer
    // part of the same audio; of several windows the text is.
    const bool one_window = transcript.windows.size() == 1 && !transcript.windows.front().no_speech;
    out->tokens = one_window ? transcript.windows.front().tokens : transcript.text_tokens;
    std::vector<int> ids(transcript.text_tokens.begin(), transcript.text_tokens.end());
    out->text = tokenizer_->Decode(ids);
    // The model puts a space before each word, the first one too.
    size_t first = out->text.find_first_not_of(' ');
    out->text = first == std::string::npos || !HasLetterOrDigit(out->text) ? "" : out->text.substr(first);
    out->language = transcript.language;
    out->windows = static_cast<int>(transcript.windows.size());
    out->no_speech = out->text.empty();
    if (!transcript.windows.empty()) {
      out->no_speech_prob = transcript.windows.front().no_speech_prob;
      out->avg_logprob = transcript.windows.front().avg_logprob;
    }
    for (const auto &w : transcript.windows) out->looped = out->looped || w.looped;
  } catch (const std::exception &e) {
    *error = e.what();
    return false;
  }
  return true;
}

}  // namespace whisper
}  // namespace velmora
