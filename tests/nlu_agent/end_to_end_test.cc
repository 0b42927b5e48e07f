// An application's view: the NLU API of the client library against the real
// agent, which the platform starts on the first connect from its package.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <velmora_ai_nlu.h>

#include "test_env.h"

namespace {

// Passed as the user data of the callbacks below, which cast the pointer back and append what they
// receive. An App must therefore stay in place as long as its handle can still call back.
struct App {
  velmora_ai_nlu_h nlu = nullptr;
  std::vector<int> statuses;
  std::vector<std::pair<int, int>> states;
  std::vector<std::string> languages;
  std::vector<std::string> results;
};

// Keeps the status and drops the error code, so a failed connection shows up in Connect as a first
// status other than CONNECTED.
void OnStatus(velmora_ai_nlu_h, int error, int status, void *data) {
  static_cast<App *>(data)->statuses.push_back(status);
}
// Stores each change as (previous, current), which is why the waits below read .second to learn
// the newest state.
void OnState(velmora_ai_nlu_h, int previous, int current, void *data) {
  static_cast<App *>(data)->states.emplace_back(previous, current);
}
// The text is copied into a std::string. Null is replaced first, because building a std::string
// from a null pointer is undefined.
bool OnLanguage(velmora_ai_nlu_h, const char *language, void *data) {
  static_cast<App *>(data)->languages.push_back(language ? language : "<null>");
  return true;
}
// The callback owns the result buffer: it copies the text, then frees it. A null result is
// recorded as "<null>", and free accepts null.
void OnResult(velmora_ai_nlu_h, char *result, void *data) {
  static_cast<App *>(data)->results.push_back(result ? result : "<null>");
  free(result);
}

class EndToEnd : public ::testing::Test {
 protected:
  // Runs once, before either test connects, so the variables are set and the package is installed
  // by the time a connect starts the agent.
  static void SetUpTestSuite() {
    setenv("VELMORA_NLU_DATA_DIR", VELMORA_NLU_DATA_BUILD_DIR, 1);
    setenv("VELMORA_AGENT_IDLE_TIMEOUT_MS", "200", 1);
    vtest::InstallPackage(VELMORA_NLU_AGENT_ID, VELMORA_NLU_AGENT_PATH);
  }

  // An ASSERT in here leaves only this function, not the test that called it. Callers therefore
  // check HasFatalFailure before they use the handle.
  void Connect(App *app) {
    velmora_ai_nlu_info_h info = nullptr;
    ASSERT_EQ(velmora_ai_nlu_info_create(&info), VELMORA_AI_NLU_ERROR_NONE);
    ASSERT_EQ(velmora_ai_nlu_info_set_mode(info, 1), VELMORA_AI_NLU_ERROR_NONE);
    ASSERT_EQ(velmora_ai_nlu_initialize(&app->nlu, info, OnStatus, app), VELMORA_AI_NLU_ERROR_NONE);
    velmora_ai_nlu_info_destroy(info);
    ASSERT_EQ(velmora_ai_nlu_set_state_changed_cb(app->nlu, OnState, app), VELMORA_AI_NLU_ERROR_NONE);
    // A successful initialize is not yet a connection. The outcome arrives through OnStatus while
    // the loop runs, and waiting for a first entry also makes front() valid.
    ASSERT_TRUE(vtest::RunLoopUntil([&] { return !app->statuses.empty(); }, 10000));
    ASSERT_EQ(app->statuses.front(), VELMORA_AI_NLU_CONNECTION_CONNECTED);
  }

  // Uses EXPECT because ASSERT needs a function returning void. The caller owns the returned
  // buffer, so it is copied and then freed.
  static std::string GetIntent(App *app, const char *utt) {
    char *intent = nullptr;
    EXPECT_EQ(velmora_ai_nlu_get_intent(app->nlu, utt, &intent), VELMORA_AI_NLU_ERROR_NONE) << utt;
    std::string out = intent ? intent : "<null>";
    free(intent);
    return out;
  }
};

TEST_F(EndToEnd, IntentsLocalesLanguagesAndAnActionThroughTheApi) {
  App app;
  Connect(&app);
  if (HasFatalFailure()) return;

  nlohmann::json j = nlohmann::json::parse(GetIntent(&app, "open the camera"));
  EXPECT_EQ(j["intent"], "open_app");
  EXPECT_EQ(j["slots"]["app_name"], "camera");
  // Text that is no command comes back unchanged instead of as JSON, so it is compared as plain
  // text and not parsed.
  EXPECT_EQ(GetIntent(&app, "see you tomorrow"), "see you tomorrow");

  // What voice typing sends: the Korean locale and a model path that does
  // not exist on this machine.
  EXPECT_EQ(velmora_ai_nlu_set_locale(app.nlu, "ko-KR"), VELMORA_AI_NLU_ERROR_NONE);
  EXPECT_EQ(
      velmora_ai_nlu_set_model_path(app.nlu, "/opt/usr/globalapps/" VELMORA_NLU_AGENT_ID "/shared/OnDeviceNLUData"),
      VELMORA_AI_NLU_ERROR_NONE);
  j = nlohmann::json::parse(GetIntent(&app, "오전 7시에 알람 맞춰줘"));
  EXPECT_EQ(j["intent"], "alarm_set");
  EXPECT_EQ(j["slots"]["time"], "오전 7시");
  EXPECT_EQ(j["locale"], "ko-KR");
  // The refused locale is reported by the setter itself, without running the loop.
  EXPECT_EQ(velmora_ai_nlu_set_locale(app.nlu, "fr-FR"), VELMORA_AI_NLU_ERROR_OPERATION_FAILED);

  ASSERT_EQ(velmora_ai_nlu_foreach_supported_languages(app.nlu, OnLanguage, &app), VELMORA_AI_NLU_ERROR_NONE);
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return app.languages.size() >= 2; }));
  EXPECT_EQ(app.languages, (std::vector<std::string>{"en-US", "ko-KR"}));

  // An action in dialog mode: the result comes as an event, the state goes
  // busy, then waits for the completion, then is ready again.
  ASSERT_EQ(velmora_ai_nlu_set_action_excution_cb(app.nlu, OnResult, &app), VELMORA_AI_NLU_ERROR_NONE);
  ASSERT_EQ(velmora_ai_nlu_set_dialog_mode(app.nlu, 1), VELMORA_AI_NLU_ERROR_NONE);
  // Drops earlier transitions, so that the two awaited below belong to this request.
  app.states.clear();
  ASSERT_EQ(velmora_ai_nlu_request_action_excution(app.nlu, "블루투스 켜줘"), VELMORA_AI_NLU_ERROR_NONE);
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return !app.results.empty() && app.states.size() >= 2; }));
  j = nlohmann::json::parse(app.results.front());
  EXPECT_EQ(j["intent"], "setting_on");
  EXPECT_EQ(j["slots"]["device_type"], "bluetooth");
  int state = 0;
  ASSERT_EQ(velmora_ai_nlu_get_state(app.nlu, &state), VELMORA_AI_NLU_ERROR_NONE);
  EXPECT_EQ(state, 3);
  ASSERT_EQ(velmora_ai_nlu_complete_action_excution(app.nlu, "bluetooth is on"), VELMORA_AI_NLU_ERROR_NONE);
  // The list still holds the earlier transitions, so the wait looks at the last one and ends when
  // its current state is 1.
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return !app.states.empty() && app.states.back().second == 1; }));
  ASSERT_EQ(velmora_ai_nlu_get_state(app.nlu, &state), VELMORA_AI_NLU_ERROR_NONE);
  EXPECT_EQ(state, 1);
  // A second completion has nothing to complete.
  EXPECT_EQ(velmora_ai_nlu_complete_action_excution(app.nlu, "again"), VELMORA_AI_NLU_ERROR_OPERATION_FAILED);

  EXPECT_EQ(velmora_ai_nlu_deinitialize(app.nlu), VELMORA_AI_NLU_ERROR_NONE);
}

// Only the first client sets a locale. The same Korean text is a command for it and comes back
// unchanged to the second, so the setting belongs to the client and not to the agent.
TEST_F(EndToEnd, TwoClientsAtOnceKeepTheirOwnLocale) {
  App a, b;
  Connect(&a);
  Connect(&b);
  if (HasFatalFailure()) return;
  ASSERT_EQ(velmora_ai_nlu_set_locale(a.nlu, "ko-KR"), VELMORA_AI_NLU_ERROR_NONE);
  EXPECT_EQ(nlohmann::json::parse(GetIntent(&a, "음악 틀어줘"))["intent"], "play_music");
  EXPECT_EQ(nlohmann::json::parse(GetIntent(&b, "play some music"))["intent"], "play_music");
  EXPECT_EQ(GetIntent(&b, "음악 틀어줘"), "음악 틀어줘");
  // One client leaving does not disturb the other.
  EXPECT_EQ(velmora_ai_nlu_deinitialize(a.nlu), VELMORA_AI_NLU_ERROR_NONE);
  // Runs the loop for a while after the first client has left, so that effects of its leaving can
  // surface before the second client asks again.
  vtest::RunLoopFor(50);
  EXPECT_EQ(nlohmann::json::parse(GetIntent(&b, "next song"))["intent"], "next_track");
  EXPECT_EQ(velmora_ai_nlu_deinitialize(b.nlu), VELMORA_AI_NLU_ERROR_NONE);
}

}  // namespace
