// A loaded Whisper model ready to recognise: the model (hub repo id or
// folder), its tokenizer, generation settings, decoder and log-mel front
// end, and one call from 16 kHz samples to text.
#ifndef VELMORA_ASR_WHISPER_RECOGNIZER_H
#define VELMORA_ASR_WHISPER_RECOGNIZER_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "log_mel.h"
#include "tokenizer.h"
#include "whisper_decoding.h"
#include "whisper_model.h"

namespace velmora {
namespace whisper {

struct Recognition {
  std::string text;  // the model's case and punctuation; empty for no speech
  std::string language;
  bool no_speech = false;
  double no_speech_prob = 0;
  double avg_logprob = 0;
  bool looped = false;
  int windows = 0;
  std::vector<int64_t> tokens;  // the text's tokens (and timestamps): a draft for a longer part of the same audio
};

class WhisperRecognizer {
 public:
  // The files a model folder must hold.
  static const std::vector<std::string> &RequiredFiles();

  // model: a hub repo id found in the local cache, or a folder. Null with
  // the reason in *error. Without a precision, the one of
  // VELMORA_WHISPER_PRECISION ("fp16" or "fp32") or else kDefaultPrecision;
  // another value of the variable is an error.
  static std::unique_ptr<WhisperRecognizer> Load(const std::string &model, std::string *error);
  static std::unique_ptr<WhisperRecognizer> Load(const std::string &model, WeightPrecision precision,
                                                 std::string *error);

  // Half precision: half the memory, the same recognitions (the published
  // weights are half-precision values), as fast or faster.
  static constexpr WeightPrecision kDefaultPrecision = WeightPrecision::kFloat16;
  // The precision Load() without one uses; false with the reason in *error
  // when VELMORA_WHISPER_PRECISION holds no precision.
  static bool PrecisionFromEnvironment(WeightPrecision *precision, std::string *error);

  // The beams of a final recognition (DecodeOptions::beams): those of
  // VELMORA_WHISPER_BEAMS (1, greedy, to kMaxBeams) or else kDefaultBeams;
  // another value of the variable is an error. Partial results are always
  // greedy: they must be cheap.
  static constexpr int kDefaultBeams = 5;
  static bool BeamsFromEnvironment(int *beams, std::string *error);
  int final_beams() const { return final_beams_; }

  const std::string &folder() const { return folder_; }
  const WhisperModel &model() const { return *model_; }
  const Tokenizer &tokenizer() const { return *tokenizer_; }
  const WhisperDecoder &decoder() const { return *decoder_; }

  // The language codes the model knows ("en", "ko", ...).
  std::vector<std::string> Languages() const;
  // The model's code for a language tag, empty when it has none.
  std::string LanguageOf(const std::string &tag) const;

  // samples: 16 kHz mono in [-1, 1]. The encoder sees the audio followed by
  // padding_seconds of silence (the models were trained on 30 s windows of
  // speech and silence); 30 or more gives the full window. Decoded with
  // timestamps whatever options say: a segment the model begins in that
  // silence is not kept (see DecodeOptions::audio_frames).
  // draft: the tokens of an earlier result on the start of the same audio
  // (see WhisperDecoder::DecodeWindow).
  bool Recognize(const float *samples, size_t count, const DecodeOptions &options, Recognition *out,
                 std::string *error, double padding_seconds = 0, const std::vector<int64_t> &draft = {}) const;

 private:
  WhisperRecognizer() = default;

  std::string folder_;
  int final_beams_ = kDefaultBeams;
  std::unique_ptr<WhisperModel> model_;
  std::unique_ptr<Tokenizer> tokenizer_;
  std::unique_ptr<LogMelSpectrogram> log_mel_;
  std::unique_ptr<WhisperDecoder> decoder_;
};

}  // namespace whisper
}  // namespace velmora

#endif
