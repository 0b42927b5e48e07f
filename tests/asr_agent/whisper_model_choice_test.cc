// Which Whisper model serves which language: the English-only model beside
// the multilingual one serves English when it is installed and truly
// English-only, the multilingual one every other language; the languages
// offered are those of the installed models. Made-up model folders: only
// their files' presence and generation_config.json matter here. And
// openai/whisper-base.en (skipped when it is not in the hub cache) keeps the
// first word of audio that begins with it. And the agent holds one
// language's models at a time (the tiny pair, skipped when not cached).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine_registry.h"
#include "hub_cache.h"
#include "speech_fixture.h"
#include "whisper_engine.h"
#include "whisper_recognizer.h"

namespace velmora {
namespace asr {
namespace {

namespace fs = std::filesystem;

class WhisperModelChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(testing::TempDir()) / ("whisper-choice-" + std::to_string(getpid()));
    fs::remove_all(root_);
    multilingual_ = Folder("base", R"({"is_multilingual": true, "lang_to_id": {"<|en|>": 50259, "<|ko|>": 50264}})");
    multilingual_partial_ = Folder("tiny", R"({"is_multilingual": true, "lang_to_id": {"<|en|>": 50259, "<|ko|>": 50264}})");
    english_ = Folder("base.en", R"({"is_multilingual": false, "decoder_start_token_id": 50257})");
    english_partial_ = Folder("tiny.en", R"({"is_multilingual": false})");
    missing_ = (root_ / "absent").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Folder(const std::string &name, const std::string &generation_config) {
    const fs::path folder = root_ / name;
    fs::create_directories(folder);
    for (const std::string &file : whisper::WhisperRecognizer::RequiredFiles()) std::ofstream(folder / file) << "{}";
    std::ofstream(folder / "generation_config.json") << generation_config;
    return folder.string();
  }

  // The engine's own model (no folder), as the agent makes it.
  ModelSpec Builtin(const std::string &model, const std::string &english) const {
    ModelSpec spec;
    spec.language = "en-US";
    spec.engine = "whisper";
    spec.settings = {{"model", model},
                     {"partial_model", multilingual_partial_},
                     {"english_model", english},
                     {"english_partial_model", english_partial_}};
    return spec;
  }

  fs::path root_;
  std::string multilingual_, multilingual_partial_, english_, english_partial_, missing_;
};

TEST_F(WhisperModelChoice, EnglishGoesToTheEnglishOnlyPairWhenItIsInstalled) {
  struct Case {
    const char *what;
    std::string model, english, language;
    std::string want_model, want_partial;
  } cases[] = {
      {"English, both installed", multilingual_, english_, "en-US", english_, english_partial_},
      {"English of another region", multilingual_, english_, "en-GB", english_, english_partial_},
      {"Korean, both installed", multilingual_, english_, "ko-KR", multilingual_, multilingual_partial_},
      {"English, no English-only model", multilingual_, missing_, "en-US", multilingual_, multilingual_partial_},
      {"English, none named", multilingual_, "", "en-US", multilingual_, multilingual_partial_},
      {"English, a multilingual model named as English-only", multilingual_, multilingual_partial_, "en-US",
       multilingual_, multilingual_partial_},
  };
  for (const auto &c : cases) {
    WhisperModels got = WhisperModelsFor(Builtin(c.model, c.english), c.language);
    EXPECT_EQ(got.model, c.want_model) << c.what;
    EXPECT_EQ(got.partial_model, c.want_partial) << c.what;
  }
}

TEST_F(WhisperModelChoice, OffersTheLanguagesOfTheInstalledModels) {
  const EngineType &type = WhisperEngineType();
  auto offers = [&](const ModelSpec &spec, const std::string &language) {
    auto languages = type.languages(spec);
    return std::find(languages.begin(), languages.end(), language) != languages.end();
  };
  std::string why;
  // Both: every language of the multilingual model, English among them once.
  ModelSpec both = Builtin(multilingual_, english_);
  ASSERT_TRUE(type.check_model(both, &why)) << why;
  auto languages = type.languages(both);
  EXPECT_EQ(std::count(languages.begin(), languages.end(), "en-US"), 1);
  EXPECT_TRUE(offers(both, "ko-KR"));
  // The English-only model alone serves English and nothing else.
  ModelSpec english_only = Builtin(missing_, english_);
  ASSERT_TRUE(type.check_model(english_only, &why)) << why;
  EXPECT_EQ(type.languages(english_only), std::vector<std::string>{"en-US"});
  EXPECT_EQ(WhisperModelsFor(english_only, "en-US").model, english_);
  // Neither: the engine has no model, and says which is missing.
  ModelSpec neither = Builtin(missing_, missing_);
  EXPECT_FALSE(type.check_model(neither, &why));
  EXPECT_NE(why.find(missing_), std::string::npos) << why;
}

// Words of a text in lower case, without punctuation.
std::string Words(const std::string &text) {
  std::string words;
  for (char c : text)
    if (std::isalpha(static_cast<unsigned char>(c)) || c == ' ') words += static_cast<char>(std::tolower(c));
  return words;
}

// piper's "turn on the flashlight" stops dead at both ends: with no silence
// before its first word, whisper-base.en used to drop it ("on the
// flashlight").
TEST(WhisperEnglishOnlyEngine, KeepsTheFirstWordOfAudioThatBeginsWithIt) {
  std::string error;
  const std::string folder =
      neural::FindModel("openai/whisper-base.en", whisper::WhisperRecognizer::RequiredFiles(), &error);
  if (folder.empty()) GTEST_SKIP() << "openai/whisper-base.en is not in the hub cache";
  asrtest::Audio audio = asrtest::ReadWav(VELMORA_WHISPER_TEST_DATA "/turn-on-the-flashlight.wav");
  ASSERT_FALSE(audio.samples.empty());
  ModelSpec model;
  model.engine = "whisper";
  model.language = "en-US";
  model.settings["model"] = folder;
  UtteranceOptions options{"en-US", "", false};
  std::unique_ptr<Engine> engine = WhisperEngine::Create({model, options, "test"}, &error);
  ASSERT_TRUE(engine) << error;
  ASSERT_TRUE(engine->StartUtterance(options));
  ASSERT_TRUE(engine->Process(audio.samples.data(), audio.samples.size()));
  EXPECT_EQ(Words(engine->EndUtterance()), "turn on the flashlight");
}

// en-US, ko-KR, en-US in one life: each request's language has its own
// model loaded, the other's goes once no recognition uses it.
TEST(WhisperResidentModels, OneLanguagesModelsAtATime) {
  std::string error;
  const std::string tiny = neural::FindModel("openai/whisper-tiny", whisper::WhisperRecognizer::RequiredFiles(), &error);
  const std::string tiny_en =
      neural::FindModel("openai/whisper-tiny.en", whisper::WhisperRecognizer::RequiredFiles(), &error);
  if (tiny.empty() || tiny_en.empty()) GTEST_SKIP() << "openai/whisper-tiny or -tiny.en is not in the hub cache";
  asrtest::Audio audio = asrtest::ReadWav(VELMORA_WHISPER_TEST_DATA "/turn-on-the-lights.wav");
  ASSERT_FALSE(audio.samples.empty());
  ModelSpec spec;
  spec.engine = "whisper";
  spec.language = "en-US";
  spec.settings = {{"model", tiny}, {"english_model", tiny_en}};
  auto make = [&](const char *language) {
    UtteranceOptions options{language, "", false};
    std::unique_ptr<Engine> engine = WhisperEngine::Create({spec, options, language}, &error);
    EXPECT_TRUE(engine) << language << ": " << error;
    return engine;
  };
  auto start = [&](Engine &engine) {
    return engine.StartUtterance({engine.language(), "", false}) &&
           engine.Process(audio.samples.data(), audio.samples.size());
  };
  using Folders = std::vector<std::string>;

  std::unique_ptr<Engine> english = make("en-US");
  ASSERT_TRUE(english);
  EXPECT_EQ(WhisperLoadedModels(), Folders{tiny_en});
  ASSERT_TRUE(start(*english));
  EXPECT_EQ(Words(english->EndUtterance()), "turn on the lights");

  // The idle English engine (as the agent's pool keeps it) holds nothing.
  std::unique_ptr<Engine> korean = make("ko-KR");
  ASSERT_TRUE(korean);
  EXPECT_EQ(WhisperLoadedModels(), Folders{tiny});
  ASSERT_TRUE(start(*korean));
  EXPECT_FALSE(korean->EndUtterance().empty());

  // Back to English while a Korean recognition runs: its model stays until
  // it ends, and still recognises.
  ASSERT_TRUE(start(*korean));
  ASSERT_TRUE(start(*english));
  Folders both = {tiny, tiny_en};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(WhisperLoadedModels(), both);
  EXPECT_FALSE(korean->EndUtterance().empty());
  EXPECT_EQ(WhisperLoadedModels(), Folders{tiny_en});
  EXPECT_EQ(Words(english->EndUtterance()), "turn on the lights");
  EXPECT_EQ(WhisperLoadedModels(), Folders{tiny_en});
}

}  // namespace
}  // namespace asr
}  // namespace velmora
