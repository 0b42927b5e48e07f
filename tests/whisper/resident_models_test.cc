// One set of models resident at a time: a request for another set releases
// the last one's idle models before loading its own, never one an engine
// still holds, and loads a model common to both sets only once.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "resident_models.h"

namespace velmora {
namespace whisper {
namespace {

// A made-up model: it counts the models alive when it is loaded.
struct FakeModel {
  FakeModel(std::string folder, int *alive) : folder(std::move(folder)), alive(alive) { ++*alive; }
  ~FakeModel() { --*alive; }
  std::string folder;
  int *alive;
};

class ResidentModelsTest : public ::testing::Test {
 protected:
  using Models = std::vector<std::shared_ptr<const FakeModel>>;

  ResidentModels<FakeModel> resident_{[this](const std::string &folder, std::string *error) {
    loads_.push_back(folder);
    alive_at_load_.push_back(alive_);
    if (folder == "broken") {
      *error = "broken model";
      return std::shared_ptr<const FakeModel>();
    }
    return std::shared_ptr<const FakeModel>(std::make_shared<FakeModel>(folder, &alive_));
  }};

  Models Acquire(const std::vector<std::string> &folders) {
    Models models;
    std::string error;
    EXPECT_TRUE(resident_.Acquire(folders, &models, &error)) << error;
    return models;
  }

  int alive_ = 0;
  std::vector<std::string> loads_;
  std::vector<int> alive_at_load_;  // models alive when each load began
};

TEST_F(ResidentModelsTest, AnotherSetReleasesTheIdleOneBeforeLoading) {
  Acquire({"base.en", "tiny.en"});
  EXPECT_EQ(resident_.Loaded(), (std::vector<std::string>{"base.en", "tiny.en"}));
  // The same set again is no load.
  Models english = Acquire({"base.en", "tiny.en"});
  ASSERT_EQ(english.size(), 2u);
  EXPECT_EQ(english[0]->folder, "base.en");
  EXPECT_EQ(english[1]->folder, "tiny.en");
  english.clear();
  Acquire({"base", "tiny"});
  EXPECT_EQ(resident_.Loaded(), (std::vector<std::string>{"base", "tiny"}));
  Acquire({"base.en", "tiny.en"});
  EXPECT_EQ(resident_.Loaded(), (std::vector<std::string>{"base.en", "tiny.en"}));
  EXPECT_EQ(loads_, (std::vector<std::string>{"base.en", "tiny.en", "base", "tiny", "base.en", "tiny.en"}));
  // Never two pairs in memory: each pair's first load found none alive.
  EXPECT_EQ(alive_at_load_, (std::vector<int>{0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(alive_, 2);
}

TEST_F(ResidentModelsTest, AModelInUseStaysUntilItsHolderLetsGo) {
  Models english = Acquire({"base.en", "tiny.en"});
  Models korean = Acquire({"base", "tiny"});
  EXPECT_EQ(alive_, 4);
  EXPECT_EQ(english[0]->folder, "base.en");  // still there for the running recognition
  english.clear();
  EXPECT_EQ(resident_.Loaded(), (std::vector<std::string>{"base", "tiny"}));
  EXPECT_EQ(alive_, 2);
  // A model held across a switch and back is taken as it is, not loaded
  // again; the idle one beside it is.
  const std::shared_ptr<const FakeModel> held = korean[0];
  korean.clear();
  Acquire({"base.en"});
  EXPECT_EQ(resident_.Loaded(), (std::vector<std::string>{"base", "base.en"}));
  EXPECT_EQ(Acquire({"base", "tiny"})[0], held);
  EXPECT_EQ(loads_, (std::vector<std::string>{"base.en", "tiny.en", "base", "tiny", "base.en", "tiny"}));
}

TEST_F(ResidentModelsTest, AModelOfBothSetsIsLoadedOnce) {
  Acquire({"base.en", "tiny"});
  Acquire({"base", "tiny"});
  EXPECT_EQ(loads_, (std::vector<std::string>{"base.en", "tiny", "base"}));
  EXPECT_EQ(resident_.Loaded(), (std::vector<std::string>{"base", "tiny"}));
}

TEST_F(ResidentModelsTest, AFailedLoadKeepsWhatLoaded) {
  Models models;
  std::string error;
  EXPECT_FALSE(resident_.Acquire({"base", "broken"}, &models, &error));
  EXPECT_EQ(error, "broken model");
  EXPECT_TRUE(models.empty());
  // The model alone, as an engine falls back to it, is no second load.
  models = Acquire({"base"});
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(loads_, (std::vector<std::string>{"base", "broken"}));
}

}  // namespace
}  // namespace whisper
}  // namespace velmora
