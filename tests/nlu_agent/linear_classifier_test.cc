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

// Trains linear intent classifiers on a few examples, then checks their guesses, the round trip
// through Serialize and Load, and the refusal of damaged files. The first two tests share this
// nine-line model of three intents; the last trains its own on identical words, so that only the
// sentence vectors can separate the classes. Damage is done to the serialized bytes, which are
// lines of text followed by binary weights. A failed training is reported here and still returned
// as null, so callers assert on the model before using it.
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
  std::unique_ptr<LinearClassifier> read = LinearClassifier::Load(model->Serialize(), &error);
  ASSERT_NE(read, nullptr) << error;
  EXPECT_EQ(read->intents(), model->intents());
  // Writing the loaded model again must give the same bytes, so nothing is lost or reordered on
  // the way through the file.
  EXPECT_EQ(read->Serialize(), model->Serialize());
  for (const auto &[text, intent] : cases) {
    // Three guesses from a model of three intents are the whole distribution, which is why they
    // must add up to 1.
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
  // No words give no guesses at all, not a ranking from the biases.
  EXPECT_TRUE(model->Predict({}, 3).empty());
  // One known word is enough: "jazz" is in the examples, while "zorp" and "blicket" are not.
  EXPECT_TRUE(model->KnowsAnyWord({"zorp", "jazz"}));
  EXPECT_FALSE(model->KnowsAnyWord({"zorp", "blicket"}));
}

TEST(LinearClassifier, DamagedFilesAreRefused) {
  std::unique_ptr<LinearClassifier> model = Small();
  ASSERT_NE(model, nullptr);
  const std::string good = model->Serialize();
  // Changes the first place where the text occurs. The text must be in the file: find would
  // otherwise return npos and replace would throw std::out_of_range.
  auto replaced = [&good](const std::string &from, const std::string &to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The first feature's weight step: after the head and the three biases.
  const size_t features = std::stoul(good.substr(good.find("\nfeatures ") + 10));
  std::string zero_step = good;
  // Counts back from the end of the file: three float biases, one float step per feature, then
  // three bytes per feature. With 100 features the tail is 103 * 4 + 300 = 712 bytes, and skipping
  // the 12 bytes of biases puts the first step 700 bytes before the end.
  const size_t step_at = good.size() - (3 + features) * sizeof(float) - 3 * features + 3 * sizeof(float);
  zero_step.replace(step_at, sizeof(float), std::string(sizeof(float), '\0'));
  // Each entry breaks one thing in a good file. The huge count is made by putting digits in front
  // of the real ones, so 250 features would read as 99999999999250.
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
    // Declared inside the loop, so a message left by an earlier case cannot pass for this one's.
    std::string error;
    EXPECT_EQ(LinearClassifier::Load(bytes, &error), nullptr) << what;
    EXPECT_FALSE(error.empty()) << what;
  }
}

// A sentence vector as more features: texts with the same words are told
// apart by their vectors alone, and the encoder's name and the vector's
// weights survive the file.
TEST(LinearClassifier, WeighsASentenceVectorBesideTheWords) {
  // One vector per label, in the order of the labels below, each pointing along its own axis.
  const std::vector<std::vector<float>> vectors = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const std::vector<std::string> labels = {"alarm_set", "weather_query", "play_music"};
  std::vector<LabelledText> examples;
  // Twelve examples, four for each class. They hold pointers into vectors, which therefore has to
  // outlive the training and stay unchanged.
  for (int copy = 0; copy < 4; ++copy)
    for (size_t c = 0; c < labels.size(); ++c) examples.push_back({labels[c], SplitSpaces("do it now"), &vectors[c]});
  velmora::nlu::EmbeddingFeatures embedding;
  embedding.encoder = {"org/encoder", "0123abcd", 3};
  embedding.scale = 2.0;
  std::string error;
  std::unique_ptr<LinearClassifier> model =
      velmora::nlu::TrainLinearClassifier(examples, 20.0, &error, embedding);
  ASSERT_NE(model, nullptr) << error;
  std::unique_ptr<LinearClassifier> read = LinearClassifier::Load(model->Serialize(), &error);
  ASSERT_NE(read, nullptr) << error;
  EXPECT_EQ(read->Serialize(), model->Serialize());
  EXPECT_EQ(read->encoder().repo, "org/encoder");
  EXPECT_EQ(read->encoder().snapshot, "0123abcd");
  EXPECT_EQ(read->encoder().dimension, 3u);
  for (size_t c = 0; c < labels.size(); ++c) {
    // Asks the loaded model, not the trained one, so the vector's weights must have come through
    // the file.
    auto guesses = read->Predict(SplitSpaces("do it now"), 1, vectors[c]);
    ASSERT_EQ(guesses.size(), 1u);
    EXPECT_EQ(guesses[0].intent, labels[c]);
    EXPECT_GT(guesses[0].probability, 0.5);
  }
  // A vector of the wrong size counts as none: the words alone cannot tell.
  EXPECT_LT(read->Predict(SplitSpaces("do it now"), 1, {1, 0})[0].probability, 0.5);
  // Every example needs its vector.
  examples.push_back({"alarm_set", SplitSpaces("wake me"), nullptr});
  // The new example has a null vector, and that alone makes the whole training fail instead of
  // being left out.
  EXPECT_EQ(velmora::nlu::TrainLinearClassifier(examples, 20.0, &error, embedding), nullptr);

  const std::string good = model->Serialize();
  auto replaced = [&good](const std::string &from, const std::string &to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The encoder line loses a field or gains one; the embedding line gives 4 or 0 in place of 3, or
  // is missing altogether.
  for (const std::string &bad : {replaced("encoder org/encoder 0123abcd", "encoder org/encoder"),
                                  replaced("encoder org/encoder 0123abcd", "encoder a b c"),
                                  replaced("\nembedding 3\n", "\nembedding 4\n"),
                                  replaced("\nembedding 3\n", "\nembedding 0\n"),
                                  replaced("\nembedding 3\n", "\n")}) {
    // The message shows just the first 200 bytes, because the file ends in binary weights.
    EXPECT_EQ(LinearClassifier::Load(bad, &error), nullptr) << bad.substr(0, 200);
  }
}

}  // namespace
