// The Whisper model code and its decoding rules on a made-up model: the
// cached decoder agrees with decoding the whole sequence, the logit filter
// enforces the suppression and timestamp rules, the loop guard finds loops
// and leaves speech alone, and a bad model folder is refused.
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_env.h"
#include "tiny_whisper.h"
#include "torch_runtime.h"
#include "whisper_decoding.h"
#include "whisper_model.h"
#include "whisper_recognizer.h"

namespace {

namespace fs = std::filesystem;
using velmora::whisper::DecodeOptions;
using velmora::whisper::GenerationSettings;
using velmora::whisper::WhisperDecoder;
using velmora::whisper::WhisperModel;

class TinyWhisperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { velmora::neural::SetUpInference("TEST"); }
  void SetUp() override {
    folder_ = fs::path(testing::TempDir()) /
              ("tiny-whisper-" + std::to_string(getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder_);
    tensors_ = wtest::WriteTinyWhisper(folder_.string());
    std::string error;
    model_ = WhisperModel::Load(folder_.string(), &error);
    ASSERT_TRUE(model_) << error;
  }
  void TearDown() override { fs::remove_all(folder_); }

  torch::Tensor Mel(int64_t frames) {
    torch::manual_seed(11);
    return torch::randn({wtest::kTinyMelBins, frames});
  }

  fs::path folder_;
  std::map<std::string, torch::Tensor> tensors_;
  std::unique_ptr<WhisperModel> model_;
};

bool IsBlocked(const torch::Tensor &logits, int64_t id) { return std::isinf(logits[id].item<float>()); }

TEST_F(TinyWhisperTest, TheCachedDecoderAgreesWithTheWholeSequence) {
  torch::Tensor features = model_->Encode(Mel(40));
  ASSERT_EQ(features.sizes(), (std::vector<int64_t>{20, 16}));
  const std::vector<int64_t> tokens = {41, 42, 44, 46, 7, 12, 0, 33};

  auto whole = model_->StartDecoder(features);
  torch::Tensor all = model_->Decode(whole, tokens, false);
  ASSERT_EQ(all.sizes(), (std::vector<int64_t>{8, wtest::kTinyVocab}));

  // Prompt in one go, then one token at a time, as decoding runs.
  auto cached = model_->StartDecoder(features);
  model_->Decode(cached, {tokens.begin(), tokens.begin() + 4}, false);
  for (size_t i = 4; i < tokens.size(); ++i) {
    auto branch = cached.Clone();
    torch::Tensor step = model_->Decode(cached, {tokens[i]}, true);
    EXPECT_TRUE(torch::allclose(step, all[i], 1e-4, 1e-4)) << "position " << i;
    // A clone decodes the same and leaves the original's cache alone.
    EXPECT_TRUE(torch::allclose(model_->Decode(branch, {tokens[i]}, true), step, 1e-5, 1e-5));
  }
  EXPECT_EQ(cached.length, 8);

  // The output projection is the token embedding (tied weights): zeroing the
  // embedding row of a token zeroes its logit.
  tensors_["model.decoder.embed_tokens.weight"][5].zero_();
  wtest::WriteSafetensors((folder_ / "model.safetensors").string(), tensors_);
  std::string error;
  auto tied = WhisperModel::Load(folder_.string(), &error);
  ASSERT_TRUE(tied) << error;
  auto state = tied->StartDecoder(tied->Encode(Mel(40)));
  EXPECT_EQ(tied->Decode(state, {41}, true)[5].item<float>(), 0.0f);
}

TEST_F(TinyWhisperTest, HalfPrecisionWeightsComputeWhatSinglePrecisionDoes) {
  // Weights that half precision holds exactly, as the published models' are:
  // the two precisions may then differ only in the order of the sums.
  for (auto &t : tensors_) t.second = t.second.to(torch::kHalf).to(torch::kFloat32);
  wtest::WriteSafetensors((folder_ / "model.safetensors").string(), tensors_);
  std::string error;
  auto single = WhisperModel::Load(folder_.string(), velmora::whisper::WeightPrecision::kFloat32, &error);
  auto half = WhisperModel::Load(folder_.string(), velmora::whisper::WeightPrecision::kFloat16, &error);
  ASSERT_TRUE(single && half) << error;
  EXPECT_LT(half->weight_bytes(), single->weight_bytes() * 3 / 4);

  // Many rows (the expanded-matrix products) and few (the direct kernel).
  for (int64_t frames : {4, 40}) {
    SCOPED_TRACE(frames);
    torch::Tensor mel = Mel(frames);
    torch::Tensor features = single->Encode(mel);
    ASSERT_TRUE(torch::allclose(half->Encode(mel), features, 1e-4, 1e-4));
    auto a = single->StartDecoder(features), b = half->StartDecoder(features);
    const std::vector<int64_t> prompt = {41, 42, 44, 46, 7, 12, 0, 33, 9, 2, 5};  // more rows than the kernel takes
    EXPECT_TRUE(torch::allclose(half->Decode(b, prompt, false), single->Decode(a, prompt, false), 1e-4, 1e-4));
    for (int64_t token : {3, 8, 1})
      EXPECT_TRUE(torch::allclose(half->Decode(b, {token}, true), single->Decode(a, {token}, true), 1e-4, 1e-4));
    const std::vector<int64_t> few = {6, 7, 8, 9, 10};  // a group of four rows and one
    EXPECT_TRUE(torch::allclose(half->Decode(b, few, false), single->Decode(a, few, false), 1e-4, 1e-4));
  }
}

TEST_F(TinyWhisperTest, BatchRowsDecodeWhatEachOfTheirSequencesDoesAlone) {
  // Beams branch, swap places and drop out: each row must go on from the
  // cache of the row it was told to continue.
  const std::vector<int64_t> prompt = {41, 42, 44};
  const std::vector<std::vector<int64_t>> parents = {{0, 0, 0}, {2, 0, 0}, {1, 2}, {1, 1, 0}};
  const std::vector<std::vector<int64_t>> tokens = {{5, 6, 7}, {8, 9, 10}, {11, 12}, {13, 14, 15}};
  for (auto precision : {velmora::whisper::WeightPrecision::kFloat32, velmora::whisper::WeightPrecision::kFloat16}) {
    SCOPED_TRACE(velmora::whisper::WeightPrecisionName(precision));
    std::string error;
    auto model = WhisperModel::Load(folder_.string(), precision, &error);
    ASSERT_TRUE(model) << error;
    torch::Tensor features = model->Encode(Mel(40));
    auto single = model->StartDecoder(features);
    model->Decode(single, prompt, false);
    auto batch = model->StartBatch(single, 3);
    std::vector<std::vector<int64_t>> rows = {{}};
    for (size_t step = 0; step < parents.size(); ++step) {
      std::vector<std::vector<int64_t>> next;
      for (size_t r = 0; r < parents[step].size(); ++r) {
        next.push_back(rows[static_cast<size_t>(parents[step][r])]);
        next.back().push_back(tokens[step][r]);
      }
      rows = next;
      model->ReorderBatch(batch, parents[step]);
      torch::Tensor logits = model->DecodeBatch(batch, tokens[step]);
      ASSERT_EQ(logits.size(0), static_cast<int64_t>(rows.size()));
      for (size_t r = 0; r < rows.size(); ++r) {
        auto alone = single.Clone();
        torch::Tensor expected = model->Decode(alone, rows[r], true);
        EXPECT_TRUE(torch::allclose(logits[static_cast<int64_t>(r)], expected, 1e-4, 1e-4)) << "step " << step << ", row " << r;
      }
    }
    // A parent outside the batch, or more rows than it holds, is refused.
    EXPECT_THROW(model->ReorderBatch(batch, {3}), std::exception);
    EXPECT_THROW(model->ReorderBatch(batch, {0, 0, 0, 0}), std::exception);
    EXPECT_THROW(model->DecodeBatch(batch, {1}), std::exception);
  }
}

TEST(WhisperPrecision, ComesFromTheEnvironmentAndAnUnknownOneIsAnError) {
  using velmora::whisper::WeightPrecision;
  using velmora::whisper::WhisperRecognizer;
  struct Case {
    const char *value;  // of VELMORA_WHISPER_PRECISION; null: unset
    bool valid;
    WeightPrecision precision;
  } cases[] = {
      {nullptr, true, WhisperRecognizer::kDefaultPrecision}, {"", true, WhisperRecognizer::kDefaultPrecision},
      {"fp32", true, WeightPrecision::kFloat32},             {"float32", true, WeightPrecision::kFloat32},
      {"fp16", true, WeightPrecision::kFloat16},             {"half", true, WeightPrecision::kFloat16},
      {"FP16", false, WeightPrecision::kFloat32},            {"int8", false, WeightPrecision::kFloat32},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    vtest::ScopedEnv env("VELMORA_WHISPER_PRECISION", c.value);
    WeightPrecision precision = WeightPrecision::kFloat32;
    std::string error;
    ASSERT_EQ(WhisperRecognizer::PrecisionFromEnvironment(&precision, &error), c.valid);
    if (c.valid) {
      EXPECT_EQ(precision, c.precision);
    } else {
      EXPECT_NE(error.find(c.value), std::string::npos) << error;
      // Loading refuses it too, before it looks for the model.
      EXPECT_EQ(WhisperRecognizer::Load("/nonexistent", &error), nullptr);
      EXPECT_NE(error.find("VELMORA_WHISPER_PRECISION"), std::string::npos) << error;
    }
  }
}

TEST(WhisperBeams, ComeFromTheEnvironmentAndAnyOtherValueIsAnError) {
  using velmora::whisper::WhisperRecognizer;
  struct Case {
    const char *value;  // of VELMORA_WHISPER_BEAMS; null: unset
    int beams;          // 0: refused
  } cases[] = {
      {nullptr, WhisperRecognizer::kDefaultBeams}, {"", WhisperRecognizer::kDefaultBeams},
      {"1", 1}, {"8", 8}, {"0", 0}, {"9", 0}, {"-2", 0}, {"5 beams", 0}, {"99999999999999999999", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    vtest::ScopedEnv env("VELMORA_WHISPER_BEAMS", c.value);
    int beams = -1;
    std::string error;
    ASSERT_EQ(WhisperRecognizer::BeamsFromEnvironment(&beams, &error), c.beams > 0);
    if (c.beams > 0) {
      EXPECT_EQ(beams, c.beams);
    } else {
      EXPECT_NE(error.find("VELMORA_WHISPER_BEAMS"), std::string::npos) << error;
      EXPECT_EQ(WhisperRecognizer::Load("/nonexistent", &error), nullptr);
      EXPECT_NE(error.find("VELMORA_WHISPER_BEAMS"), std::string::npos) << error;
    }
  }
}

TEST_F(TinyWhisperTest, TheEncoderContextFollowsTheAudioAndIsBounded) {
  // One encoder position for each two mel frames, up to the model's window.
  EXPECT_EQ(model_->Encode(Mel(2)).size(0), 1);
  EXPECT_EQ(model_->Encode(Mel(100)).size(0), 50);
  for (int64_t frames : {0, 3, 102})
    EXPECT_THROW(model_->Encode(torch::zeros({wtest::kTinyMelBins, frames})), velmora::neural::ModelError)
        << frames;
  EXPECT_THROW(model_->Encode(torch::zeros({wtest::kTinyMelBins + 1, 10})), velmora::neural::ModelError);

  auto state = model_->StartDecoder(model_->Encode(Mel(10)));
  EXPECT_THROW(model_->Decode(state, {wtest::kTinyVocab}, true), velmora::neural::ModelError);
  EXPECT_THROW(model_->Decode(state, {-1}, true), velmora::neural::ModelError);
  EXPECT_THROW(model_->Decode(state, std::vector<int64_t>(25, 1), true), velmora::neural::ModelError);
  EXPECT_NO_THROW(model_->Decode(state, std::vector<int64_t>(24, 1), true));
  EXPECT_THROW(model_->Decode(state, {1}, true), velmora::neural::ModelError);  // the cache is full
}

TEST_F(TinyWhisperTest, TheFilterKeepsTheSuppressionAndTimestampRules) {
  WhisperDecoder decoder(*model_, wtest::TinySettings());
  const int64_t ts = 47;
  auto filtered = [&](const std::vector<int64_t> &generated, bool timestamps, float end_logit = 0) {
    torch::Tensor logits = torch::zeros({wtest::kTinyVocab});
    logits[40] = end_logit;
    decoder.FilterLogits(logits, generated, timestamps);
    return logits;
  };

  // Without timestamps: suppressed ids, the prompt's tokens and every
  // timestamp are blocked; the begin-suppressed ones at the first step only.
  torch::Tensor first = filtered({}, false);
  for (int64_t id : {3, 4, 40, 41, 42, 44, 45, 46, 47, 63}) EXPECT_TRUE(IsBlocked(first, id)) << id;
  EXPECT_FALSE(IsBlocked(first, 0));
  torch::Tensor later = filtered({7}, false);
  EXPECT_FALSE(IsBlocked(later, 4));
  EXPECT_FALSE(IsBlocked(later, 40));
  EXPECT_TRUE(IsBlocked(later, 3));

  // With timestamps: the first token is an early timestamp.
  first = filtered({}, true);
  EXPECT_TRUE(IsBlocked(first, 7));
  EXPECT_FALSE(IsBlocked(first, ts));
  EXPECT_FALSE(IsBlocked(first, ts + 5));
  EXPECT_TRUE(IsBlocked(first, ts + 6));
  // Text after an opening timestamp; never a time earlier than the last.
  torch::Tensor after_open = filtered({ts + 2}, true);
  EXPECT_TRUE(IsBlocked(after_open, ts + 2));
  EXPECT_TRUE(IsBlocked(after_open, ts + 1));
  EXPECT_FALSE(IsBlocked(after_open, 7));
  // After text and a closing timestamp: another timestamp (not earlier) or the end.
  torch::Tensor after_close = filtered({ts, 7, 8, ts + 4}, true);
  EXPECT_TRUE(IsBlocked(after_close, 7));
  EXPECT_TRUE(IsBlocked(after_close, ts + 3));
  EXPECT_FALSE(IsBlocked(after_close, ts + 4));
  EXPECT_FALSE(IsBlocked(filtered({ts, 7, 8, ts + 4}, true, 10.0f), 40));
  // After a pair: text.
  torch::Tensor after_pair = filtered({ts, 7, ts + 4, ts + 4}, true);
  EXPECT_TRUE(IsBlocked(after_pair, ts + 6));
  EXPECT_FALSE(IsBlocked(after_pair, 7));

  // When time is likelier in total than any one text token, time it is.
  torch::Tensor logits = torch::zeros({wtest::kTinyVocab});
  logits.narrow(0, ts, wtest::kTinyVocab - ts).fill_(2.0f);
  decoder.FilterLogits(logits, {ts, 7}, true);
  EXPECT_TRUE(IsBlocked(logits, 8));
  EXPECT_FALSE(IsBlocked(logits, ts + 9));
}

TEST(WhisperLoopGuardTest, FindsLoopsAndLeavesSpeechAlone) {
  struct Case {
    const char *what;
    std::vector<int64_t> tokens;
    size_t drop;
  } cases[] = {
      {"one token twelve times", std::vector<int64_t>(12, 9), 11},
      {"one token eleven times", std::vector<int64_t>(11, 9), 0},
      {"a phrase three times", {1, 5, 6, 7, 8, 5, 6, 7, 8, 5, 6, 7, 8}, 8},
      {"a phrase twice", {1, 5, 6, 7, 8, 5, 6, 7, 8}, 0},
      {"a pair six times", {2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3}, 10},
      {"\"no, no, no\"", {4, 11, 4, 11, 4, 11}, 0},
      {"plain text", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0},
      {"empty", {}, 0},
  };
  for (const auto &c : cases) EXPECT_EQ(WhisperDecoder::LoopingTail(c.tokens), c.drop) << c.what;
}

TEST_F(TinyWhisperTest, DecodingStopsWithinItsBoundsAndJudgesSilence) {
  WhisperDecoder decoder(*model_, wtest::TinySettings());
  DecodeOptions options;
  for (int beams : {1, 3}) {
    options.beams = beams;
    for (int64_t frames : {1, 2, 37, 100, 250}) {
      SCOPED_TRACE(testing::Message() << frames << " frames, " << beams << " beams");
      auto transcript = decoder.Transcribe(Mel(frames), options);
      ASSERT_FALSE(transcript.windows.empty());
      for (const auto &w : transcript.windows) {
        EXPECT_LE(w.tokens.size(), 12u);  // half the decoder's 24 positions
        for (int64_t id : w.text_tokens) EXPECT_LT(id, 40);
      }
      EXPECT_EQ(transcript.language, "en");
      // The same audio, the same text.
      EXPECT_EQ(decoder.Transcribe(Mel(frames), options).text_tokens, transcript.text_tokens);
    }
  }
  options.beams = 1;
  // A random model is unsure of everything: forcing the no-speech decision
  // by thresholds gives no text.
  options.no_speech_threshold = -1;
  options.logprob_threshold = 1;
  auto silent = decoder.DecodeWindow(Mel(20), options);
  EXPECT_TRUE(silent.no_speech);
  EXPECT_TRUE(silent.text_tokens.empty());
  // The language is detected when the request names none the model knows.
  options.language = "";
  EXPECT_FALSE(decoder.DecodeWindow(Mel(20), options).language.empty());
}

// An English-only model's prompt with timestamps is its start token alone.
TEST_F(TinyWhisperTest, AnEnglishOnlyModelDecodesWithAndWithoutTimestamps) {
  GenerationSettings english_only = wtest::TinySettings();
  english_only.languages.clear();
  english_only.transcribe = -1;
  WhisperDecoder decoder(*model_, english_only);
  DecodeOptions options;
  for (int beams : {1, 3}) {
    for (bool timestamps : {false, true}) {
      SCOPED_TRACE(testing::Message() << beams << " beams, timestamps " << timestamps);
      options.beams = beams;
      options.timestamps = timestamps;
      auto window = decoder.DecodeWindow(Mel(60), options);
      EXPECT_EQ(window.language, "en");
      ASSERT_FALSE(window.tokens.empty());
      EXPECT_EQ(window.tokens.front() >= english_only.timestamp_begin, timestamps);
      EXPECT_LE(window.tokens.size(), 12u);  // half the decoder's 24 positions
    }
  }
}

TEST(WhisperLanguageTest, MapsRequestTagsToTheModelsLanguages) {
  GenerationSettings multilingual = wtest::TinySettings();
  GenerationSettings english_only = multilingual;
  english_only.languages.clear();
  EXPECT_EQ(velmora::whisper::LanguageOf(multilingual, "en-US"), "en");
  EXPECT_EQ(velmora::whisper::LanguageOf(multilingual, "ko-KR"), "ko");
  EXPECT_EQ(velmora::whisper::LanguageOf(multilingual, "KO_kr"), "ko");
  EXPECT_EQ(velmora::whisper::LanguageOf(multilingual, "fr-FR"), "");
  EXPECT_EQ(velmora::whisper::LanguageOf(english_only, "en-GB"), "en");
  EXPECT_EQ(velmora::whisper::LanguageOf(english_only, "ko-KR"), "");
}

TEST(WhisperModelFolderTest, RefusesABadFolderWithAReason) {
  fs::path folder = fs::path(testing::TempDir()) / ("bad-whisper-" + std::to_string(getpid()));
  fs::create_directories(folder);
  auto tensors = wtest::WriteTinyWhisper(folder.string());
  std::string good_config;
  {
    std::ifstream in(folder / "config.json");
    good_config.assign(std::istreambuf_iterator<char>(in), {});
  }
  struct Case {
    const char *what;
    std::function<void()> damage;
    const char *reason;
  } cases[] = {
      {"config without d_model",
       [&] {
         auto c = nlohmann::json::parse(good_config);
         c.erase("d_model");
         std::ofstream(folder / "config.json") << c.dump();
       },
       "d_model"},
      {"heads that do not divide d_model",
       [&] {
         auto c = nlohmann::json::parse(good_config);
         c["decoder_attention_heads"] = 3;
         std::ofstream(folder / "config.json") << c.dump();
       },
       "heads"},
      {"config not JSON", [&] { std::ofstream(folder / "config.json") << "{d_model"; }, "JSON"},
      {"a tensor missing",
       [&] {
         auto t = tensors;
         t.erase("model.decoder.layers.1.fc2.bias");
         wtest::WriteSafetensors((folder / "model.safetensors").string(), t);
       },
       "model.decoder.layers.1.fc2.bias"},
      {"a tensor of the wrong shape",
       [&] {
         auto t = tensors;
         t["model.encoder.conv1.weight"] = torch::zeros({16, 8, 5});
         wtest::WriteSafetensors((folder / "model.safetensors").string(), t);
       },
       "conv1.weight"},
      {"weights cut short",
       [&] { fs::resize_file(folder / "model.safetensors", fs::file_size(folder / "model.safetensors") / 2); },
       "outside the data"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(folder / "config.json") << good_config;
    wtest::WriteSafetensors((folder / "model.safetensors").string(), tensors);
    c.damage();
    std::string error;
    EXPECT_EQ(WhisperModel::Load(folder.string(), &error), nullptr);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  fs::remove_all(folder);
}

}  // namespace
