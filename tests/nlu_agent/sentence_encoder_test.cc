// The sentence encoder's tokenizer on a small hand-made vocabulary, and the
// encoder against vectors that the model's Python reference implementation
// computed (tests/nlu_agent/data/encoder_reference.json), when the model is
// in the hub cache.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sentence_encoder.h"
#include "torch_runtime.h"
#include "unigram_tokenizer.h"

namespace {

using velmora::nlu::SentenceEncoder;
using velmora::nlu::UnigramTokenizer;

// <s>=0 <pad>=1 </s>=2 <unk>=3, then pieces with their log probabilities.
std::string SmallTokenizer() {
  return R"({"model":{"type":"Unigram","unk_id":3,"vocab":[
    ["<s>",0.0],["<pad>",0.0],["</s>",0.0],["<unk>",0.0],
    ["\u2581",-2.0],["\u2581set",-3.0],["\u2581se",-4.0],["t",-4.0],["\u2581alarm",-3.0],["\u2581a",-2.5],
    ["larm",-6.0],["s",-2.0],["\u2581\ub0b4\uc77c",-3.0],["\ub0b4",-5.0]]}})";
}

std::vector<std::string> Pieces(const UnigramTokenizer &t, const std::vector<int64_t> &ids) {
  std::vector<std::string> out;
  for (int64_t id : ids) out.push_back(t.Piece(id));
  return out;
}

TEST(UnigramTokenizer, SplitsEachWordIntoItsMostProbablePieces) {
  std::string error;
  auto t = UnigramTokenizer::Parse(SmallTokenizer(), &error);
  ASSERT_NE(t, nullptr) << error;
  const std::string mark = "\xe2\x96\x81";
  struct Case {
    std::string text;
    std::vector<std::string> pieces;
  };
  const std::vector<Case> cases = {
      // "▁set" (-3) beats "▁se" + "t" (-8); "▁alarm" (-3) beats "▁a" + "larm" (-8.5).
      {"set alarms", {"<s>", mark + "set", mark + "alarm", "s", "</s>"}},
      // White space of any kind and amount only separates words.
      {"  set\t alarm ", {"<s>", mark + "set", mark + "alarm", "</s>"}},
      // A run of characters no piece covers is one unknown piece; the
      // multi-byte word of the vocabulary is found whole.
      {"set xyz", {"<s>", mark + "set", mark, "<unk>", "</s>"}},
      {"\xeb\x82\xb4\xec\x9d\xbc set", {"<s>", mark + "\xeb\x82\xb4\xec\x9d\xbc", mark + "set", "</s>"}},
      {"", {"<s>", "</s>"}},
  };
  for (const Case &c : cases) EXPECT_EQ(Pieces(*t, t->Encode(c.text, 64)), c.pieces) << c.text;
  // Words that do not fit whole are left out; <s> and </s> always stay.
  EXPECT_EQ(Pieces(*t, t->Encode("set alarms set", 5)),
            (std::vector<std::string>{"<s>", mark + "set", mark + "alarm", "s", "</s>"}));
  EXPECT_EQ(Pieces(*t, t->Encode("alarms", 3)), (std::vector<std::string>{"<s>", "</s>"}));
}

TEST(UnigramTokenizer, RefusesFilesThatAreNotUnigramModels) {
  const std::vector<std::string> bad = {
      "",
      "[]",
      R"({"model":{"type":"WordPiece","unk_id":0,"vocab":[["<s>",0.0]]}})",
      R"({"model":{"type":"Unigram","unk_id":9,"vocab":[["<s>",0.0],["</s>",0.0]]}})",
      R"({"model":{"type":"Unigram","unk_id":0,"vocab":[["<unk>",0.0],["</s>",0.0]]}})",
      R"({"model":{"type":"Unigram","unk_id":0,"vocab":[["<s>",0.0],["</s>","x"]]}})",
      R"({"model":{"type":"Unigram","unk_id":0,"vocab":[["<s>",0.0],["",-1.0],["</s>",0.0]]}})",
  };
  for (const std::string &text : bad) {
    std::string error;
    EXPECT_EQ(UnigramTokenizer::Parse(text, &error), nullptr) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

// Every test of this program that runs the encoder (through the installed
// en-US model too) runs it as the agent does: on one thread.
class NeuralRuntime : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("VELMORA_NEURAL_THREADS", "1", /*overwrite=*/0);
    velmora::neural::SetUpInference("test-nlu-agent");
  }
};
::testing::Environment *const kNeuralRuntime = ::testing::AddGlobalTestEnvironment(new NeuralRuntime);

TEST(SentenceEncoder, MatchesTheReferenceImplementation) {
  std::string error;
  std::unique_ptr<SentenceEncoder> encoder = SentenceEncoder::Load(velmora::nlu::kSentenceEncoderRepo, &error);
  if (!encoder) GTEST_SKIP() << "the sentence encoder is not in the hub cache (scripts/fetch-models.sh): " << error;
  std::ifstream in(VELMORA_NLU_TEST_DATA_DIR "/encoder_reference.json");
  ASSERT_TRUE(in) << "no reference file";
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json reference = nlohmann::json::parse(text.str());
  ASSERT_EQ(reference["model"], velmora::nlu::kSentenceEncoderRepo);
  std::vector<std::string> texts;
  for (const auto &s : reference["sentences"]) texts.push_back(s["text"].get<std::string>());
  ASSERT_GE(texts.size(), 10u);
  // Batched (padded to the longest) and one by one give the same vectors.
  const std::vector<std::vector<float>> batched = encoder->Encode(texts, 4);
  double worst = 0.0;
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto &s = reference["sentences"][i];
    EXPECT_EQ(encoder->tokenizer().Encode(texts[i], SentenceEncoder::kMaxTokens), s["ids"].get<std::vector<int64_t>>())
        << texts[i];
    const std::vector<float> expected = s["vector"].get<std::vector<float>>();
    const std::vector<float> single = encoder->Encode(texts[i]);
    ASSERT_EQ(single.size(), expected.size());
    ASSERT_EQ(batched[i].size(), expected.size());
    const std::vector<float> first = s["first_token"].get<std::vector<float>>();
    const std::vector<std::vector<float>> tokens = encoder->TokenVectors(texts[i]);
    ASSERT_GE(tokens.size(), 2u);
    for (size_t d = 0; d < first.size(); ++d) worst = std::max(worst, std::fabs(double(tokens[1][d]) - first[d]));
    for (size_t d = 0; d < expected.size(); ++d) {
      worst = std::max(worst, std::fabs(double(single[d]) - expected[d]));
      worst = std::max(worst, std::fabs(double(batched[i][d]) - expected[d]));
    }
  }
  // float32 sums in another order, and six decimals in the file.
  EXPECT_LT(worst, 1e-4);
  printf("largest difference from the reference: %.2g\n", worst);
}

}  // namespace
