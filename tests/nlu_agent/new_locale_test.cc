// Run by new_locale.sh: this build's agent on the data folder that a build
// of a source tree with new locale files installed (VELMORA_TEST_NLU_DATA_DIR).
// It takes the new locales beside the others and answers in them.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <velmora_ai_nlu.h>

#include "test_env.h"

namespace {

struct App {
  velmora_ai_nlu_h nlu = nullptr;
  std::vector<int> statuses;
};

void OnStatus(velmora_ai_nlu_h, int, int status, void *data) { static_cast<App *>(data)->statuses.push_back(status); }

class NewLocale : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *dir = getenv("VELMORA_TEST_NLU_DATA_DIR");
    ASSERT_NE(dir, nullptr) << "VELMORA_TEST_NLU_DATA_DIR names no installed data folder (run new_locale.sh)";
    setenv("VELMORA_NLU_DATA_DIR", dir, 1);
    setenv("VELMORA_AGENT_IDLE_TIMEOUT_MS", "200", 1);
    vtest::InstallPackage(VELMORA_NLU_AGENT_ID, VELMORA_NLU_AGENT_PATH);
    velmora_ai_nlu_info_h info = nullptr;
    ASSERT_EQ(velmora_ai_nlu_info_create(&info), VELMORA_AI_NLU_ERROR_NONE);
    ASSERT_EQ(velmora_ai_nlu_info_set_mode(info, 1), VELMORA_AI_NLU_ERROR_NONE);
    ASSERT_EQ(velmora_ai_nlu_initialize(&app_.nlu, info, OnStatus, &app_), VELMORA_AI_NLU_ERROR_NONE);
    velmora_ai_nlu_info_destroy(info);
    ASSERT_TRUE(vtest::RunLoopUntil([&] { return !app_.statuses.empty(); }, 10000));
    ASSERT_EQ(app_.statuses.front(), VELMORA_AI_NLU_CONNECTION_CONNECTED);
  }
  void TearDown() override {
    if (app_.nlu) {
      EXPECT_EQ(velmora_ai_nlu_deinitialize(app_.nlu), VELMORA_AI_NLU_ERROR_NONE);
    }
  }

  // The answer in a locale, parsed; null when it is no command.
  nlohmann::json Ask(const char *locale, const char *utterance) {
    EXPECT_EQ(velmora_ai_nlu_set_locale(app_.nlu, locale), VELMORA_AI_NLU_ERROR_NONE) << locale;
    char *intent = nullptr;
    EXPECT_EQ(velmora_ai_nlu_get_intent(app_.nlu, utterance, &intent), VELMORA_AI_NLU_ERROR_NONE) << utterance;
    std::string answer = intent ? intent : "";
    free(intent);
    return answer.empty() || answer[0] != '{' ? nlohmann::json() : nlohmann::json::parse(answer);
  }

  App app_;
};

TEST_F(NewLocale, APatternLocaleFileAnswers) {
  // The agent takes only a locale it has loaded.
  EXPECT_EQ(velmora_ai_nlu_set_locale(app_.nlu, "fr-FR"), VELMORA_AI_NLU_ERROR_OPERATION_FAILED);
  nlohmann::json j = Ask("de-DE", "öffne bitte die kamera");
  EXPECT_EQ(j["intent"], "open_app");
  EXPECT_EQ(j["slots"]["app_name"], "camera");
  EXPECT_EQ(j["locale"], "de-DE");
}

TEST_F(NewLocale, ATrainedLocaleAnswersBesideTheOthers) {
  nlohmann::json j = Ask("en-GB", "could you switch the lights on in the kitchen");
  EXPECT_EQ(j["intent"], "lights_on");
  EXPECT_EQ(j["slots"]["room"], "kitchen");
  EXPECT_EQ(j["locale"], "en-GB");
  // Its intents are its own: en-US knows no lights_on, en-GB no camera.
  EXPECT_EQ(Ask("en-US", "open the camera")["intent"], "open_app");
  EXPECT_NE(Ask("en-GB", "open the camera")["intent"], "open_app");
}

}  // namespace
