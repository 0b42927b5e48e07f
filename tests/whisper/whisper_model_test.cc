// openai/whisper-tiny against the reference implementation's figures for one
// clip (tests/whisper/data/model-expected.json) with its weights in single
// and in half precision, openai/whisper-base.en's start and first step, and
// the recogniser's behaviour on speech and silence. Each model's tests skip
// when it is not in the hub cache.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_prompt.h"
#include "torch_runtime.h"
#include "whisper_recognizer.h"
#include "whisper_test_files.h"

namespace {

using velmora::whisper::DecodeOptions;
using velmora::whisper::Recognition;
using velmora::whisper::WeightPrecision;
using velmora::whisper::WhisperRecognizer;

// The 30 s log-mel window of samples, as the reference computes it, and a
// tensor that views it (*mel must outlive *input).
bool FullWindowMel(const std::vector<float> &samples, velmora::whisper::LogMel *mel, torch::Tensor *input,
                   std::string *error) {
  auto mel_maker = velmora::whisper::LogMelSpectrogram::Create(80, error);
  if (!mel_maker ||
      !mel_maker->ComputePadded(samples.data(), samples.size(), velmora::whisper::kWindowFrames, mel, error))
    return false;
  *input = torch::from_blob(mel->values.data(), {80, static_cast<int64_t>(mel->frames)});
  return true;
}

// The largest difference between the first step's logits and the
// reference's: its most likely tokens and its probes.
float FirstStepDifference(const torch::Tensor &first, const nlohmann::json &step) {
  const auto top_ids = step["top_ids"].get<std::vector<int64_t>>();
  const auto top_logits = step["top_logits"].get<std::vector<float>>();
  float max_diff = 0;
  for (size_t i = 0; i < top_ids.size(); ++i)
    max_diff = std::max(max_diff, std::fabs(first[top_ids[i]].item<float>() - top_logits[i]));
  for (const auto &probe : step["probe"])
    max_diff = std::max(max_diff, std::fabs(first[probe[0].get<int64_t>()].item<float>() - probe[1].get<float>()));
  return max_diff;
}

class WhisperTinyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    velmora::neural::SetUpInference("TEST");
    std::string folder = wtest::WhisperTiny();
    if (folder.empty()) return;
    std::string error;
    recognizer_ = WhisperRecognizer::Load(folder, WeightPrecision::kFloat32, &error).release();
    ASSERT_NE(recognizer_, nullptr) << error;
    half_ = WhisperRecognizer::Load(folder, WeightPrecision::kFloat16, &error).release();
    ASSERT_NE(half_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete recognizer_;
    delete half_;
    recognizer_ = half_ = nullptr;
  }
  void SetUp() override {
    if (!recognizer_) GTEST_SKIP() << wtest::kNoModel;
    expected_ = wtest::ReadJson(wtest::DataPath("model-expected.json"));
    samples_ = wtest::ReadWav16(wtest::DataPath("lights.wav"));
    ASSERT_EQ(samples_.size(), expected_["samples"].get<size_t>());
  }

  static WhisperRecognizer *recognizer_;  // single precision
  static WhisperRecognizer *half_;
  nlohmann::json expected_;
  std::vector<float> samples_;
};

WhisperRecognizer *WhisperTinyTest::recognizer_ = nullptr;
WhisperRecognizer *WhisperTinyTest::half_ = nullptr;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

TEST_F(WhisperTinyTest, MatchesTheReferenceOnTheFullWindow) {
  std::string error;
  velmora::whisper::LogMel mel;
  torch::Tensor input;
  ASSERT_TRUE(FullWindowMel(samples_, &mel, &input, &error)) << error;
  const auto &reference_mel = expected_["mel"];
  const int64_t frames = reference_mel["frames"].get<int64_t>();
  EXPECT_NEAR(input.narrow(1, 0, frames).mean().item<float>(), reference_mel["mean"].get<float>(), 1e-3);
  EXPECT_NEAR(input.max().item<float>(), reference_mel["max"].get<float>(), 1e-3);

  for (const WhisperRecognizer *recognizer : {recognizer_, half_}) {
    SCOPED_TRACE(velmora::whisper::WeightPrecisionName(recognizer->model().precision()));
    const auto &model = recognizer->model();
    const auto &settings = recognizer->decoder().settings();
    auto state = model.StartDecoder(model.Encode(input));
    std::vector<int64_t> prompt = expected_["prompt"].get<std::vector<int64_t>>();
    ASSERT_EQ(prompt, (std::vector<int64_t>{settings.sot, settings.languages.at("en"), settings.transcribe,
                                            settings.no_timestamps}));
    torch::Tensor logits = model.Decode(state, prompt, false);
    float no_speech = torch::softmax(logits[0], 0)[settings.no_speech].item<float>();
    EXPECT_NEAR(no_speech, expected_["no_speech_prob"].get<float>(), 1e-3);
    torch::Tensor first = logits[3];
    const auto &step = expected_["first_step"];
    EXPECT_LT(FirstStepDifference(first, step), 2e-3);
    EXPECT_EQ(first.argmax().item<int64_t>(), step["top_ids"][0].get<int64_t>());

    // Greedy decoding of the whole window gives the reference's tokens.
    DecodeOptions options;
    auto window = recognizer->decoder().DecodeWindow(input, options);
    EXPECT_EQ(window.text_tokens, expected_["text_ids"].get<std::vector<int64_t>>());
    EXPECT_FALSE(window.no_speech);
  }

  // The prompt and the reference's text in one pass: more rows than the
  // half-precision kernel takes, and the vocabulary's projection expanded
  // in many blocks.
  std::vector<int64_t> tokens = expected_["prompt"].get<std::vector<int64_t>>();
  for (int64_t id : expected_["text_ids"].get<std::vector<int64_t>>()) tokens.push_back(id);
  const auto &single = recognizer_->model(), &half = half_->model();
  torch::Tensor features = single.Encode(input);
  auto a = single.StartDecoder(features), b = half.StartDecoder(features);
  torch::Tensor expected = single.Decode(a, tokens, false), got = half.Decode(b, tokens, false);
  EXPECT_LT((got - expected).abs().max().item<float>(), 2e-3);
  EXPECT_TRUE(torch::equal(got.argmax(1), expected.argmax(1)));
  EXPECT_LT(half.weight_bytes(), single.weight_bytes() * 3 / 4);
}

// Earlier text after <|startofprev|>: the reference's prompt ids, and its
// greedy result, which follows the prompt's style (lower case, no
// punctuation, "ten" in words) where the clip alone gives "10 minutes.".
TEST_F(WhisperTinyTest, FollowsPreviousTextAsTheReferenceDoes) {
  const auto reference = wtest::ReadJson(wtest::DataPath("prompt-expected.json"));
  const auto expected_ids = reference["text_ids"].get<std::vector<int64_t>>();
  ASSERT_NE(expected_ids, expected_["text_ids"].get<std::vector<int64_t>>()) << "the fixture shows no effect";
  std::vector<int64_t> prompt;
  std::string error;
  ASSERT_TRUE(velmora::whisper::CommandPromptTokens(recognizer_->tokenizer(),
                                                    reference["prompt_text"].get<std::string>(), &prompt, &error))
      << error;
  EXPECT_EQ(prompt, reference["prompt_ids"].get<std::vector<int64_t>>());

  velmora::whisper::LogMel mel;
  torch::Tensor input;
  ASSERT_TRUE(FullWindowMel(samples_, &mel, &input, &error)) << error;
  DecodeOptions options;
  options.previous_text = prompt;
  const auto &decoder = recognizer_->decoder();
  EXPECT_EQ(decoder.DecodeWindow(input, options).text_tokens, expected_ids);

  // Earlier text longer than the decoder holds: its last part is used, and
  // greedy and beam search stay within the decoder's positions.
  const int64_t most = velmora::whisper::WhisperDecoder::MaxPreviousTokens(recognizer_->model());
  ASSERT_EQ(most, recognizer_->model().config().max_target_positions / 2 - 1);
  std::vector<int64_t> long_text;
  while (static_cast<int64_t>(long_text.size()) < 2 * most) long_text.insert(long_text.end(), prompt.begin(), prompt.end());
  const std::vector<int64_t> tail(long_text.end() - most, long_text.end());
  for (int beams : {1, 5}) {
    SCOPED_TRACE(beams);
    options.beams = beams;
    options.previous_text = long_text;
    auto from_long = decoder.DecodeWindow(input, options);
    options.previous_text = tail;
    EXPECT_EQ(from_long.text_tokens, decoder.DecodeWindow(input, options).text_tokens);
    EXPECT_FALSE(from_long.text_tokens.empty());
  }
}

TEST_F(WhisperTinyTest, TheCutContextKeepsTheWordsAndTheModelsPunctuation) {
  DecodeOptions options;
  options.language = recognizer_->LanguageOf("en-US");
  Recognition result;
  std::string error;
  ASSERT_TRUE(recognizer_->Recognize(samples_.data(), samples_.size(), options, &result, &error)) << error;
  std::string text = result.text;
  EXPECT_FALSE(result.no_speech);
  for (const char *word : {"please", "turn on", "kitchen", "timer", "minutes"})
    EXPECT_NE(Lower(text).find(word), std::string::npos) << word << " in \"" << text << "\"";
  EXPECT_EQ(text.front(), 'P') << text;  // the model's capital, no leading space
  EXPECT_EQ(text.back(), '.') << text;
}

TEST_F(WhisperTinyTest, SilenceAndNoiseGiveNoText) {
  std::mt19937 random(5);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  struct Case {
    const char *what;
    float level;  // standard deviation of the noise
  } cases[] = {{"digital silence", 0.0f}, {"a quiet hiss", 0.0005f}, {"noise", 0.01f}};
  // A prompt of commands, which the models like to echo when they hear nothing.
  std::vector<int64_t> prompt;
  std::string error;
  ASSERT_TRUE(velmora::whisper::CommandPromptTokens(
      recognizer_->tokenizer(), "Set an alarm for 7:30. Turn off the lights. What's the weather today?", &prompt,
      &error))
      << error;
  for (const auto &c : cases) {
    std::vector<float> audio(3 * 16000);
    for (float &s : audio) s = c.level * gauss(random);
    for (bool prompted : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (prompted ? " after a prompt" : ""));
      DecodeOptions options;
      if (prompted) options.previous_text = prompt;
      Recognition result;
      ASSERT_TRUE(recognizer_->Recognize(audio.data(), audio.size(), options, &result, &error)) << error;
      EXPECT_EQ(result.text, "");
      EXPECT_TRUE(result.no_speech);
    }
  }
}

TEST_F(WhisperTinyTest, ListsItsLanguagesAndLongAudioGoesOnPastTheWindow) {
  auto languages = recognizer_->Languages();
  EXPECT_NE(std::find(languages.begin(), languages.end(), "en"), languages.end());
  EXPECT_NE(std::find(languages.begin(), languages.end(), "ko"), languages.end());
  EXPECT_EQ(recognizer_->LanguageOf("ko-KR"), "ko");
  EXPECT_EQ(recognizer_->LanguageOf("xx-YY"), "");

  // The clip, 26 s of silence, and the clip again: the second one lies in
  // the second window and must be heard too.
  std::vector<float> audio = samples_;
  audio.resize(audio.size() + 26 * 16000, 0.0f);
  audio.insert(audio.end(), samples_.begin(), samples_.end());
  DecodeOptions options;
  Recognition result;
  std::string error;
  ASSERT_TRUE(recognizer_->Recognize(audio.data(), audio.size(), options, &result, &error)) << error;
  EXPECT_GE(result.windows, 2);
  std::string text = Lower(result.text);
  size_t first = text.find("kitchen");
  ASSERT_NE(first, std::string::npos) << result.text;
  EXPECT_NE(text.find("kitchen", first + 1), std::string::npos) << result.text;
}

// openai/whisper-base.en, when it is in the hub cache.
class WhisperEnglishOnly : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = wtest::HubSnapshot("openai", "whisper-base.en");
    if (folder_.empty()) GTEST_SKIP() << "openai/whisper-base.en is not in the hub cache";
    velmora::neural::SetUpInference("TEST");
  }
  std::string folder_;
};

// openai/whisper-base.en, an English-only model: its decoder starts with
// <|startoftranscript|> and <|notimestamps|> alone, at its own ids, and then
// computes what the reference does (tests/whisper/data/model-expected-base-en.json).
TEST_F(WhisperEnglishOnly, StartsWithoutLanguageOrTaskAndMatchesTheReference) {
  std::string error;
  auto recognizer = WhisperRecognizer::Load(folder_, WeightPrecision::kFloat32, &error);
  ASSERT_NE(recognizer, nullptr) << error;
  const auto expected = wtest::ReadJson(wtest::DataPath("model-expected-base-en.json"));
  const auto samples = wtest::ReadWav16(wtest::DataPath("lights.wav"));
  ASSERT_EQ(samples.size(), expected["samples"].get<size_t>());
  EXPECT_EQ(recognizer->Languages(), std::vector<std::string>{"en"});
  EXPECT_EQ(recognizer->LanguageOf("ko-KR"), "");

  const auto &settings = recognizer->decoder().settings();
  EXPECT_TRUE(settings.languages.empty());
  const std::vector<int64_t> prompt = expected["prompt"].get<std::vector<int64_t>>();
  ASSERT_EQ(prompt, (std::vector<int64_t>{settings.sot, settings.no_timestamps}));

  velmora::whisper::LogMel mel;
  torch::Tensor input;
  ASSERT_TRUE(FullWindowMel(samples, &mel, &input, &error)) << error;
  const auto &model = recognizer->model();
  auto state = model.StartDecoder(model.Encode(input));
  torch::Tensor logits = model.Decode(state, prompt, false);
  EXPECT_NEAR(torch::softmax(logits[0], 0)[settings.no_speech].item<float>(), expected["no_speech_prob"].get<float>(),
              1e-3);
  torch::Tensor first = logits[1];
  EXPECT_LT(FirstStepDifference(first, expected["first_step"]), 2e-3);

  DecodeOptions options;
  options.language = recognizer->LanguageOf("en-US");
  auto window = recognizer->decoder().DecodeWindow(input, options);
  EXPECT_EQ(window.text_tokens, expected["text_ids"].get<std::vector<int64_t>>());
}

// whisper-base.en writes a word for a steady tone or white noise and is
// sure of it ("beeeee", "and"); the recogniser does not ask it, and a spoken
// command still gives its text. Decoded as the agent's final recognition of
// an English-only model: 5 beams, at least 6 s of context.
TEST_F(WhisperEnglishOnly, SteadySoundsGiveNoTextAndSpeechStillDoes) {
  std::string error;
  auto recognizer = WhisperRecognizer::Load(folder_, WeightPrecision::kFloat16, &error);
  ASSERT_NE(recognizer, nullptr) << error;
  const size_t n = 3 * 16000;
  std::vector<float> tone(n), noise(n);
  std::mt19937 random(5);
  std::uniform_real_distribution<float> uniform(-0.5f, 0.5f);
  for (size_t i = 0; i < n; ++i) {
    tone[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000));
    noise[i] = uniform(random);
  }
  struct Case {
    const char *what;
    std::vector<float> audio;
    const char *word;  // a word the text has; null: no text
  } cases[] = {{"a 440 Hz tone", tone, nullptr},
               {"white noise", noise, nullptr},
               {"a spoken command", wtest::ReadWav16(wtest::DataPath("turn-on-the-flashlight.wav")), "flashlight"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.audio.empty());
    DecodeOptions options;
    options.beams = WhisperRecognizer::kDefaultBeams;
    Recognition result;
    const double padding = std::max(0.0, 6.0 - static_cast<double>(c.audio.size()) / 16000);
    ASSERT_TRUE(recognizer->Recognize(c.audio.data(), c.audio.size(), options, &result, &error, padding)) << error;
    if (c.word) {
      EXPECT_NE(Lower(result.text).find(c.word), std::string::npos) << result.text;
    } else {
      EXPECT_EQ(result.text, "");
      EXPECT_TRUE(result.no_speech);
    }
  }
}

// Audio that stops dead after a short command: the encoder sees the
// recogniser's padding of silence after it, where the models like to say
// the command again (whisper-base said "turn on the flashlight on the
// flashlight turn"). Whatever they begin there is not kept, while a second
// command inside the audio is.
TEST(WhisperAudioEnd, NothingIsSaidAfterTheAudio) {
  velmora::neural::SetUpInference("TEST");
  const std::vector<float> clip = wtest::ReadWav16(wtest::DataPath("turn-on-the-flashlight.wav"));
  ASSERT_FALSE(clip.empty());
  std::vector<float> twice = clip;
  twice.resize(twice.size() + 16000 * 3 / 10, 0.0f);
  twice.insert(twice.end(), clip.begin(), clip.end());
  struct Case {
    const char *what;
    const std::vector<float> *audio;
    const char *words;  // lower case, without punctuation
    bool tiny_too;      // whisper-tiny hears the second copy under no decoding
  } cases[] = {
      {"once", &clip, "turn on the flashlight", true},
      {"twice, 0.3 s apart", &twice, "turn on the flashlight turn on the flashlight", false},
  };
  bool any_model = false;
  for (const char *name : {"whisper-tiny", "whisper-base"}) {
    const std::string folder = wtest::HubSnapshot("openai", name);
    if (folder.empty()) continue;
    any_model = true;
    std::string error;
    auto recognizer = WhisperRecognizer::Load(folder, WeightPrecision::kFloat16, &error);
    ASSERT_NE(recognizer, nullptr) << error;
    for (double padding : {1.0, 2.0}) {
      for (const auto &c : cases) {
        if (!c.tiny_too && std::string(name) == "whisper-tiny") continue;
        SCOPED_TRACE(std::string(name) + ", " + c.what + ", padding " + std::to_string(padding));
        DecodeOptions options;
        options.language = "en";
        Recognition result;
        ASSERT_TRUE(
            recognizer->Recognize(c.audio->data(), c.audio->size(), options, &result, &error, padding))
            << error;
        std::string words;
        for (char ch : Lower(result.text))
          if (std::isalnum(static_cast<unsigned char>(ch)) || ch == ' ') words += ch;
        EXPECT_EQ(words, c.words) << result.text;
      }
    }
  }
  if (!any_model) GTEST_SKIP() << wtest::kNoModel;
}

}  // namespace
