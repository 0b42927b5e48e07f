// The installed en-US model: words as a recogniser writes them (case,
// punctuation, digits and times) give the answer their lower-case form
// gives.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "intent_engine.h"
#include "sentence_vectors.h"

namespace {

using velmora::nlu::DataSet;
using velmora::nlu::FolderStatus;
using velmora::nlu::Match;

// Every test of this program that runs the encoder (through the installed
// en-US model too) runs it as the agent does: on one thread.
class NeuralRuntime : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("VELMORA_NEURAL_THREADS", "1", /*overwrite=*/0);
    velmora::nlu::SetUpSentenceVectors("test-nlu-agent");
  }
};
::testing::Environment *const kNeuralRuntime = ::testing::AddGlobalTestEnvironment(new NeuralRuntime);

const DataSet &Installed() {
  static const DataSet data = [] {
    DataSet d;
    std::string error;
    EXPECT_EQ(DataSet::LoadFolder(VELMORA_NLU_DATA_BUILD_DIR, &d, &error), FolderStatus::kLoaded) << error;
    return d;
  }();
  return data;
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

}  // namespace
