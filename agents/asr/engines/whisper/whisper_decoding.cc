#include "whisper_decoding.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include "beam_search.h"
#include "model_variant.h"

namespace velmora {
namespace whisper {

namespace {

constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();
// A timestamp token is 20 ms: one encoder position, two mel frames.
constexpr int kFramesPerTimestamp = 2;
constexpr int kFramesPerSecond = 100;

// The beams of one window as rows of one decoder batch.
class ModelBeams : public BeamStepper {
 public:
  ModelBeams(const WhisperModel &model, const WhisperModel::DecoderState &state, int beams)
      : model_(model), batch_(model.StartBatch(state, beams)) {}
  torch::Tensor Step(const std::vector<int64_t> &parents, const std::vector<int64_t> &tokens) override {
    model_.ReorderBatch(batch_, parents);
    return model_.DecodeBatch(batch_, tokens);
  }

 private:
  const WhisperModel &model_;
  WhisperModel::BatchState batch_;
};

}  // namespace

bool GenerationSettings::From(const GenerationConfig &config, const Tokenizer &tokenizer, int vocab_size,
                              GenerationSettings *settings, std::string *error) {
  GenerationSettings s;
  const ModelVariant variant = ModelVariant::Of(config, tokenizer);
  s.sot = variant.sot;
  s.eot = tokenizer.IdOf(kEndOfText);
  s.transcribe = variant.transcribe;
  s.no_timestamps = variant.no_timestamps;
  s.timestamp_begin = tokenizer.timestamp_begin();
  s.no_speech = tokenizer.NoSpeechId();
  s.start_of_previous = tokenizer.IdOf(kStartOfPrevious);
  if (config.max_initial_timestamp_index >= 0 && config.max_initial_timestamp_index <= 1500)
    s.max_initial_timestamp = config.max_initial_timestamp_index;
  s.suppress_tokens.assign(config.suppress_tokens.begin(), config.suppress_tokens.end());
  s.begin_suppress_tokens.assign(config.begin_suppress_tokens.begin(), config.begin_suppress_tokens.end());
  for (const auto &language : variant.languages) s.languages[language.first] = language.second;
  auto valid = [&](int64_t id) { return id >= 0 && id < vocab_size; };
  std::vector<int64_t> required = {s.sot, s.eot, s.no_timestamps, s.timestamp_begin};
  if (variant.multilingual()) required.push_back(s.transcribe);
  for (int64_t id : required) {
    if (!valid(id)) {
      *error = "the model lacks a special token (start, end, transcribe, no timestamps or timestamps)";
      return false;
    }
  }
  if (s.timestamp_begin <= s.eot) {
    *error = "the model's timestamp tokens do not follow its special tokens";
    return false;
  }
  if (!valid(s.no_speech)) s.no_speech = -1;
  if (!valid(s.start_of_previous)) s.start_of_previous = -1;
  for (auto *list : {&s.suppress_tokens, &s.begin_suppress_tokens})
    list->erase(std::remove_if(list->begin(), list->end(), [&](int64_t id) { return !valid(id); }), list->end());
  for (auto it = s.languages.begin(); it != s.languages.end();)
    it = valid(it->second) ? std::next(it) : s.languages.erase(it);
  *settings = std::move(s);
  return true;
}

std::string LanguageOf(const GenerationSettings &settings, const std::string &tag) {
  std::string code;
  for (char c : tag) {
    if (c == '-' || c == '_') break;
    code += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (settings.languages.empty()) return code == "en" ? code : "";
  return settings.languages.count(code) ? code : "";
}

WhisperDecoder::WhisperDecoder(const WhisperModel &model, GenerationSettings settings)
    : model_(model), settings_(std::move(settings)) {
  const int64_t vocab = model_.config().vocab_size;
  suppress_mask_ = torch::zeros({vocab}, torch::kBool);
  for (int64_t id : settings_.suppress_tokens) suppress_mask_[id] = true;
  // Nothing between <|endoftext|> and the timestamps is ever generated:
  // start, language, task and no-speech tokens belong to the prompt.
  suppress_mask_.narrow(0, settings_.eot + 1, settings_.timestamp_begin - settings_.eot - 1).fill_(true);
}

void WhisperDecoder::FilterLogits(torch::Tensor &logits, const std::vector<int64_t> &generated,
                                  bool timestamps) const {
  const int64_t vocab = logits.size(0);
  const int64_t ts = settings_.timestamp_begin;
  logits.masked_fill_(suppress_mask_, kNegativeInfinity);
  if (generated.empty())
    for (int64_t id : settings_.begin_suppress_tokens) logits[id] = kNegativeInfinity;
  if (!timestamps) {
    logits.narrow(0, ts, vocab - ts).fill_(kNegativeInfinity);
    return;
  }
  // Timestamps come in pairs around each segment's text, never go back, and
  // the first one is early in the window.
  const size_t n = generated.size();
  const bool last_was_ts = n >= 1 && generated[n - 1] >= ts;
  const bool penultimate_was_ts = n < 2 || generated[n - 2] >= ts;
  if (last_was_ts) {
    if (penultimate_was_ts)
      logits.narrow(0, ts, vocab - ts).fill_(kNegativeInfinity);
    else
      logits.narrow(0, 0, settings_.eot).fill_(kNegativeInfinity);
  }
  int64_t last_ts = -1;
  for (int64_t id : generated)
    if (id >= ts) last_ts = id;
  if (last_ts >= 0) {
    int64_t floor = (last_was_ts && !penultimate_was_ts) ? last_ts : last_ts + 1;
    logits.narrow(0, ts, std::min(floor, vocab) - ts).fill_(kNegativeInfinity);
  }
  if (n == 0) {
    logits.narrow(0, 0, ts).fill_(kNegativeInfinity);
    int64_t last_allowed = ts + settings_.max_initial_timestamp;
    if (last_allowed + 1 < vocab) logits.narrow(0, last_allowed + 1, vocab - last_allowed - 1).fill_(kNegativeInfinity);
  }
  // When time is likelier than any one text token, take a timestamp.
  torch::Tensor logprobs = torch::log_softmax(logits, 0);
  float timestamp_mass = torch::logsumexp(logprobs.narrow(0, ts, vocab - ts), 0).item<float>();
  float best_text = logprobs.narrow(0, 0, ts).max().item<float>();
  if (timestamp_mass > best_text) logits.narrow(0, 0, ts).fill_(kNegativeInfinity);
}

size_t WhisperDecoder::LoopingTail(const std::vector<int64_t> &tokens) {
  const size_t n = tokens.size();
  for (size_t period = 1; period <= 32 && period * 3 <= n; ++period) {
    // Short groups must repeat more often: "no, no, no" is speech.
    size_t needed = std::max<size_t>(3, (12 + period - 1) / period);
    size_t repeats = 1;
    while ((repeats + 1) * period <= n &&
           std::equal(tokens.end() - period, tokens.end(), tokens.end() - (repeats + 1) * period))
      ++repeats;
    if (repeats >= needed) return (repeats - 1) * period;
  }
  return 0;
}

WindowResult WhisperDecoder::DecodeWindow(const torch::Tensor &mel, const DecodeOptions &options,
                                          const std::vector<int64_t> &draft) const {
  torch::InferenceMode inference;
  WindowResult result;
  const int64_t frames = std::min<int64_t>(mel.size(1), model_.max_frames());
  const int64_t even = std::max<int64_t>(2, (frames + 1) / 2 * 2);
  torch::Tensor window = mel.narrow(1, 0, frames);
  if (even != frames || frames == 0) {
    // Pad with the quietest value of the window: what silence looks like.
    float floor = frames ? window.min().item<float>() : 0.0f;
    window = torch::cat({window, torch::full({mel.size(0), even - frames}, floor)}, 1);
  }
  result.frames_used = static_cast<int>(frames);
  torch::Tensor features = model_.Encode(window);
  WhisperModel::DecoderState state = model_.StartDecoder(features);

  // The start token alone: its logits tell the language and whether there
  // is speech at all. Not after the previous text: with it the models'
  // no-speech probability falls on noise (whisper-tiny: 0.94 to 0.26), and
  // they say something in the prompt's style.
  torch::Tensor first = model_.Decode(state, {settings_.sot}, true);
  bool prompted = false;
  if (settings_.start_of_previous >= 0 && !options.previous_text.empty()) {
    // The decoding goes on after the previous text and the start token.
    const auto &previous = options.previous_text;
    const size_t kept = static_cast<size_t>(std::min<int64_t>(
        static_cast<int64_t>(previous.size()), std::max<int64_t>(0, MaxPreviousTokens(model_))));
    if (kept > 0) {
      std::vector<int64_t> start{settings_.start_of_previous};
      start.insert(start.end(), previous.end() - static_cast<std::ptrdiff_t>(kept), previous.end());
      start.push_back(settings_.sot);
      state.length = 0;
      model_.Decode(state, start, true);
      prompted = true;
    }
  }
  torch::Tensor first_probs = torch::softmax(first, 0);
  if (settings_.no_speech >= 0) result.no_speech_prob = first_probs[settings_.no_speech].item<double>();
  std::vector<int64_t> prompt;
  if (!settings_.languages.empty()) {
    std::string language = options.language;
    if (language.empty() || !settings_.languages.count(language)) {
      float best = kNegativeInfinity;
      for (const auto &l : settings_.languages) {
        float p = first[l.second].item<float>();
        if (p > best) {
          best = p;
          language = l.first;
        }
      }
    }
    result.language = language;
    prompt.push_back(settings_.languages.at(language));
    prompt.push_back(settings_.transcribe);
  } else {
    result.language = "en";
  }
  const bool timestamps = options.timestamps;
  if (!timestamps) prompt.push_back(settings_.no_timestamps);
  if (prompt.empty()) {
    // An English-only model with timestamps: the start token is the whole
    // prompt, fed again below in place of its first pass.
    state.length -= 1;
    prompt.push_back(settings_.sot);
  }

  // Generous for fast speech, yet a bound on what silence can produce; the
  // decoder's positions hold the start sequence and all but the last token
  // generated.
  const int64_t room = model_.config().max_target_positions - state.length - static_cast<int64_t>(prompt.size());
  const int64_t bound =
      std::min<int64_t>({room, model_.config().max_target_positions / 2, 16 + 24 * frames / kFramesPerSecond});
  double sum_logprob = 0;
  std::vector<int64_t> &generated = result.tokens;
  // Chooses the next token from its logits; false at the end.
  auto choose = [&](torch::Tensor logits, int64_t *token) {
    FilterLogits(logits, generated, timestamps);
    torch::Tensor logprobs = torch::log_softmax(logits, 0);
    *token = logprobs.argmax().item<int64_t>();
    sum_logprob += logprobs[*token].item<double>();
    return *token != settings_.eot;
  };
  // Where the real audio ends, as a timestamp token. A segment after the
  // first one that begins in the audio's last kShortestWordFrames or after
  // it, or that lies mostly after it, was not heard: the text ends before it.
  const int64_t ts = settings_.timestamp_begin;
  const bool audio_end_known = timestamps && options.audio_frames >= 0;
  const int64_t audio_end = audio_end_known ? ts + options.audio_frames / kFramesPerTimestamp : 0;
  const int64_t last_start =
      audio_end_known ? ts + std::max<int64_t>(0, options.audio_frames - kShortestWordFrames) / kFramesPerTimestamp
                      : 0;
  // With token chosen after generated: the size to cut generated to when
  // token opens or closes a segment past the audio, else more than
  // generated.size() (all kept).
  auto kept_before = [&](const std::vector<int64_t> &tokens, int64_t token) {
    const size_t n = tokens.size();
    if (!audio_end_known || token < ts || n < 2) return n + 1;
    if (tokens[n - 1] >= ts) {  // token opens a segment
      return tokens[n - 2] < ts && token >= last_start ? n : n + 1;
    }
    size_t open = n - 1;  // token closes the segment opened here
    while (open > 0 && tokens[open] < ts) --open;
    if (open == 0 || tokens[open] < ts) return n + 1;
    return tokens[open] + token > 2 * audio_end ? open : n + 1;
  };
  auto kept_before_past_audio = [&](int64_t token) { return kept_before(generated, token); };
  bool ended = false;
  int64_t token = -1;
  size_t usable = std::min<size_t>(draft.size(), static_cast<size_t>(bound - 1));
  const int beams = std::max(1, std::min(options.beams, kMaxBeams));
  BeamRules rules;
  rules.beams = beams;
  rules.end_token = settings_.eot;
  rules.max_tokens = static_cast<size_t>(bound);
  rules.length_penalty = options.length_penalty;
  rules.filter = [&](torch::Tensor &logits, const std::vector<int64_t> &tokens) {
    FilterLogits(logits, tokens, timestamps);
  };
  if (audio_end_known) rules.cut_before = kept_before;
  rules.looping_tail = &WhisperDecoder::LoopingTail;
  const int prompt_end = state.length + static_cast<int>(prompt.size());
  torch::Tensor first_logits;  // after the prompt
  if (beams > 1) {
    // The draft follows one path, the beams several: it would save none of
    // their steps, which cost about one row's each.
    first_logits = model_.Decode(state, prompt, true);
    ModelBeams stepper(model_, state, beams);
    BeamHypothesis best = BeamSearch(first_logits, stepper, rules);
    generated = std::move(best.tokens);
    sum_logprob = best.sum_logprob;
    result.looped = best.looped;
    result.past_audio = best.cut;
    ended = true;
  } else if (usable > 0) {
    // The prompt and the draft in one pass: the logits of prompt.back() and
    // of each draft token; keep the draft while greedy choice agrees.
    std::vector<int64_t> fed = prompt;
    fed.insert(fed.end(), draft.begin(), draft.begin() + static_cast<std::ptrdiff_t>(usable));
    torch::Tensor logits = model_.Decode(state, fed, false);
    first_logits = logits[static_cast<int64_t>(prompt.size() - 1)];
    size_t i = 0;
    for (; i <= usable; ++i) {
      if (!choose(logits[static_cast<int64_t>(prompt.size() - 1 + i)], &token)) {
        ended = true;
        break;
      }
      size_t kept = kept_before_past_audio(token);
      if (kept <= generated.size()) {
        generated.resize(kept);
        ended = result.past_audio = true;
        break;
      }
      if (i == usable || token != draft[i]) break;
      generated.push_back(token);
      if (LoopingTail(generated)) break;
    }
    // Forget the cache of the draft tokens that were not kept.
    state.length = prompt_end + static_cast<int>(generated.size());
    if (!ended && !LoopingTail(generated)) {
      generated.push_back(token);
    }
  } else {
    first_logits = model_.Decode(state, prompt, true);
    ended = !choose(first_logits, &token);
    if (!ended) generated.push_back(token);
  }
  while (!ended) {
    if (size_t drop = LoopingTail(generated)) {
      generated.resize(generated.size() - drop);
      result.looped = true;
      break;
    }
    if (static_cast<int64_t>(generated.size()) >= bound) break;
    if (!choose(model_.Decode(state, {generated.back()}, true), &token)) break;
    size_t kept = kept_before_past_audio(token);
    if (kept <= generated.size()) {
      generated.resize(kept);
      result.past_audio = true;
      break;
    }
    generated.push_back(token);
  }
  result.avg_logprob = sum_logprob / static_cast<double>(generated.size() + 1);
  // An unsure result that is not silence: sequences drawn at rising
  // temperatures, the first that is sure enough replacing it.
  const bool silence_like = result.no_speech_prob > options.no_speech_threshold;
  if (options.fallback && result.avg_logprob < options.logprob_threshold && !silence_like) {
    state.length = prompt_end;
    rules.beams = std::max(1, std::min(options.fallback_samples, kMaxBeams));
    static const double kTemperatures[] = {0.2, 0.4, 0.6, 0.8, 1.0};
    for (size_t i = 0; i < sizeof kTemperatures / sizeof kTemperatures[0]; ++i) {
      ModelBeams stepper(model_, state, rules.beams);
      BeamHypothesis drawn = SampleSearch(first_logits, stepper, rules, kTemperatures[i], 0x5eed0000u + i);
      const double avg = drawn.sum_logprob / static_cast<double>(drawn.tokens.size() + 1);
      if (avg >= options.logprob_threshold) {
        generated = std::move(drawn.tokens);
        result.avg_logprob = avg;
        result.looped = drawn.looped;
        result.past_audio = drawn.cut;
        result.fallback_temperature = kTemperatures[i];
        break;
      }
    }
  }
  for (int64_t id : generated)
    if (id < settings_.timestamp_begin) result.text_tokens.push_back(id);
  // After previous text the text's confidence says nothing of speech: on
  // white noise whisper-base wrote "Turn off the lights." after a prompt of
  // commands, at an average log-probability of -0.95.
  const bool unsure = result.avg_logprob < options.logprob_threshold || result.looped || prompted;
  if ((result.no_speech_prob > options.no_speech_threshold && unsure) ||
      result.no_speech_prob > options.sure_no_speech) {
    result.no_speech = true;
    result.text_tokens.clear();
  }
  if (timestamps && frames == model_.max_frames() && !result.no_speech) {
    // Continue after the last whole segment: a window that ends in a pair
    // of timestamps, or whose text runs on past the last one, restarts at
    // that last closing timestamp.
    const size_t n = generated.size();
    const bool single_ending = n >= 2 && generated[n - 1] >= settings_.timestamp_begin &&
                               generated[n - 2] < settings_.timestamp_begin;
    size_t last_pair = 0;  // index of the second token of the last pair
    for (size_t i = 1; i < n; ++i)
      if (generated[i] >= settings_.timestamp_begin && generated[i - 1] >= settings_.timestamp_begin) last_pair = i;
    const int64_t last_pair_end = last_pair ? generated[last_pair - 1] : -1;
    if (!single_ending && last_pair_end > settings_.timestamp_begin) {
      result.frames_used = static_cast<int>((last_pair_end - settings_.timestamp_begin) * kFramesPerTimestamp);
      // Text after the last whole segment is decoded again by the next window.
      result.text_tokens.clear();
      for (size_t i = 0; i + 1 < last_pair; ++i)
        if (generated[i] < settings_.timestamp_begin) result.text_tokens.push_back(generated[i]);
    }
  }
  return result;
}

Transcript WhisperDecoder::Transcribe(const torch::Tensor &mel, const DecodeOptions &options,
                                      const std::vector<int64_t> &draft) const {
  Transcript transcript;
  const int64_t frames = mel.size(1);
  DecodeOptions window_options = options;
  if (frames > model_.max_frames()) window_options.timestamps = true;
  int64_t seek = 0;
  while (seek < frames || (frames == 0 && transcript.windows.empty())) {
    int64_t length = std::min<int64_t>(frames - seek, model_.max_frames());
    // A last sliver shorter than 0.1 s holds no word.
    if (frames > 0 && length < 10 && seek > 0) break;
    if (options.audio_frames >= 0) window_options.audio_frames = std::max<int64_t>(0, options.audio_frames - seek);
    WindowResult window = DecodeWindow(mel.narrow(1, seek, length), window_options,
                                       frames <= model_.max_frames() ? draft : std::vector<int64_t>());
    if (transcript.language.empty()) {
      transcript.language = window.language;
      window_options.language = window.language;  // keep the first window's language
    }
    transcript.text_tokens.insert(transcript.text_tokens.end(), window.text_tokens.begin(),
                                  window.text_tokens.end());
    seek += std::max(window.frames_used, 1);
    transcript.windows.push_back(std::move(window));
    if (frames == 0) break;
  }
  return transcript;
}

}  // namespace whisper
}  // namespace velmora
