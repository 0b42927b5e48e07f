// The linear intent classifier: what it learns from a few examples, and its
// model file read back exactly, or refused when it is damaged.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "linear_classifier.h"
#include "linear_training.h"
#include "text_normalizer.h"

namespace {

using velmora::nlu::LabelledText;
using velmora::nlu::LinearClassifier;
using velmora::nlu::SplitSpaces;

// Trains a small three-intent model from nine sentences, then checks its guesses and the bytes it
// serializes to. The helper can record a failure but not stop the test, because gtest's ASSERT
// macros need a void function, so both tests check the returned pointer before using it. One test
// compares the trained model with a copy loaded from its bytes; the other changes those bytes in
// one way per case and expects Load to return null with an error text.
std::unique_ptr<LinearClassifier> Small() {
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"alarm_set", "wake me up at seven"},         {"alarm_set", "set an alarm for six"},
      {"alarm_set", "alarm at nine tomorrow"},      {"weather_query", "will it rain today"},
      {"weather_query", "what is the weather like"}, {"weather_query", "is it sunny outside"},
      {"play_music", "play some jazz"},             {"play_music", "put on my favourite songs"},
      {"play_music", "play music by the beatles"},
  };
  std::vector<LabelledText> examples;
  for (const auto &[label, text] : lines) examples.push_back({label, SplitSpaces(text)});
  std::string error;
  std::unique_ptr<LinearClassifier> model = velmora::nlu::TrainLinearClassifier(examples, 20.0, &error);
  EXPECT_NE(model, nullptr) << error;
  return model;
}

TEST(LinearClassifier, LearnsFromWordsAndSpellingAndReadsBackItsOwnFile) {
  std::unique_ptr<LinearClassifier> model = Small();
  ASSERT_NE(model, nullptr);
  // "alarms" and "raining" were never seen: their character n-grams were.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"set alarms for seven", "alarm_set"}, {"is it raining", "weather_query"}, {"play jazz songs", "play_music"}};
  std::string error;
  // The copy is built from the serialized string alone, so a difference in intents, bytes or
  // guesses below means the format lost something.
  std::unique_ptr<LinearClassifier> read = LinearClassifier::Load(model->Serialize(), &error);
  ASSERT_NE(read, nullptr) << error;
  EXPECT_EQ(read->intents(), model->intents());
  EXPECT_EQ(read->Serialize(), model->Serialize());
  for (const auto &[text, intent] : cases) {
    // The model has three intents and three guesses are asked for, so the list is the whole
    // distribution and has to add up to 1.
    auto guesses = model->Predict(SplitSpaces(text), 3);
    ASSERT_EQ(guesses.size(), 3u) << text;
    EXPECT_EQ(guesses[0].intent, intent) << text;
    double sum = 0.0;
    for (const auto &g : guesses) sum += g.probability;
    EXPECT_NEAR(sum, 1.0, 1e-6) << text;
    EXPECT_GE(guesses[0].probability, guesses[1].probability) << text;
    auto again = read->Predict(SplitSpaces(text), 3);
    ASSERT_EQ(again.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(again[i].intent, guesses[i].intent) << text;
      EXPECT_DOUBLE_EQ(again[i].probability, guesses[i].probability) << text;
    }
  }
  // Without words there is no guess, not even the likeliest intent. For KnowsAnyWord one trained
  // word is enough: "jazz" was in an example, "zorp" was not.
  EXPECT_TRUE(model->Predict({}, 3).empty());
  EXPECT_TRUE(model->KnowsAnyWord({"zorp", "jazz"}));
  EXPECT_FALSE(model->KnowsAnyWord({"zorp", "blicket"}));
}

TEST(LinearClassifier, DamagedFilesAreRefused) {
  std::unique_ptr<LinearClassifier> model = Small();
  ASSERT_NE(model, nullptr);
  const std::string good = model->Serialize();
  auto replaced = [&good](const std::string &from, const std::string &to) {
    std::string s = good;
    // The text must occur in the file: find would otherwise give npos and replace would throw. The
    // first occurrence alone is changed.
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The first feature's weight step: after the head and the three biases.
  const size_t features = std::stoul(good.substr(good.find("\nfeatures ") + 10));
  std::string zero_step = good;
  // Counted from the end: three biases and one step per feature as floats, then three one-byte
  // weights per feature. With 100 features the tail is 412 + 300 = 712 bytes, and the first step
  // begins 12 bytes into it.
  const size_t step_at = good.size() - (3 + features) * sizeof(float) - 3 * features + 3 * sizeof(float);
  zero_step.replace(step_at, sizeof(float), std::string(sizeof(float), '\0'));
  // The huge count is put in front of the existing digits, so 120 would become 99999999999120.
  const std::vector<std::pair<const char *, std::string>> cases = {
      {"empty", ""},
      {"another format", "velmora-linear-classifier 2" + good.substr(good.find('\n'))},
      {"truncated weights", good.substr(0, good.size() - 1)},
      {"weights too long", good + std::string(2, '\0')},
      {"no classes", replaced("classes 3", "classes 0")},
      {"huge feature count", replaced("\nfeatures ", "\nfeatures 99999999999")},
      {"class count beyond the names", replaced("classes 3", "classes 4")},
      {"a weight step of zero", zero_step},
      {"repeated class", replaced("play_music\n", "alarm_set\n")},
      {"feature of no kind", replaced(" w jazz\n", " x jazz\n")},
  };
  for (const auto &[what, bytes] : cases) {
    std::string error;
    EXPECT_EQ(LinearClassifier::Load(bytes, &error), nullptr) << what;
    EXPECT_FALSE(error.empty()) << what;
  }
}

}  // namespace
