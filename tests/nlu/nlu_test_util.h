// Shared pieces of the NLU tests: a recorder of every application callback
// and a fixture with a fake NLU agent and a connected handle.
#ifndef VELMORA_TESTS_NLU_TEST_UTIL_H
#define VELMORA_TESTS_NLU_TEST_UTIL_H

#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <velmora_ai_nlu.h>

#include "fake_agent.h"
#include "test_env.h"
#include "velmora_ai_nlu_client.h"
#include "velmora_ai_nlu_internal.h"
#include "velmora_ai_protocol.h"

namespace nlutest {

constexpr const char *kTag = "VELMORA_AI_NLU";

inline std::string Show(const char *s) { return s != nullptr ? s : "(null)"; }

// Records every callback as one line of text, in call order, and checks the
// user data each one is given.
struct Recorder {
  std::vector<std::string> calls;
  velmora_ai_nlu_h seen_handle = nullptr;
  bool wrong_user_data = false;
  // Runs at the end of every callback (after recording), when set.
  std::function<void(const std::string &call)> after;

  void Add(velmora_ai_nlu_h nlu, void *user_data, const std::string &call) {
    seen_handle = nlu;
    if (user_data != this) wrong_user_data = true;
    calls.push_back(call);
    if (after) after(call);
  }
  size_t Count(const std::string &call) const {
    size_t n = 0;
    for (const auto &c : calls) n += c == call;
    return n;
  }

  static void OnConnection(velmora_ai_nlu_h nlu, int error, int status, void *ud) {
    static_cast<Recorder *>(ud)->Add(nlu, ud, "conn " + std::to_string(error) + " " + std::to_string(status));
  }
  static void OnState(velmora_ai_nlu_h nlu, int previous, int current, void *ud) {
    static_cast<Recorder *>(ud)->Add(nlu, ud, "state " + std::to_string(previous) + " " + std::to_string(current));
  }
  static bool OnLanguage(velmora_ai_nlu_h nlu, const char *language, void *ud) {
    static_cast<Recorder *>(ud)->Add(nlu, ud, "lang " + Show(language));
    return true;
  }
  static bool OnLanguageOther(velmora_ai_nlu_h nlu, const char *language, void *ud) {
    static_cast<Recorder *>(ud)->Add(nlu, ud, "other-lang " + Show(language));
    return true;
  }
  // The result is the application's copy: freeing it here is what the
  // sanitizer build checks.
  static void OnAction(velmora_ai_nlu_h nlu, char *result, void *ud) {
    std::string text = Show(result);
    free(result);
    static_cast<Recorder *>(ud)->Add(nlu, ud, "action " + text);
  }
  static void OnError(velmora_ai_nlu_h nlu, int error, const char *message, void *ud) {
    static_cast<Recorder *>(ud)->Add(nlu, ud, "error " + std::to_string(error) + " " + Show(message));
  }
};

// The eight requests, each made with valid arguments; the intent copy of
// get_intent is released.
struct RequestCase {
  const char *name;
  int (*call)(velmora_ai_nlu_h nlu);
  // What the request gives on a handle whose connection ended: the requests
  // that test the proxy fail on its absence first.
  int after_disconnection;
};

inline int CallGetIntent(velmora_ai_nlu_h nlu) {
  char *intent = nullptr;
  int ret = velmora_ai_nlu_get_intent(nlu, "what time is it", &intent);
  free(intent);
  return ret;
}

inline int CallGetState(velmora_ai_nlu_h nlu) {
  int state = 0;
  return velmora_ai_nlu_get_state(nlu, &state);
}

inline const std::vector<RequestCase> &AllRequests() {
  static const std::vector<RequestCase> cases = {
      {"set_locale", [](velmora_ai_nlu_h n) { return velmora_ai_nlu_set_locale(n, "ko-KR"); },
       VELMORA_AI_NLU_ERROR_OPERATION_FAILED},
      {"set_model_path", [](velmora_ai_nlu_h n) { return velmora_ai_nlu_set_model_path(n, "/opt/model"); },
       VELMORA_AI_NLU_ERROR_OPERATION_FAILED},
      {"set_dialog_mode", [](velmora_ai_nlu_h n) { return velmora_ai_nlu_set_dialog_mode(n, 1); },
       VELMORA_AI_NLU_ERROR_OPERATION_FAILED},
      {"get_intent", CallGetIntent, VELMORA_AI_NLU_ERROR_NOT_CONNECTED},
      {"request_action_excution",
       [](velmora_ai_nlu_h n) { return velmora_ai_nlu_request_action_excution(n, "turn on the light"); },
       VELMORA_AI_NLU_ERROR_NOT_CONNECTED},
      {"complete_action_excution",
       [](velmora_ai_nlu_h n) { return velmora_ai_nlu_complete_action_excution(n, "done"); },
       VELMORA_AI_NLU_ERROR_NOT_CONNECTED},
      {"foreach_supported_languages",
       [](velmora_ai_nlu_h n) { return velmora_ai_nlu_foreach_supported_languages(n, Recorder::OnLanguage, nullptr); },
       VELMORA_AI_NLU_ERROR_OPERATION_FAILED},
      {velmora::protocol::nlu::kKeyGetState, CallGetState, VELMORA_AI_NLU_ERROR_OPERATION_FAILED},
  };
  return cases;
}

// A running fake NLU agent with the NLU package installed.
class NluAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vtest::InstallPackage(VELMORA_NLU_AGENT_ID);
    agent_ = std::make_unique<vtest::FakeAgent>(VELMORA_NLU_AGENT_ID);
  }

  void TearDown() override {
    if (nlu_ != nullptr) {
      EXPECT_EQ(velmora_ai_nlu_deinitialize(nlu_), VELMORA_AI_NLU_ERROR_NONE);
    }
    nlu_ = nullptr;
    EXPECT_EQ(velmora_ai_nlu_client_get_size(), 0);
    agent_.reset();
  }

  // Initializes nlu_ (mode 1) with rec_ as user data of every callback;
  // does not run the main loop.
  void Initialize() {
    velmora_ai_nlu_info_h info = nullptr;
    ASSERT_EQ(velmora_ai_nlu_info_create(&info), VELMORA_AI_NLU_ERROR_NONE);
    ASSERT_EQ(velmora_ai_nlu_info_set_mode(info, 1), VELMORA_AI_NLU_ERROR_NONE);
    ASSERT_EQ(velmora_ai_nlu_initialize(&nlu_, info, Recorder::OnConnection, &rec_), VELMORA_AI_NLU_ERROR_NONE);
    ASSERT_EQ(velmora_ai_nlu_info_destroy(info), VELMORA_AI_NLU_ERROR_NONE);
    ASSERT_NE(nlu_, nullptr);
    ASSERT_EQ(velmora_ai_nlu_set_state_changed_cb(nlu_, Recorder::OnState, &rec_), VELMORA_AI_NLU_ERROR_NONE);
  }

  // Initializes and runs the loop until both connection notifications came;
  // then forgets them and the set_cb request.
  void Connect() {
    Initialize();
    ASSERT_TRUE(vtest::RunLoopUntil([&] { return rec_.Count("conn 0 0") == 1; }));
    ASSERT_EQ(rec_.calls, (std::vector<std::string>{"state 0 1", "conn 0 0"}));
    ASSERT_EQ(velmora_ai_nlu_set_action_excution_cb(nlu_, Recorder::OnAction, &rec_), VELMORA_AI_NLU_ERROR_NONE);
    ASSERT_EQ(velmora_ai_nlu_set_error_cb(nlu_, Recorder::OnError, &rec_), VELMORA_AI_NLU_ERROR_NONE);
    rec_.calls.clear();
    agent_->ClearRequests();
  }

  velmora_ai_nlu_client_s *Client() { return velmora_ai_nlu_client_get(nlu_); }

  std::unique_ptr<vtest::FakeAgent> agent_;
  velmora_ai_nlu_h nlu_ = nullptr;
  Recorder rec_;
};

}  // namespace nlutest

#endif
