// What the en-US models are trained on: the kept-aside part stays out, and
// the unlabelled requests never bring back a text that is measured.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "trained_model.h"
#include "training_set.h"

namespace {

namespace fs = std::filesystem;
using velmora::nlu::CorpusPart;
using velmora::nlu::TrainingSet;
using velmora::nlu::TrainingSources;

// Writes small corpora into a temporary folder, loads them and compares the resulting examples and
// requests in full. Annotated corpora and dictation become labelled examples, dictation under
// kNotACommand, while requests stay plain strings. The kept-aside request has to be missing from
// the examples and still block its twin among the requests.
class TrainingSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char dir[] = "/tmp/velmora-training-set-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string &name, const std::string &text) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the path is returned.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    return dir_ + "/" + name;
  }
  std::string dir_;
};

std::string Text(const velmora::nlu::Example &ex) {
  std::string out;
  for (const std::string &w : ex.words) out += (out.empty() ? "" : " ") + w;
  return out;
}

TEST_F(TrainingSetTest, KeptAsideTextsStayOutAndUnlabelledRequestsRepeatNoCorpusText) {
  TrainingSources sources;
  sources.corpora = {Write("first.tsv",
                           "# intent\tannotated\ttext\n"
                           "alarm_set\twake me at [time : seven]\twake me at seven\n"
                           "weather_query\tis it cold\tis it cold\n"),
                     // Its first request (every fourth, from the first) is kept aside.
                     Write("further.tsv",
                           "alarm_set\tset an alarm for [time : noon]\tset an alarm for noon\n"
                           "weather_query\twill it snow\twill it snow\n"
                           "not_a_label\tsomething else\tsomething else\n")};
  sources.dictation = Write("dictation.txt", "# a comment\nsee you at the station\n");
  sources.requests = Write("requests.txt",
                           "Set an alarm for NOON!\n"  // the kept-aside request
                           "is it cold\n"              // a training request
                           "play jazz\n"
                           "play   Jazz\n"  // the same once normalised
                           "\n"
                           "turn on the lights\n");
  sources.further_corpora = CorpusPart::kTrainingPart;

  TrainingSet set;
  std::string error;
  ASSERT_TRUE(LoadTrainingSet(sources, &set, &error)) << error;
  std::vector<std::string> texts;
  // Text and label are joined so that one comparison covers the words, the intent and the order.
  for (const auto &ex : set.examples) texts.push_back(Text(ex) + "/" + ex.intent);
  // The further corpus loses its kept-aside request and its unknown label.
  EXPECT_EQ(texts, (std::vector<std::string>{"wake me at seven/alarm_set", "is it cold/weather_query",
                                             "will it snow/weather_query",
                                             std::string("see you at the station/") + velmora::nlu::kNotACommand}));
  // Four examples were loaded, but the dictation sentence does not count as a corpus example.
  EXPECT_EQ(set.corpus_examples, 3u);
  // Of five non-blank lines two remain: the noon alarm and "is it cold" repeat corpus texts, and
  // the second "play Jazz" equals the first once case and spaces are normalised.
  EXPECT_EQ(set.requests, (std::vector<std::string>{"play jazz", "turn on the lights"}));

  sources.requests = dir_ + "/missing.txt";
  EXPECT_FALSE(LoadTrainingSet(sources, &set, &error));
  EXPECT_NE(error.find("missing.txt"), std::string::npos) << error;
}

}  // namespace
