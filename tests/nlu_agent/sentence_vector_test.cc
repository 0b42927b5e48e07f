// The installed en-US model over its sentence encoder: words as a recogniser
// writes them (case, punctuation, digits and times) give the answer their
// lower-case form gives, and Korean requests are understood under ko-KR by
// the classifier trained on English requests
// (data/nlu/ko-KR-requests.tsv).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "intent_engine.h"

namespace {

using velmora::nlu::DataSet;
using velmora::nlu::FolderStatus;
using velmora::nlu::Match;

const DataSet &Installed() {
  static const DataSet data = [] {
    DataSet d;
    std::string error;
    EXPECT_EQ(DataSet::LoadFolder(VELMORA_NLU_DATA_BUILD_DIR, &d, &error), FolderStatus::kLoaded) << error;
    return d;
  }();
  return data;
}

// Whether the installed classifier was trained over a sentence encoder (the
// build falls back to words alone without the model in the hub cache).
bool HasSentenceEncoder() {
  std::ifstream in(std::string(VELMORA_NLU_DATA_BUILD_DIR) + "/en-US.intents", std::ios::binary);
  std::string line;
  while (std::getline(in, line) && !line.empty() && line[0] != '\0')
    if (line.compare(0, 8, "encoder ") == 0) return true;
  return false;
}

std::string Describe(const std::optional<Match> &m) {
  if (!m) return "no command";
  std::string out = m->intent;
  for (const auto &[type, value] : m->slots) out += " " + type + "=" + value;
  return out;
}

TEST(SentenceVectors, WordsAsARecogniserWritesThemGiveTheSameAnswer) {
  const DataSet &data = Installed();
  // Written form, then the same words lower-case without punctuation.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Set an alarm for 7:30.", "set an alarm for 7:30"},
      {"Wake me up at 6:45 A.M. tomorrow!", "wake me up at 6:45 am tomorrow"},
      {"What's the weather like in Paris?", "whats the weather like in paris"},
      {"Set a timer for 10 minutes, please.", "set a timer for 10 minutes please"},
      {"Turn the volume down to 20%.", "turn the volume down to 20"},
      {"Call Mom.", "call mom"},
      {"Text Mike: I'm running late!", "text mike im running late"},
      {"Open   the CAMERA", "open the camera"},
      {"Remind me on Monday, Jan. 3rd at 9:15 p.m.", "remind me on monday jan 3rd at 9:15 pm"},
  };
  for (const auto &[written, plain] : cases)
    EXPECT_EQ(Describe(data.Understand("en-US", written)), Describe(data.Understand("en-US", plain))) << written;
  // Digits and times stay in the slot as written.
  std::optional<Match> alarm = data.Understand("en-US", "Set an alarm for 7:30.");
  ASSERT_TRUE(alarm);
  EXPECT_EQ(alarm->intent, "alarm_set");
  bool has_time = false;
  for (const auto &[type, value] : alarm->slots) has_time = has_time || value.find("7:30") != std::string::npos;
  EXPECT_TRUE(has_time) << Describe(alarm);
}

TEST(SentenceVectors, KoreanRequestsAreUnderstoodByTheEnglishClassifier) {
  if (!HasSentenceEncoder()) GTEST_SKIP() << "the en-US classifier was built without its sentence encoder";
  std::ifstream in(VELMORA_NLU_KOREAN_REQUESTS);
  ASSERT_TRUE(in) << VELMORA_NLU_KOREAN_REQUESTS;
  const DataSet &data = Installed();
  int requests = 0, right = 0, dictated = 0, taken = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string intent = line.substr(0, tab), text = line.substr(tab + 1);
    std::optional<Match> m = data.Understand("ko-KR", text);
    const bool command = intent != "-";
    (command ? requests : dictated) += 1;
    if (command && m && m->intent == intent) ++right;
    if (!command && m) ++taken;
    if (command ? !(m && m->intent == intent) : m.has_value())
      printf("miss: \"%s\": got %s, want %s\n", text.c_str(), Describe(m).c_str(), command ? intent.c_str() : "no command");
  }
  ASSERT_GE(requests, 30);
  printf("Korean requests: %d/%d intents; dictated sentences taken for commands: %d/%d\n", right, requests, taken,
         dictated);
  // A little below what the shipped model reaches (see docs/agents.md).
  EXPECT_GE(right, requests * 6 / 10);
  EXPECT_LE(taken, dictated / 4);
}

}  // namespace
