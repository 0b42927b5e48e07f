// The tokenizer: its BPE and UTF-8 handling on small made-up vocabularies,
// and openai/whisper-tiny's files against the reference implementation's ids
// (data/tokenizer-expected.json, made by scripts/whisper-reference.py).
#include "tokenizer.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "generation_config.h"
#include "model_variant.h"
#include "whisper_test_files.h"

namespace {

using velmora::whisper::GenerationConfig;
using velmora::whisper::ModelVariant;
using velmora::whisper::Tokenizer;

// A byte-level vocabulary: "Ã" (U+00C3) and "©" (U+00A9) stand for the bytes
// 0xC3 and 0xA9, the two halves of "é"; "Ġ" for a space.
const char *kVocab =
    R"({"a": 0, "b": 1, "c": 2, "ab": 3, "bc": 4, "abc": 5, "aa": 6, "Ġ": 7, "Ġa": 8, "Ã": 9, "©": 10,
        "Ã©": 11, "<": 12, "|": 13, ">": 14, "x": 15, "<|endoftext|>": 16})";
const char *kAdded = R"({"<|x|>": 17, "<|0.00|>": 18, "<|0.02|>": 19})";

std::unique_ptr<Tokenizer> Small(const std::string &merges, std::string *error) {
  return Tokenizer::FromContents(kVocab, "#version: 0.2\n" + merges, kAdded, "", error);
}

std::vector<int> Encode(const Tokenizer &t, const std::string &text) {
  std::vector<int> ids;
  std::string error;
  EXPECT_TRUE(t.Encode(text, &ids, &error)) << text << ": " << error;
  return ids;
}

TEST(WhisperTokenizer, MergesByPriorityNotByPosition) {
  struct {
    const char *merges;
    const char *text;
    std::vector<int> ids;
  } cases[] = {
      // "b c" outranks "a b": a + bc, then "a bc".
      {"b c\na b\na bc\n", "abc", {5}},
      // "a b" first: ab + c, and no "ab c".
      {"a b\nb c\na bc\n", "abc", {3, 2}},
      // The same pair twice in a row merges from the left.
      {"a a\n", "aaa", {6, 0}},
      {"a a\n", "aaaa", {6, 6}},
      // A space joins the word after it; é is merged from its two bytes.
      {"Ġ a\nÃ ©\n", "a a é", {0, 8, 7, 11}},
      // Without the merge, é is its two byte tokens.
      {"Ġ a\n", "é", {9, 10}},
  };
  for (const auto &c : cases) {
    std::string error;
    auto t = Small(c.merges, &error);
    ASSERT_TRUE(t) << error;
    EXPECT_EQ(Encode(*t, c.text), c.ids) << c.merges << " / " << c.text;
    EXPECT_EQ(t->Decode(c.ids), c.text);
  }
}

TEST(WhisperTokenizer, DecodesOnlyCompleteUtf8AndSkipsSpecialTokens) {
  std::string error;
  auto t = Small("Ã ©\n", &error);
  ASSERT_TRUE(t) << error;
  struct {
    std::vector<int> ids;
    const char *text;
  } cases[] = {
      {{9}, ""},                  // the first half of é alone
      {{9, 10}, "é"},             // both halves, in two tokens
      {{0, 9}, "a"},              // a cut-off character at the end
      {{9, 0, 10}, "a"},          // a lead byte then a letter: neither half is text
      {{10, 10, 11}, "é"},        // stray continuation bytes
      {{16, 0, 17, 18, 19, 1}, "ab"},  // <|endoftext|>, an added token, timestamps
      {{-1, 0, 20, 1 << 30, 1}, "ab"},  // ids the vocabulary does not have
  };
  for (const auto &c : cases) EXPECT_EQ(t->Decode(c.ids), c.text) << ::testing::PrintToString(c.ids);
  EXPECT_FALSE(t->IsText(16));
  EXPECT_FALSE(t->IsText(17));
  EXPECT_TRUE(t->IsText(9));
  EXPECT_EQ(t->TokenBytes(9), "\xC3");
}

TEST(WhisperTokenizer, EncodesSpecialTokenTextAsText) {
  std::string error;
  auto t = Small("x x\n", &error);
  ASSERT_TRUE(t) << error;
  // "<|x|>" written in the text is its characters, never the token 17.
  EXPECT_EQ(Encode(*t, "<|x|>"), (std::vector<int>{12, 13, 15, 13, 14}));
  std::vector<int> ids{99};
  EXPECT_FALSE(t->Encode("a\xC3", &ids, &error));  // not UTF-8
  EXPECT_TRUE(ids.empty());
  EXPECT_FALSE(t->Encode("ad", &ids, &error));  // no token for "d"
  EXPECT_NE(error.find("\"d\""), std::string::npos) << error;
}

TEST(WhisperTokenizer, LooksUpTokensAndTimestamps) {
  std::string error;
  auto t = Small("x x\n", &error);
  ASSERT_TRUE(t) << error;
  EXPECT_EQ(t->IdOf("<|x|>"), 17);
  EXPECT_EQ(t->IdOf("<|nope|>"), -1);
  EXPECT_EQ(t->TokenText(11), "Ã©");
  EXPECT_EQ(t->TokenText(-3), "");
  EXPECT_EQ(t->timestamp_begin(), 18);
  EXPECT_EQ(t->timestamp_end(), 19);
  EXPECT_TRUE(t->IsTimestamp(19));
  EXPECT_FALSE(t->IsTimestamp(17));
  EXPECT_DOUBLE_EQ(t->TimestampSeconds(19), 0.02);
  EXPECT_EQ(t->NoSpeechId(), -1);
  EXPECT_TRUE(t->languages().empty());
}

TEST(WhisperTokenizer, RejectsFilesNotInTheirFormat) {
  const std::string merges = "a b\n";
  struct {
    const char *what;
    std::string vocab, merges, added, special_map;
    const char *error;  // part of the message
  } cases[] = {
      {"truncated vocabulary", R"({"a": 0, "b)", merges, "", "", "vocab.json"},
      {"vocabulary a list", "[0, 1]", merges, "", "", "vocab.json"},
      {"empty vocabulary", "{}", merges, "", "", "vocab.json"},
      {"negative id", R"({"a": -1})", merges, "", "", "\"a\""},
      {"id a string", R"({"a": "0"})", merges, "", "", "\"a\""},
      {"huge id", R"({"a": 1099511627776})", merges, "", "", "\"a\""},
      {"one id twice", R"({"a": 0, "b": 0})", merges, "", "", "id 0"},
      {"not byte-level", R"({"a": 0, "€": 1})", merges, "", "", "byte-level"},
      {"merge of one symbol", R"({"a": 0})", "a\n", "", "", "line 1"},
      {"merge of three", R"({"a": 0})", "#version: 0.2\na b\nb c d\n", "", "", "line 3"},
      {"no merges", R"({"a": 0})", "#version: 0.2\n", "", "", "merges.txt"},
      {"added tokens truncated", R"({"a": 0})", merges, R"({"<|x|>": 1)", "", "added_tokens.json"},
      {"added token of two ids", R"({"a": 0})", merges, R"({"a": 1})", "", "two ids"},
      {"special map a list", R"({"a": 0})", merges, "", "[]", "special_tokens_map.json"},
  };
  for (const auto &c : cases) {
    std::string error;
    EXPECT_FALSE(Tokenizer::FromContents(c.vocab, c.merges, c.added, c.special_map, &error)) << c.what;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
  }
  std::string error;
  EXPECT_FALSE(Tokenizer::Load("/nonexistent/model", &error));
  EXPECT_NE(error.find("/nonexistent/model/vocab.json"), std::string::npos) << error;
}

TEST(WhisperGenerationConfig, ReadsTheDecodingFieldsAndRejectsWrongTypes) {
  GenerationConfig config;
  std::string error;
  ASSERT_TRUE(GenerationConfig::Parse(
      R"({"suppress_tokens": [1, 2], "begin_suppress_tokens": [220], "lang_to_id": {"<|ko|>": 50264},
          "task_to_id": {"transcribe": 50359}, "max_length": 448, "other": "ignored",
          "is_multilingual": false, "decoder_start_token_id": 50257, "no_timestamps_token_id": 50362})",
      &config, &error))
      << error;
  EXPECT_EQ(config.suppress_tokens, (std::vector<int>{1, 2}));
  EXPECT_EQ(config.begin_suppress_tokens, (std::vector<int>{220}));
  EXPECT_EQ(config.lang_to_id.at("<|ko|>"), 50264);
  EXPECT_EQ(config.task_to_id.at("transcribe"), 50359);
  EXPECT_EQ(config.max_length, 448);
  EXPECT_EQ(config.max_initial_timestamp_index, -1);  // absent
  EXPECT_EQ(config.is_multilingual, 0);
  EXPECT_EQ(config.decoder_start_token_id, 50257);
  EXPECT_EQ(config.no_timestamps_token_id, 50362);
  for (const char *bad : {"", "[1]", R"({"suppress_tokens": 3})", R"({"suppress_tokens": [1, "2"]})",
                          R"({"begin_suppress_tokens": [-1]})", R"({"lang_to_id": {"<|en|>": 1.5}})",
                          R"({"lang_to_id": []})", R"({"max_length": "448"})", R"({"suppress_tokens": [1)",
                          R"({"is_multilingual": 1})", R"({"decoder_start_token_id": -5})"}) {
    error.clear();
    EXPECT_FALSE(GenerationConfig::Parse(bad, &config, &error)) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
  bool present = true;
  EXPECT_TRUE(GenerationConfig::Load("/nonexistent/model", &config, &present, &error));
  EXPECT_FALSE(present);
}

// An English-only model's tokenizer lists language tokens as a multilingual
// one's does: its generation configuration decides what the decoder's
// start takes, and its ids win over the tokenizer's names.
TEST(WhisperModelVariant, TheStartComesFromTheGenerationConfigNotFromTheTokenizersList) {
  const char *added = R"({"<|startoftranscript|>": 17, "<|en|>": 18, "<|ko|>": 19, "<|translate|>": 20,
                          "<|transcribe|>": 21, "<|notimestamps|>": 22, "<|0.00|>": 23})";
  std::string error;
  auto tokenizer = Tokenizer::FromContents(kVocab, "#version: 0.2\na b\n", added, "", &error);
  ASSERT_TRUE(tokenizer) << error;
  struct Case {
    const char *what;
    const char *config;
    int sot, no_timestamps, transcribe;
    std::map<std::string, int> languages;
  } cases[] = {
      {"no configuration: the tokenizer's languages", "{}", 17, 22, 21, {{"en", 18}, {"ko", 19}}},
      {"multilingual: the configuration's languages and task",
       R"({"is_multilingual": true, "lang_to_id": {"<|ko|>": 19}, "task_to_id": {"transcribe": 21}})", 17, 22, 21,
       {{"ko", 19}}},
      {"English-only: the start and no-timestamps ids it gives, no language, no task",
       R"({"is_multilingual": false, "decoder_start_token_id": 5, "no_timestamps_token_id": 6})", 5, 6, -1, {}},
      {"English-only without ids: the tokenizer's names", R"({"is_multilingual": false})", 17, 22, -1, {}},
  };
  for (const auto &c : cases) {
    GenerationConfig config;
    ASSERT_TRUE(GenerationConfig::Parse(c.config, &config, &error)) << c.what << ": " << error;
    const ModelVariant v = ModelVariant::Of(config, *tokenizer);
    EXPECT_EQ(v.sot, c.sot) << c.what;
    EXPECT_EQ(v.no_timestamps, c.no_timestamps) << c.what;
    EXPECT_EQ(v.transcribe, c.transcribe) << c.what;
    EXPECT_EQ(v.languages, c.languages) << c.what;
    EXPECT_EQ(v.multilingual(), !c.languages.empty()) << c.what;
  }
}

// ---- openai/whisper-tiny's files from the hub cache.

class WhisperTinyTokenizer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = wtest::WhisperTiny();
    if (dir_.empty()) GTEST_SKIP() << wtest::kNoModel;
    std::string error;
    tokenizer_ = Tokenizer::Load(dir_, &error);
    ASSERT_TRUE(tokenizer_) << error;
    expected_ = wtest::ReadJson(wtest::DataPath("tokenizer-expected.json"));
  }
  std::string dir_;
  std::unique_ptr<Tokenizer> tokenizer_;
  nlohmann::json expected_;
};

TEST_F(WhisperTinyTokenizer, EncodesAndDecodesAsTheReference) {
  ASSERT_GE(expected_["cases"].size(), 10u);
  for (const auto &c : expected_["cases"]) {
    const std::string text = c["text"];
    const std::vector<int> ids = c["ids"];
    EXPECT_EQ(Encode(*tokenizer_, text), ids) << text;
    EXPECT_EQ(tokenizer_->Decode(ids), text) << text;
  }
}

TEST_F(WhisperTinyTokenizer, GivesKoreanTextOnlyAsFarAsItsCharactersAreComplete) {
  const std::string text = " 내일 아침 일곱 시에 알람 맞춰 줘.";
  std::vector<int> ids = Encode(*tokenizer_, text);
  ASSERT_FALSE(ids.empty());
  // As a decoder produces them, one id at a time: each prefix's text is
  // valid UTF-8 and a prefix of the whole; some token ends inside a
  // character (its bytes beyond the text so far).
  std::vector<int> prefix;
  std::string bytes, before;
  bool split_character = false;
  for (int id : ids) {
    prefix.push_back(id);
    bytes += tokenizer_->TokenBytes(id);
    const std::string decoded = tokenizer_->Decode(prefix);
    ASSERT_EQ(text.compare(0, decoded.size(), decoded), 0) << decoded;
    ASSERT_GE(decoded.size(), before.size());
    if (decoded.size() < bytes.size()) split_character = true;
    before = decoded;
  }
  EXPECT_TRUE(split_character) << "no token of this text ends inside a character";
  EXPECT_EQ(before, text);
}

TEST_F(WhisperTinyTokenizer, KnowsTheSpecialTokensLanguagesAndTimestamps) {
  for (auto it = expected_["special"].begin(); it != expected_["special"].end(); ++it)
    EXPECT_EQ(tokenizer_->IdOf(it.key()), it.value().get<int>()) << it.key();
  const auto &special = expected_["special"];
  EXPECT_EQ(tokenizer_->NoSpeechId(), special["<|nocaptions|>"].get<int>());
  EXPECT_EQ(tokenizer_->timestamp_begin(), special["<|0.00|>"].get<int>());
  EXPECT_EQ(tokenizer_->timestamp_end(), special["<|30.00|>"].get<int>());
  EXPECT_NEAR(tokenizer_->TimestampSeconds(tokenizer_->timestamp_end()), 30.0, 1e-9);

  // The languages are those of generation_config.json, in id order.
  GenerationConfig config;
  bool present = false;
  std::string error;
  ASSERT_TRUE(GenerationConfig::Load(dir_, &config, &present, &error)) << error;
  ASSERT_TRUE(present);
  ASSERT_EQ(tokenizer_->languages().size(), config.lang_to_id.size());
  int previous = -1;
  for (const auto &language : tokenizer_->languages()) {
    EXPECT_EQ(config.lang_to_id.at("<|" + language.code + "|>"), language.id);
    EXPECT_GT(language.id, previous);
    previous = language.id;
  }
  EXPECT_EQ(tokenizer_->LanguageId("ko"), special["<|ko|>"].get<int>());
  EXPECT_EQ(tokenizer_->LanguageId("xx"), -1);
  EXPECT_EQ(config.task_to_id.at("transcribe"), special["<|transcribe|>"].get<int>());
  EXPECT_FALSE(config.suppress_tokens.empty());

  // A decoder's whole output: the prompt, timestamps and the end are not text.
  std::vector<int> ids{special["<|startoftranscript|>"], special["<|ko|>"], special["<|transcribe|>"],
                       special["<|0.00|>"]};
  for (int id : Encode(*tokenizer_, "거실 불 좀 켜 줘")) ids.push_back(id);
  ids.push_back(tokenizer_->timestamp_begin() + 75);
  ids.push_back(special["<|endoftext|>"]);
  EXPECT_EQ(tokenizer_->Decode(ids), "거실 불 좀 켜 줘");
}

}  // namespace
