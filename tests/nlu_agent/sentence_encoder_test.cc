// The sentence encoder against vectors that the model's Python reference
// implementation computed (tests/nlu_agent/data/encoder_reference.json),
// when the model is in the hub cache. Built with the encoder only.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sentence_encoder.h"

namespace {

using velmora::nlu::SentenceEncoder;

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
