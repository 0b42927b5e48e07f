// Fine-tuning the sentence encoder on a handful of requests: the same
// examples give the same file, the file's encoder answers its training
// requests, and files that do not fit the hub's model are refused. Built
// with the encoder only; skipped when the model is not in the hub cache.
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "intent_encoder.h"
#include "intent_encoder_training.h"
#include "safetensors.h"
#include "sentence_encoder.h"

namespace {

using velmora::nlu::IntentEncoder;
using velmora::nlu::IntentEncoderSettings;
using velmora::nlu::IntentText;

// Trains a small intent encoder on nine tagged requests and checks the file it gives, whole and
// altered. The examples and settings go through the fixture's Train, which returns the file as
// bytes; one test loads these as they are, the other splits them into tensors and metadata,
// changes one part at a time and puts them together again. The fixture skips a test before any
// training when the hub model cannot be had. Tags are cut at single spaces, so a request needs one
// tag per word, and a doubled space would add an empty tag.
std::vector<std::string> Tags(const std::string &tags) {
  std::vector<std::string> out;
  for (size_t at = 0; at < tags.size();) {
    size_t end = tags.find(' ', at);
    if (end == std::string::npos) end = tags.size();
    out.push_back(tags.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Three intents with three requests each, and six different tags in all. The tests count on these
// numbers (three probabilities, three head rows, six tag head rows), so a new intent or tag here
// changes what they must expect.
const std::vector<IntentText> &Requests() {
  static const std::vector<IntentText> requests = {
      {"wake me up at seven", "alarm_set", Tags("O O O O B-time")},
      {"set an alarm for six tomorrow", "alarm_set", Tags("O O O O B-time B-date")},
      {"alarm at half past eight please", "alarm_set", Tags("O O B-time I-time I-time O")},
      {"will it rain today", "weather_query", Tags("O O B-weather O")},
      {"what is the weather in paris", "weather_query", Tags("O O O O O B-place")},
      {"is it cold outside", "weather_query", Tags("O O B-weather O")},
      {"i will be home late tonight", "not_a_command", Tags("O O O O O O")},
      {"thanks for the lovely dinner", "not_a_command", Tags("O O O O O")},
      {"see you at the station", "not_a_command", Tags("O O O O O")},
  };
  return requests;
}

IntentEncoderSettings Small() {
  IntentEncoderSettings s;
  s.layers = 6;  // the top six are left out
  // Of the six layers kept, 0 to 5, this tunes layer 5. The refusal case that sets "layers" to 5
  // depends on it, because five layers would end at layer 4.
  s.tuned_layers = 1;
  s.epochs = 12;
  s.learning_rate = 5e-4;
  s.head_learning_rate = 2e-2;
  s.batch_size = 4;
  s.dropout = 0.0;
  // This weight and the tag weight travel in the file's metadata; the first test reads both back
  // after loading.
  s.weight = 0.5;
  s.tag_weight = 2.0;
  return s;
}

class IntentEncoderTraining : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    if (!velmora::nlu::SentenceEncoder::Shared(velmora::nlu::kSentenceEncoderRepo, &error))
      GTEST_SKIP() << "the sentence encoder is not in the hub cache (scripts/fetch-models.sh): " << error;
  }
  // Trains once and returns the file's bytes. Its checks are EXPECTs, so it returns even after a
  // failure, and the tests assert on the bytes or the parsed file before they go on. The callback
  // has to run once per epoch, which makes 12 calls with Small().
  std::string Train(const IntentEncoderSettings &settings) {
    std::string bytes, error;
    int epochs_seen = 0;
    EXPECT_TRUE(velmora::nlu::TrainIntentEncoder(velmora::nlu::kSentenceEncoderRepo, "main", Requests(), settings,
                                                 &bytes, &error, [&](int, const std::string &) { ++epochs_seen; }))
        << error;
    EXPECT_EQ(epochs_seen, settings.epochs);
    return bytes;
  }
};

TEST_F(IntentEncoderTraining, TheSameExamplesGiveTheSameFileWhichAnswersThem) {
  const std::string bytes = Train(Small());
  ASSERT_FALSE(bytes.empty());
  // A second complete training, compared byte for byte: a random choice without a fixed seed, or
  // metadata written in a varying order, would show here.
  EXPECT_EQ(Train(Small()), bytes);
  std::string error;
  std::unique_ptr<const IntentEncoder> encoder = velmora::nlu::LoadIntentEncoder(bytes, "test.encoder", &error);
  ASSERT_NE(encoder, nullptr) << error;
  // Classes come back sorted, not in the order of the examples: weather_query is the second intent
  // in Requests() but the last here. A position in this list is also the position of its
  // probability in a reading.
  EXPECT_EQ(encoder->classes(), (std::vector<std::string>{"alarm_set", "not_a_command", "weather_query"}));
  EXPECT_DOUBLE_EQ(encoder->weight(), 0.5);
  const std::vector<std::string> tags = {"B-date", "B-place", "B-time", "B-weather", "I-time", "O"};
  EXPECT_EQ(encoder->tags(), tags);
  EXPECT_DOUBLE_EQ(encoder->tag_weight(), 2.0);
  for (const IntentText &r : Requests()) {
    const IntentEncoder::Reading reading = encoder->Read(r.text);
    const std::vector<float> &p = reading.intents;
    ASSERT_EQ(p.size(), 3u);
    // The start value 0.0 makes the sum a double; with an integer 0 each partial sum would be cut
    // to a whole number.
    EXPECT_NEAR(std::accumulate(p.begin(), p.end(), 0.0), 1.0, 1e-5);
    const size_t best = static_cast<size_t>(std::max_element(p.begin(), p.end()) - p.begin());
    EXPECT_EQ(encoder->classes()[best], r.intent) << r.text;
    // Each word's tag: the words' first pieces line up with the words.
    ASSERT_EQ(reading.word_tags.size(), r.tags.size()) << r.text;
    std::vector<std::string> given;
    // Each word has one row of natural log probabilities, one for each tag in the order of tags().
    // A probability of 0.5 is stored as about -0.693, and exp brings it back, so a row's exps must
    // add up to 1.
    for (const std::vector<float> &logp : reading.word_tags) {
      ASSERT_EQ(logp.size(), tags.size());
      double sum = 0.0;
      for (float l : logp) sum += std::exp(static_cast<double>(l));
      EXPECT_NEAR(sum, 1.0, 1e-4);
      // The largest log belongs to the largest probability, so the best tag can be picked without
      // exp.
      given.push_back(tags[static_cast<size_t>(std::max_element(logp.begin(), logp.end()) - logp.begin())]);
    }
    EXPECT_EQ(given, r.tags) << r.text;
  }
}

TEST_F(IntentEncoderTraining, FilesThatDoNotFitTheModelAreRefused) {
  IntentEncoderSettings settings = Small();
  // One epoch is enough: the cases below look at whether a file loads, not at how well it answers.
  settings.epochs = 1;
  const std::string bytes = Train(settings);
  std::string error;
  std::shared_ptr<velmora::neural::SafetensorsFile> file =
      velmora::neural::SafetensorsFile::FromBytes(bytes, "test.encoder", &error);
  ASSERT_NE(file, nullptr) << error;
  std::map<std::string, torch::Tensor> tensors;
  for (const std::string &name : file->Names()) tensors[name] = file->Get(name);
  struct Case {
    const char *key, *value, *error_part;
  };
  // Each case overwrites one metadata value and names a piece of the error it must cause, so a
  // refusal for another reason fails too. The tensors stay as trained, which is why four classes
  // clash with a head of three rows and two tags with a tag head of six.
  const Case cases[] = {
      {"format", "velmora-intent-encoder 9", "not an intent encoder"},
      {"first_layer", "12", "past the encoder"},
      {"first_layer", "ten", "first_layer"},
      {"layers", "5", "past the encoder"},  // the tuned layer (5) would be left out
      {"layers", "13", "layers"},
      {"weight", "1.5", "weight"},
      {"classes", "alarm_set\n", "two classes"},
      {"classes", "a\nb\nc\nd\n", "head.weight"},  // the head has three rows
      {"encoder", "velmora-test/no-such-encoder", "no-such-encoder"},
      {"tag_weight", "-1", "tag_weight"},
      {"tag_weight", "", "tag_weight"},
      {"tags", "O\nB-time\n", "tag_head.weight"},  // the tag head has six rows
  };
  for (const Case &c : cases) {
    // A fresh copy for every case, so that one case's change does not carry over into the next.
    std::map<std::string, std::string> metadata = file->metadata();
    metadata[c.key] = c.value;
    EXPECT_EQ(velmora::nlu::LoadIntentEncoder(velmora::neural::SafetensorsBytes(tensors, metadata), "test.encoder",
                                              &error),
              nullptr)
        << c.key << "=" << c.value;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << c.key << "=" << c.value << ": " << error;
  }
  // Copying the map copies tensor handles, not their data, and erasing a name here leaves the full
  // set in tensors for the checks further down.
  std::map<std::string, torch::Tensor> missing = tensors;
  missing.erase("head.bias");
  EXPECT_EQ(velmora::nlu::LoadIntentEncoder(velmora::neural::SafetensorsBytes(missing, file->metadata()),
                                            "test.encoder", &error),
            nullptr);
  EXPECT_NE(error.find("head.bias"), std::string::npos) << error;
  // Without its tag head (and its tags) a file still answers the intents.
  std::map<std::string, torch::Tensor> untagged = tensors;
  untagged.erase("tag_head.weight");
  untagged.erase("tag_head.bias");
  // The tag head is two tensors and two metadata keys; all four go together to make a file for
  // intents alone.
  std::map<std::string, std::string> untagged_metadata = file->metadata();
  untagged_metadata.erase("tags");
  untagged_metadata.erase("tag_weight");
  std::unique_ptr<const IntentEncoder> intents_only = velmora::nlu::LoadIntentEncoder(
      velmora::neural::SafetensorsBytes(untagged, untagged_metadata), "test.encoder", &error);
  ASSERT_NE(intents_only, nullptr) << error;
  EXPECT_TRUE(intents_only->tags().empty());
  const IntentEncoder::Reading reading = intents_only->Read("will it rain today");
  EXPECT_EQ(reading.intents.size(), 3u);
  EXPECT_TRUE(reading.word_tags.empty());
  // The tag head's rows without their tags are refused, not ignored.
  EXPECT_EQ(velmora::nlu::LoadIntentEncoder(velmora::neural::SafetensorsBytes(tensors, untagged_metadata),
                                            "test.encoder", &error),
            nullptr);
}

}  // namespace
