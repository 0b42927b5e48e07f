// "nlu_set_data_root_path": a folder with locale files is used on top of the
// installed data; anything else falls back to the installed data; nothing but
// <locale>.json directly inside the named folder is ever opened.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service_fixture.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace {

namespace fs = std::filesystem;
namespace nlu = velmora::nlu;

// en-US data with one intent the installed data does not have.
std::string CustomLocale(const std::string &locale, const std::string &phrase) {
  return R"({"locale":")" + locale + R"(","intents":[{"name":"custom_hello","patterns":[")" + phrase + R"("]}]})";
}

class DataRootTest : public nlutest::ServiceTest {
 protected:
  DataRootTest() {
    char pattern[] = "/tmp/nlu-root-XXXXXX";
    top_ = mkdtemp(pattern);
    Connect("a");
  }
  ~DataRootTest() override { fs::remove_all(top_); }

  std::string Dir(const std::string &rel) {
    fs::path p = fs::path(top_) / rel;
    fs::create_directories(p);
    return p.string();
  }
  void Write(const std::string &path, const std::string &text) { std::ofstream(path) << text; }
  int SetRoot(const std::string &path) {
    return Send(
        "a",
        {{proto::kKeyMethod, proto::nlu::kSetDataRootPath}, {proto::kKeyAppId, "x"}, {proto::nlu::kKeyPath, path}});
  }
  int SetCulture(const std::string &culture) {
    return Send(
        "a",
        {{proto::kKeyMethod, proto::nlu::kSetCulture}, {proto::kKeyAppId, "x"}, {proto::nlu::kKeyCulture, culture}});
  }
  std::string IntentName(const std::string &utt) {
    std::string result = Intent("a", utt);
    if (result.empty() || result[0] != '{') return "";
    return nlohmann::json::parse(result)["intent"];
  }

  std::string top_;
};

TEST_F(DataRootTest, FolderWithoutDataMeansTheInstalledData) {
  const std::string empty = Dir("empty");
  Write(empty + "/notes.json", CustomLocale("en-US", "zorp blicket"));
  Write(empty + "/EN-us.json", CustomLocale("en-US", "zorp blicket"));
  for (const std::string &path : {top_ + "/does/not/exist", empty, std::string("/etc/hostname"),
                                  std::string("/opt/usr/globalapps/org.velmora.ai.nlu-agent/shared/OnDeviceNLUData")}) {
    EXPECT_EQ(SetRoot(path), 0) << path;
    EXPECT_EQ(IntentName("open the camera"), "open_app") << path;
    EXPECT_EQ(IntentName("zorp blicket"), "") << path;
  }
}

TEST_F(DataRootTest, FolderWithDataIsUsedOverTheInstalledData) {
  const std::string root = Dir("custom");
  Write(root + "/en-US.json", CustomLocale("en-US", "zorp blicket"));
  Write(root + "/fr-FR.json", CustomLocale("fr-FR", "bonjour robot"));
  ASSERT_EQ(SetRoot(root), 0);
  EXPECT_EQ(IntentName("zorp blicket"), "custom_hello");
  EXPECT_EQ(IntentName("open the camera"), "") << "en-US comes from the folder now";
  // Locales the folder does not have still come from the installed data, and
  // new ones are offered.
  ASSERT_EQ(SetCulture("ko-KR"), 0);
  EXPECT_EQ(IntentName("카메라 열어줘"), "open_app");
  ASSERT_EQ(SetCulture("fr-FR"), 0);
  EXPECT_EQ(IntentName("Bonjour, robot !"), "custom_hello");
  ASSERT_EQ(Send("a", {{proto::kKeyMethod, proto::nlu::kForeachSupportedLanguages}}), 0);
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_EQ(events_[0].Get(proto::nlu::kKeyLanguage1), "en-US");
  EXPECT_EQ(events_[0].Get(proto::nlu::kKeyLanguage2), "fr-FR");
  EXPECT_EQ(events_[0].Get("lang3"), "ko-KR");
  // Another client is not affected.
  Connect("b");
  std::string b = Intent("b", "zorp blicket");
  EXPECT_EQ(b, "zorp blicket");
}

TEST_F(DataRootTest, OnlyTheFirstLocaleFilesOfAFolderAreRead) {
  const std::string root = Dir("many");
  std::vector<std::string> locales;
  for (size_t i = 0; i <= nlu::kMaxLocalesPerFolder; ++i)
    locales.push_back(std::string{static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26)} + "-AA");
  // Written in reverse, so that listing order is not sorted order.
  for (auto it = locales.rbegin(); it != locales.rend(); ++it)
    Write(root + "/" + *it + ".json", CustomLocale(*it, "zorp blicket"));
  ASSERT_EQ(SetRoot(root), 0);
  EXPECT_EQ(SetCulture(locales[nlu::kMaxLocalesPerFolder - 1]), 0);
  EXPECT_EQ(SetCulture(locales[nlu::kMaxLocalesPerFolder]), nlu::kErrNotSupported);
}

TEST_F(DataRootTest, BrokenFolderIsRefusedAndTheCurrentDataKept) {
  const std::string good = Dir("good");
  Write(good + "/en-US.json", CustomLocale("en-US", "zorp blicket"));
  ASSERT_EQ(SetRoot(good), 0);

  const std::string broken = Dir("broken");
  Write(broken + "/en-US.json", "{ not json");
  const std::string wrong_locale = Dir("wrong");
  Write(wrong_locale + "/en-US.json", CustomLocale("ko-KR", "zorp blicket"));
  const std::string big = Dir("big");
  Write(big + "/en-US.json", std::string(nlu::kMaxDataFileBytes + 1, ' '));
  // A FIFO under a data file name must not block the agent.
  const std::string fifo = Dir("fifo");
  ASSERT_EQ(mkfifo((fifo + "/en-US.json").c_str(), 0600), 0);
  const std::string subdir = Dir("subdir");
  fs::create_directories(subdir + "/en-US.json");
  // Model files are only read from the installed data, never from a folder
  // a client names.
  const std::string trained = Dir("trained");
  Write(trained + "/en-US.json", R"({"locale":"en-US","model":"trained"})");
  Write(trained + "/en-US.intents", "not a model");
  Write(trained + "/en-US.slots", "not a model");

  for (const std::string &path : {broken, wrong_locale, big, fifo, subdir, trained}) {
    vtest::LogCapture log;
    EXPECT_EQ(SetRoot(path), nlu::kErrBadData) << path;
    EXPECT_TRUE(log.Contains(nlu::kLogTag, "refused")) << path;
    EXPECT_EQ(IntentName("zorp blicket"), "custom_hello") << path;
  }
}

TEST_F(DataRootTest, NamesFromTheClientNeverReachOtherFiles) {
  // Valid data next to the named folder and in the working folder: a client
  // must not get at it by a locale name or a relative path.
  const std::string outside = Dir("outside");
  Write(outside + "/en-US.json", CustomLocale("en-US", "zorp blicket"));
  Write(outside + "/xx-XX.json", CustomLocale("xx-XX", "zorp blicket"));
  const std::string root = Dir("outside/root");
  const std::string cwd = fs::current_path();
  ASSERT_EQ(chdir(outside.c_str()), 0);

  EXPECT_EQ(SetRoot(root), 0);
  EXPECT_EQ(SetRoot("."), 0);
  EXPECT_EQ(SetRoot("root/.."), 0);
  for (const char *culture : {"../en-US", "../outside/xx-XX", "xx-XX", "en-US/../xx-XX", "/tmp"})
    EXPECT_EQ(SetCulture(culture), nlu::kErrNotSupported) << culture;
  EXPECT_EQ(IntentName("zorp blicket"), "");
  EXPECT_EQ(IntentName("open the camera"), "open_app");
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

}  // namespace
