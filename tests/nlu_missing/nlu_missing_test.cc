// Without the NLU agent package every NLU function refuses at once. Its own
// program: the installed answer is kept for the life of the process.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <velmora_ai_nlu.h>

#include "test_env.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace {

// Calls the NLU functions with the agent package removed and checks the return code and the log
// line of each call. The library asks for the package once per process and keeps the answer, so
// removal has to come before the first call, and the last part installs the package to show that
// the answer stays. For the same reason a test that needs the agent cannot share this process.
constexpr const char *kTag = "VELMORA_AI_NLU";
// The escape codes, red at the start and reset at the end, are part of the logged text and have to
// match too.
constexpr const char *kNotInstalled = "\033[0;31m* Critical * [ERROR] Not supported. Agent is not installed.\033[0;m";

// These callbacks do nothing; they give the calls real function pointers, so a refusal cannot be
// due to a null callback.
bool OnLanguage(velmora_ai_nlu_h, const char *, void *) { return true; }
void OnConnection(velmora_ai_nlu_h, int, int, void *) {}
void OnState(velmora_ai_nlu_h, int, int, void *) {}
void OnAction(velmora_ai_nlu_h, char *, void *) {}
void OnError(velmora_ai_nlu_h, int, const char *, void *) {}

TEST(NluAgentMissing, EveryFunctionIsNotSupportedAndTheAnswerIsKept) {
  vtest::RemovePackage(VELMORA_NLU_AGENT_ID);
  // Arguments that would fail every later check: the installed check is first.
  velmora_ai_nlu_h nlu = nullptr;
  velmora_ai_nlu_info_h info = nullptr;
  char *intent = nullptr;
  int state = 0;
  // Each name is the function's name without the velmora_ai_nlu_ prefix, since the loop rebuilds
  // the full name to find it in the log. The lambdas capture by reference and so read the handles
  // at the time of the call.
  const std::vector<std::pair<const char *, std::function<int()>>> calls = {
      {"initialize", [&] { return velmora_ai_nlu_initialize(&nlu, info, OnConnection, nullptr); }},
      {"deinitialize", [&] { return velmora_ai_nlu_deinitialize(nlu); }},
      {"info_create", [&] { return velmora_ai_nlu_info_create(&info); }},
      {"info_destroy", [&] { return velmora_ai_nlu_info_destroy(info); }},
      {"info_set_mode", [&] { return velmora_ai_nlu_info_set_mode(info, 1); }},
      {"set_state_changed_cb", [&] { return velmora_ai_nlu_set_state_changed_cb(nlu, OnState, nullptr); }},
      {"unset_state_changed_cb", [&] { return velmora_ai_nlu_unset_state_changed_cb(nlu); }},
      {"set_action_excution_cb", [&] { return velmora_ai_nlu_set_action_excution_cb(nlu, OnAction, nullptr); }},
      {"unset_action_excution_cb", [&] { return velmora_ai_nlu_unset_action_excution_cb(nlu); }},
      {"set_error_cb", [&] { return velmora_ai_nlu_set_error_cb(nlu, OnError, nullptr); }},
      {"unset_error_cb", [&] { return velmora_ai_nlu_unset_error_cb(nlu); }},
      {"set_locale", [&] { return velmora_ai_nlu_set_locale(nlu, "ko-KR"); }},
      {"set_model_path", [&] { return velmora_ai_nlu_set_model_path(nlu, "/p"); }},
      {"set_dialog_mode", [&] { return velmora_ai_nlu_set_dialog_mode(nlu, 0); }},
      {"get_intent", [&] { return velmora_ai_nlu_get_intent(nlu, "x", &intent); }},
      {"request_action_excution", [&] { return velmora_ai_nlu_request_action_excution(nlu, "x"); }},
      {"complete_action_excution", [&] { return velmora_ai_nlu_complete_action_excution(nlu, "x"); }},
      {"foreach_supported_languages",
       [&] { return velmora_ai_nlu_foreach_supported_languages(nlu, OnLanguage, nullptr); }},
      {proto::nlu::kKeyGetState, [&] { return velmora_ai_nlu_get_state(nlu, &state); }},
  };
  for (const auto &call : calls) {
    // A capture per call, so the line found belongs to this function and not to the one before.
    vtest::LogCapture log;
    EXPECT_EQ(call.second(), VELMORA_AI_NLU_ERROR_NOT_SUPPORTED) << call.first;
    const auto *line = log.Find(kTag, kNotInstalled);
    ASSERT_NE(line, nullptr) << call.first;
    EXPECT_EQ(line->prio, DLOG_ERROR) << call.first;
    // rfind from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(line->msg.rfind("src/velmora_ai_nlu.cc (", 0), 0u) << line->msg;
    // For get_intent the text sought is ") velmora_ai_nlu_get_intent : ".
    EXPECT_NE(line->msg.find(std::string(") velmora_ai_nlu_") + call.first + " : "), std::string::npos) << line->msg;
    if (std::string(call.first) == "info_destroy") {
      // Its debug line comes before the check.
      ASSERT_GE(log.lines().size(), 2u);
      EXPECT_NE(log.lines()[0].msg.find("[PROXY] destroy velmora_ai_nlu_info"), std::string::npos);
    }
  }
  // A refused call must leave its output arguments as they were.
  EXPECT_EQ(nlu, nullptr);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(intent, nullptr);

  // The package manager was asked once: installing the agent now changes nothing.
  vtest::InstallPackage(VELMORA_NLU_AGENT_ID);
  EXPECT_EQ(__is_nlu_agent_installed(), 0);
  velmora_ai_nlu_info_h later = nullptr;
  EXPECT_EQ(velmora_ai_nlu_info_create(&later), VELMORA_AI_NLU_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(later, nullptr);
  vtest::RemovePackage(VELMORA_NLU_AGENT_ID);
}

}  // namespace
