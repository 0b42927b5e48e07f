// What the en-US models are trained on: the kept-aside part stays out, the
// written examples come in whole, and the unlabelled requests never bring
// back a text that is measured.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "phrasing_expander.h"
#include "trained_model.h"
#include "training_set.h"

namespace {

namespace fs = std::filesystem;
using velmora::nlu::AnnotatedSentence;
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
  // Taken whole, the first one too: no part of them is kept aside.
  sources.examples = {Write("written.tsv",
                            "alarm_set\t일곱 시에 깨워 줘\t일곱 시에 깨워 줘\n"
                            "weather_query\t밖에 추워\t밖에 추워\n")};
  sources.dictation = {Write("dictation.txt", "# a comment\nsee you at the station\n"),
                       Write("more-dictation.txt", "어제 늦게 잤다\n")};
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
  for (const auto &ex : set.examples) texts.push_back(Text(ex) + "/" + ex.intent);
  // The further corpus loses its kept-aside request and its unknown label.
  EXPECT_EQ(texts, (std::vector<std::string>{"wake me at seven/alarm_set", "is it cold/weather_query",
                                             "will it snow/weather_query", "일곱 시에 깨워 줘/alarm_set",
                                             "밖에 추워/weather_query",
                                             std::string("see you at the station/") + velmora::nlu::kNotACommand,
                                             std::string("어제 늦게 잤다/") + velmora::nlu::kNotACommand}));
  EXPECT_EQ(set.corpus_examples, 3u);
  EXPECT_EQ(set.requests, (std::vector<std::string>{"play jazz", "turn on the lights"}));

  // A written example of an intent the training does not have is a slip,
  // refused with the file named rather than dropped.
  sources.examples.push_back(Write("slip.tsv", "alarm_sett\t알람 맞춰\t알람 맞춰\n"));
  EXPECT_FALSE(LoadTrainingSet(sources, &set, &error));
  EXPECT_NE(error.find("slip.tsv"), std::string::npos) << error;
  EXPECT_NE(error.find("alarm_sett"), std::string::npos) << error;
  sources.examples.pop_back();

  sources.requests = dir_ + "/missing.txt";
  EXPECT_FALSE(LoadTrainingSet(sources, &set, &error));
  EXPECT_NE(error.find("missing.txt"), std::string::npos) << error;
}

TEST(FoldsByText, EveryCopyOfATextFallsInOneFoldAndTheTextsAreDealtEvenly) {
  // 30 distinct texts, text k repeated k % 4 + 1 times, the copies spread
  // through the list as recordings of a corpus are.
  std::vector<velmora::nlu::Example> examples;
  for (int copy = 0; copy < 4; ++copy)
    for (int k = 0; k < 30; ++k)
      if (copy <= k % 4) examples.push_back({"intent", {"text", std::to_string(k)}, {"O", "O"}});
  const int folds = 5;
  const std::vector<int> fold = velmora::nlu::FoldsByText(examples, folds);
  ASSERT_EQ(fold.size(), examples.size());
  std::map<std::string, int> fold_of_text;
  std::vector<int> texts_in(folds, 0);
  for (size_t i = 0; i < examples.size(); ++i) {
    ASSERT_GE(fold[i], 0);
    ASSERT_LT(fold[i], folds);
    auto [it, first] = fold_of_text.emplace(examples[i].words[1], fold[i]);
    if (first) ++texts_in[static_cast<size_t>(fold[i])];
    EXPECT_EQ(it->second, fold[i]) << "text " << examples[i].words[1];
  }
  EXPECT_EQ(texts_in, std::vector<int>(folds, 6));
  // Fixed: the same examples, the same folds.
  EXPECT_EQ(velmora::nlu::FoldsByText(examples, folds), fold);
}

// The sentences of one intent from a phrasings file.
std::vector<std::string> SentencesOf(const std::string &json, const std::string &intent) {
  std::vector<AnnotatedSentence> all;
  std::string error;
  EXPECT_TRUE(velmora::nlu::ExpandPhrasings(json, 20, 11, &all, &error)) << error;
  std::vector<std::string> out;
  for (const AnnotatedSentence &s : all)
    if (s.intent == intent) out.push_back(s.annotated);
  return out;
}

TEST(PhrasingExpander, APatternsSentencesDoNotDependOnTheOtherPatterns) {
  const std::string head = R"({"prefixes": ["please"], "samples": {"person": ["anna", "tom", "my sister"]},
                               "intents": [)";
  const std::string call = R"({"name": "call_contact", "patterns": ["call|ring|phone {person:text} [now]"]})";
  const std::string more = R"({"name": "end_call", "patterns": ["hang up [the] [call|phone]", "end [the] call"]},
                              {"name": "call_contact", "patterns": ["give {person:text} a call"]},)";
  const std::vector<std::string> alone = SentencesOf(head + call + "]}", "call_contact");
  ASSERT_EQ(alone.size(), 20u);
  EXPECT_NE(alone[0].find("[person : "), std::string::npos) << alone[0];
  // Patterns added before it, of its own intent and of another, leave its
  // sentences as they were: the training data moves only where it changed.
  std::vector<std::string> with_more = SentencesOf(head + more + call + "]}", "call_contact");
  ASSERT_EQ(with_more.size(), 40u);
  EXPECT_EQ(std::vector<std::string>(with_more.begin() + 20, with_more.end()), alone);
  EXPECT_EQ(SentencesOf(head + more + call + "]}", "end_call").size(), 40u);
}

}  // namespace
