// Turning a log-mel spectrogram into Whisper's text tokens: the prompt
// (start of transcript, language, task, timestamps or not), greedy or beam
// search under the model's suppression lists and timestamp rules, a guard against
// looping output, the no-speech decision, and long audio in 30 s windows that
// continue where the last whole segment ended.
#ifndef VELMORA_ASR_WHISPER_DECODING_H
#define VELMORA_ASR_WHISPER_DECODING_H

#include <torch/torch.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "generation_config.h"
#include "tokenizer.h"
#include "whisper_model.h"

namespace velmora {
namespace whisper {

// The special tokens and suppression lists of one model, from its
// generation_config.json and its tokenizer's added tokens.
struct GenerationSettings {
  int64_t sot = -1;            // <|startoftranscript|>
  int64_t eot = -1;            // <|endoftext|>
  int64_t transcribe = -1;     // <|transcribe|>
  int64_t no_timestamps = -1;  // <|notimestamps|>
  int64_t no_speech = -1;      // <|nospeech|> or <|nocaptions|>; -1 if the model has none
  int64_t start_of_previous = -1;  // <|startofprev|>; -1 if the model has none (no previous text)
  int64_t timestamp_begin = -1;  // <|0.00|>; each next id is 20 ms later
  int max_initial_timestamp = 50;  // in timestamp steps
  std::vector<int64_t> suppress_tokens;
  std::vector<int64_t> begin_suppress_tokens;
  std::map<std::string, int64_t> languages;  // "en" -> <|en|>; empty for an English-only model

  // False with the reason in *error when the model lacks a token decoding
  // needs, or an id lies outside its vocabulary of vocab_size.
  static bool From(const GenerationConfig &config, const Tokenizer &tokenizer, int vocab_size,
                   GenerationSettings *settings, std::string *error);
};

// The model's language code for a request's language tag ("en-US" -> "en",
// "ko-KR" -> "ko"); empty when the model does not know it. An English-only
// model knows "en" only.
std::string LanguageOf(const GenerationSettings &settings, const std::string &tag);

struct DecodeOptions {
  std::string language = "en";  // a code of settings.languages; empty: detect
  bool timestamps = false;      // long audio is always decoded with timestamps
  // Mel frames of real audio at the start of the mel given; the rest is
  // silence added for the encoder (-1: all of it is audio). With
  // timestamps, the text ends before a segment after the first one that
  // the model begins in the last kShortestWordFrames of the audio or after
  // it, or that lies mostly after it: with nothing more to hear, the
  // models repeat what they heard.
  int64_t audio_frames = -1;
  // A window is judged silence when the model's no-speech probability is
  // above no_speech_threshold and its text unsure (average log-probability
  // below logprob_threshold) or looping, or when that probability is above
  // sure_no_speech whatever the text: the models' "you" or "Thank you." of
  // silence comes with confident log-probabilities. The probability is
  // that of the start token without previous text, and after previous
  // text every text counts as unsure.
  float no_speech_threshold = 0.6f;
  float logprob_threshold = -1.0f;
  float sure_no_speech = 0.9f;
  // 1: greedy search; 2 to kMaxBeams: beam search of that many beams (see
  // beam_search.h), stepped as one batch of decoder rows.
  int beams = 1;
  double length_penalty = 0.5;  // of the beams' ranking (see BeamRules)
  // A result whose average log-probability is below logprob_threshold,
  // when the window is not likely silence, is decoded again by drawing
  // fallback_samples sequences at temperatures 0.2, 0.4, ... 1.0 (seeded:
  // the same audio, the same draws); the first draw that is sure enough
  // replaces it, else it stays. Off in the engine: beside 5 beams it
  // measured no better (docs/agents.md).
  bool fallback = false;
  int fallback_samples = 5;
  // Text tokens of earlier text that condition the decoding (spelling,
  // style, vocabulary): fed after <|startofprev|>, ahead of the start
  // token. At most the last kMaxPreviousTokens(model) of them are used;
  // ignored by a model without <|startofprev|>.
  std::vector<int64_t> previous_text;
};

constexpr int kMaxBeams = 8;

struct WindowResult {
  std::vector<int64_t> tokens;       // generated, timestamps included, <|endoftext|> not
  std::vector<int64_t> text_tokens;  // tokens without timestamps
  double avg_logprob = 0;
  double no_speech_prob = 0;
  bool no_speech = false;  // judged silence: text_tokens left empty
  bool looped = false;     // a repeating tail was cut off
  bool past_audio = false;  // ended before a segment past the audio
  double fallback_temperature = 0;  // of the draw that replaced the first result; 0: none
  std::string language;
  int frames_used = 0;  // mel frames after which the next window starts
};

struct Transcript {
  std::vector<int64_t> text_tokens;
  std::string language;
  std::vector<WindowResult> windows;
};

class WhisperDecoder {
 public:
  WhisperDecoder(const WhisperModel &model, GenerationSettings settings);

  const GenerationSettings &settings() const { return settings_; }

  // One window: mel [mel bins, frames], at most the model's 30 s; its
  // encoder context is cut to the frames given. draft: tokens the result
  // likely starts with (the last result on a shorter part of the same
  // audio): they are checked in one pass through the decoder, and kept as
  // far as greedy search would have chosen them, so the result is the same
  // as without a draft, only sooner. Beam search takes no draft.
  WindowResult DecodeWindow(const torch::Tensor &mel, const DecodeOptions &options,
                            const std::vector<int64_t> &draft = {}) const;

  // Audio of any length: successive windows, each continued at the end of
  // the previous one's last whole segment.
  // draft as for DecodeWindow, used for audio of one window.
  Transcript Transcribe(const torch::Tensor &mel, const DecodeOptions &options,
                        const std::vector<int64_t> &draft = {}) const;

  // The filter of one step, exposed for tests: sets to -inf the logits
  // [vocab] of the tokens that may not follow generated (the tokens after
  // the prompt).
  void FilterLogits(torch::Tensor &logits, const std::vector<int64_t> &generated, bool timestamps) const;

  // No word is shorter: a segment that begins this close to the end of the
  // audio holds none of it.
  static constexpr int64_t kShortestWordFrames = 20;

  // The most tokens of previous text a window takes: half the model's text
  // context less <|startofprev|>, so that the rest stays for the start
  // sequence and the result.
  static int64_t MaxPreviousTokens(const WhisperModel &model) {
    return model.config().max_target_positions / 2 - 1;
  }

  // Whether tokens end in a loop: a group of tokens repeated often enough
  // that speech would not say it. Returns how many tokens to drop so that
  // one copy remains (0: no loop).
  static size_t LoopingTail(const std::vector<int64_t> &tokens);

 private:
  const WhisperModel &model_;
  GenerationSettings settings_;
  torch::Tensor suppress_mask_;  // [vocab] bool: never generated
};

}  // namespace whisper
}  // namespace velmora

#endif
