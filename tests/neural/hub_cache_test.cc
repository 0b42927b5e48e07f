// Finding a model in the hub's local cache, as the hub's client lays it out,
// and in a plain folder.
#include "hub_cache.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using velmora::neural::FindModel;
using velmora::neural::HubCacheDir;
using velmora::neural::IsRepoId;

// Runs the model lookup against throwaway caches. SetUp gives each test its own root folder and
// unsets the four variables that place the cache, so the user's real cache cannot affect a result;
// a test then sets the one it is about. AddRepo builds a cached repo, and FindModel must return
// its snapshot folder, or an empty string with a reason in error.
class HubCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(testing::TempDir()) / ("hub-" + std::to_string(getpid()));
    fs::create_directories(root_);
    for (const char *name : {"HF_HUB_CACHE", "HF_HOME", "XDG_CACHE_HOME", "HOME"}) {
      const char *value = getenv(name);
      // The value is copied because unsetenv may invalidate the pointer from getenv. An empty
      // optional keeps "unset" apart from "set to nothing", and TearDown restores each
      // accordingly.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const auto &s : saved_) {
      if (s.second)
        setenv(s.first.c_str(), s.second->c_str(), 1);
      else
        unsetenv(s.first.c_str());
    }
    fs::remove_all(root_);
  }

  // A cached repo laid out as the hub's client does: the snapshot's files are
  // links into blobs/.
  fs::path AddRepo(const fs::path &cache, const std::string &folder, const std::string &sha) {
    fs::path repo = cache / folder;
    fs::create_directories(repo / "refs");
    fs::create_directories(repo / "blobs");
    fs::create_directories(repo / "snapshots" / sha);
    std::ofstream(repo / "refs" / "main") << sha;
    std::ofstream(repo / "blobs" / "abc") << "{}";
    // A relative link resolves from the folder that holds it, so two steps up from snapshots/<sha>
    // reach the repo folder.
    fs::create_symlink("../../blobs/abc", repo / "snapshots" / sha / "config.json");
    return repo / "snapshots" / sha;
  }

  fs::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The variables are set from the weakest to the strongest and stay set, so each expectation also
// shows that the new one beats all those before it.
TEST_F(HubCacheTest, TheEnvironmentChoosesTheCacheInItsOrder) {
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(HubCacheDir(), "/home/u/.cache/huggingface/hub");
  setenv("XDG_CACHE_HOME", "/xdg", 1);
  EXPECT_EQ(HubCacheDir(), "/xdg/huggingface/hub");
  setenv("HF_HOME", "/hf", 1);
  EXPECT_EQ(HubCacheDir(), "/hf/hub");
  setenv("HF_HUB_CACHE", "/cache", 1);
  EXPECT_EQ(HubCacheDir(), "/cache");
}

TEST_F(HubCacheTest, FindsTheSnapshotThatMainNames) {
  setenv("HF_HOME", root_.c_str(), 1);
  fs::path snapshot = AddRepo(root_ / "hub", "models--org--tiny-model", "0123abcd");
  std::string error;
  EXPECT_EQ(FindModel("org/tiny-model", {"config.json"}, &error), snapshot.string()) << error;

  // A required file that the snapshot lacks, and a repo that is not cached.
  EXPECT_EQ(FindModel("org/tiny-model", {"config.json", "model.safetensors"}, &error), "");
  EXPECT_NE(error.find("model.safetensors"), std::string::npos) << error;
  EXPECT_EQ(FindModel("org/other", {"config.json"}, &error), "");
  EXPECT_NE(error.find("not in the hub cache"), std::string::npos) << error;

  // refs/main that names no snapshot, or tries to leave the repo.
  std::ofstream(root_ / "hub" / "models--org--tiny-model" / "refs" / "main") << "feedbeef";
  // Snapshot 0123abcd is still there, so the empty result shows that the lookup follows refs/main
  // and does not settle for another snapshot.
  EXPECT_EQ(FindModel("org/tiny-model", {"config.json"}, &error), "");
  std::ofstream(root_ / "hub" / "models--org--tiny-model" / "refs" / "main") << "../../../etc";
  EXPECT_EQ(FindModel("org/tiny-model", {"config.json"}, &error), "");
}

TEST_F(HubCacheTest, AcceptsAPlainFolder) {
  fs::path folder = root_ / "my-model";
  fs::create_directories(folder);
  std::ofstream(folder / "config.json") << "{}";
  std::string error;
  EXPECT_EQ(FindModel(folder.string(), {"config.json"}, &error), folder.string()) << error;
  EXPECT_EQ(FindModel(folder.string(), {"vocab.json"}, &error), "");
  EXPECT_NE(error.find("vocab.json"), std::string::npos) << error;
  // With no required files, only the absent folder can make this fail.
  EXPECT_EQ(FindModel((root_ / "none").string(), {}, &error), "");
}

TEST_F(HubCacheTest, RepoIdsCannotNameAPathOutsideTheCache) {
  struct Case {
    const char *text;
    bool valid;
  } cases[] = {
      {"openai/whisper-base", true}, {"gpt2", true},         {"a.b/c_d-e", true}, {"../x", false},
      {"a/../b", false},             {"a/b/c", false},       {"", false},         {"a/", false},
      {"/a", false},                 {"a/b c", false},       {"a/..", false},     {"a\\b", false},
  };
  for (const auto &c : cases) EXPECT_EQ(IsRepoId(c.text), c.valid) << c.text;
  setenv("HF_HUB_CACHE", root_.c_str(), 1);
  std::string error;
  // The last argument is the revision. org/x is not cached either, so the empty result alone would
  // prove little; the message shows that the revision's form was refused.
  EXPECT_EQ(FindModel("org/x", {}, &error, "../../etc"), "");
  EXPECT_NE(error.find("not a revision"), std::string::npos) << error;
}

}  // namespace
