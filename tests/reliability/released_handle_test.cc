// Every public function taking an ASR or NLU handle, called with a handle
// the application has already deinitialized (released at once, also when
// deinitialized from inside one of its callbacks) or
// with a pointer that never was a handle: each must find the handle unknown
// without reading it, and say INVALID_PARAMETER. Under AddressSanitizer a
// read of the released handle fails the test.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <velmora_ai_asr.h>
#include <velmora_ai_nlu.h>

#include "fake_agent.h"
#include "test_env.h"

namespace reltest {
namespace {

// Drives two tables of calls, one per API, through handles that were released in one of two ways
// and then through a pointer to a local buffer. A helper connects a fresh handle to a fake agent,
// deinitializes it and returns the dangling pointer, which the test then passes to one table
// entry. The connection callback and the helper share a small state struct that reports the
// connection and the result of the release. The package and the agent must be in place before the
// first handle is initialized, since the helper waits for a connection.
struct AsrCall {
  const char *name;
  std::function<int(velmora_ai_asr_h)> call;
};

// The NLU counterpart of AsrCall. The name only labels failures through SCOPED_TRACE; the lambda
// fixes every argument except the handle and passes the library's return code back unchanged.
struct NluCall {
  const char *name;
  std::function<int(velmora_ai_nlu_h)> call;
};

// These callbacks exist so that the set and foreach entries pass a non-null function, which keeps
// a refusal from being put down to a missing callback.
void OnAsrResult(velmora_ai_asr_h, int, const char *, void *) {}
void OnAsrState(velmora_ai_asr_h, int, int, void *) {}
void OnAsrError(velmora_ai_asr_h, int, const char *, void *) {}
bool OnAsrLanguage(velmora_ai_asr_h, const char *, void *) { return true; }
void OnNluState(velmora_ai_nlu_h, int, int, void *) {}
// Unlike the const text of the other callbacks, this text belongs to the receiver, so it is freed
// here.
void OnNluAction(velmora_ai_nlu_h, char *text, void *) { free(text); }
void OnNluError(velmora_ai_nlu_h, int, const char *, void *) {}
bool OnNluLanguage(velmora_ai_nlu_h, const char *, void *) { return true; }

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. kAudio is static too, which lets the captureless lambda below use it. A new public
// ASR function needs an entry here to be covered by the test.
const std::vector<AsrCall> &AsrCalls() {
  static const short kAudio[4] = {0, 1, 2, 3};
  static const std::vector<AsrCall> calls = {
      {"deinitialize", [](velmora_ai_asr_h h) { return velmora_ai_asr_deinitialize(h); }},
      {"set recognition result cb",
       [](velmora_ai_asr_h h) { return velmora_ai_asr_set_recognition_result_cb(h, OnAsrResult, nullptr); }},
      {"unset recognition result cb", [](velmora_ai_asr_h h) { return velmora_ai_asr_unset_recognition_result_cb(h); }},
      {"set state changed cb",
       [](velmora_ai_asr_h h) { return velmora_ai_asr_set_state_changed_cb(h, OnAsrState, nullptr); }},
      {"unset state changed cb", [](velmora_ai_asr_h h) { return velmora_ai_asr_unset_state_changed_cb(h); }},
      {"set error cb", [](velmora_ai_asr_h h) { return velmora_ai_asr_set_error_cb(h, OnAsrError, nullptr); }},
      {"unset error cb", [](velmora_ai_asr_h h) { return velmora_ai_asr_unset_error_cb(h); }},
      {"foreach supported languages",
       [](velmora_ai_asr_h h) { return velmora_ai_asr_foreach_supported_languages(h, OnAsrLanguage, nullptr); }},
      {"get state",
       [](velmora_ai_asr_h h) {
         // A real out pointer is passed so that the handle is the only argument left to object to.
         int state = -1;
         return velmora_ai_asr_get_state(h, &state);
       }},
      {"set silence detection", [](velmora_ai_asr_h h) { return velmora_ai_asr_set_silence_detection(h, 1); }},
      {"set private data", [](velmora_ai_asr_h h) { return velmora_ai_asr_set_private_data(h, "key", "value"); }},
      {"get private data",
       [](velmora_ai_asr_h h) {
         // Starts as null so that the free below is harmless when the call fails without storing
         // anything.
         char *data = nullptr;
         int ret = velmora_ai_asr_get_private_data(h, "key", &data);
         free(data);
         return ret;
       }},
      {"start", [](velmora_ai_asr_h h) { return velmora_ai_asr_start(h, "en-US", 1); }},
      {"stop", [](velmora_ai_asr_h h) { return velmora_ai_asr_stop(h); }},
      {"cancel", [](velmora_ai_asr_h h) { return velmora_ai_asr_cancel(h); }},
      {"get recording volume",
       [](velmora_ai_asr_h h) {
         float volume = 0.0f;
         return velmora_ai_asr_get_recording_volume(h, &volume);
       }},
      {"send audio format", [](velmora_ai_asr_h h) { return velmora_ai_asr_send_audio_format(h, 0, 1, 16000); }},
      {"send audio streaming", [](velmora_ai_asr_h h) { return velmora_ai_asr_send_audio_streaming(h, 1, kAudio, 4); }},
  };
  return calls;
}

// Built once, like AsrCalls, and in need of a new entry for each new public NLU function.
const std::vector<NluCall> &NluCalls() {
  static const std::vector<NluCall> calls = {
      {"deinitialize", [](velmora_ai_nlu_h h) { return velmora_ai_nlu_deinitialize(h); }},
      {"set state changed cb",
       [](velmora_ai_nlu_h h) { return velmora_ai_nlu_set_state_changed_cb(h, OnNluState, nullptr); }},
      {"unset state changed cb", [](velmora_ai_nlu_h h) { return velmora_ai_nlu_unset_state_changed_cb(h); }},
      {"set action excution cb",
       [](velmora_ai_nlu_h h) { return velmora_ai_nlu_set_action_excution_cb(h, OnNluAction, nullptr); }},
      {"unset action excution cb", [](velmora_ai_nlu_h h) { return velmora_ai_nlu_unset_action_excution_cb(h); }},
      {"set error cb", [](velmora_ai_nlu_h h) { return velmora_ai_nlu_set_error_cb(h, OnNluError, nullptr); }},
      {"unset error cb", [](velmora_ai_nlu_h h) { return velmora_ai_nlu_unset_error_cb(h); }},
      {"set locale", [](velmora_ai_nlu_h h) { return velmora_ai_nlu_set_locale(h, "en_US"); }},
      {"set model path", [](velmora_ai_nlu_h h) { return velmora_ai_nlu_set_model_path(h, "/x"); }},
      {"set dialog mode", [](velmora_ai_nlu_h h) { return velmora_ai_nlu_set_dialog_mode(h, 1); }},
      {"get intent",
       [](velmora_ai_nlu_h h) {
         // Null for the same reason as the private data in AsrCalls: a refused call leaves nothing
         // to free.
         char *intent = nullptr;
         int ret = velmora_ai_nlu_get_intent(h, "turn on the light", &intent);
         free(intent);
         return ret;
       }},
      {"request action excution",
       [](velmora_ai_nlu_h h) { return velmora_ai_nlu_request_action_excution(h, "turn on the light"); }},
      {"complete action excution",
       [](velmora_ai_nlu_h h) { return velmora_ai_nlu_complete_action_excution(h, "done"); }},
      {"foreach supported languages",
       [](velmora_ai_nlu_h h) { return velmora_ai_nlu_foreach_supported_languages(h, OnNluLanguage, nullptr); }},
      {"get state",
       [](velmora_ai_nlu_h h) {
         int state = -1;
         return velmora_ai_nlu_get_state(h, &state);
       }},
  };
  return calls;
}

// How the handle came to be released.
enum class Release { kDeinitialized, kDeinitializedInItsCallback };

// Passed as user_data by both the ASR and the NLU helper. It lives on the helper's stack, so the
// handle must be released before the helper returns.
struct AsrApp {
  bool connected = false;
  bool deinit_in_callback = false;
  // Starts at a value other than 0, so the helper's check for 0 also fails when deinitialize never
  // ran.
  int deinit_result = 1;
};

// Ignores every status but connected. After deinitialize only app is touched, because h is already
// dangling by then.
void OnAsrConnection(velmora_ai_asr_h h, int, int status, void *user_data) {
  auto *app = static_cast<AsrApp *>(user_data);
  if (status != VELMORA_AI_ASR_CONNECTION_CONNECTED) return;
  app->connected = true;
  if (app->deinit_in_callback) app->deinit_result = velmora_ai_asr_deinitialize(h);
}

// A connected ASR handle, released as said; the loop has run since.
velmora_ai_asr_h ReleasedAsrHandle(Release how) {
  AsrApp app;
  app.deinit_in_callback = how == Release::kDeinitializedInItsCallback;
  velmora_ai_asr_info_h info = nullptr;
  EXPECT_EQ(velmora_ai_asr_info_create(&info), 0);
  velmora_ai_asr_h h = nullptr;
  EXPECT_EQ(velmora_ai_asr_initialize(&h, info, OnAsrConnection, &app), 0);
  velmora_ai_asr_info_destroy(info);
  EXPECT_TRUE(vtest::RunLoopUntil([&] { return app.connected; }));
  // Skipped when the callback has already released the handle: a second call would return
  // INVALID_PARAMETER and overwrite the 0 stored by the first.
  if (!app.deinit_in_callback) app.deinit_result = velmora_ai_asr_deinitialize(h);
  EXPECT_EQ(app.deinit_result, 0);
  vtest::RunLoopFor(20);  // the proxy, released after its event, is gone too
  return h;
}

// Casts to AsrApp because ReleasedNluHandle passes that same struct; the two must change together.
void OnNluConnection(velmora_ai_nlu_h h, int, int status, void *user_data) {
  auto *app = static_cast<AsrApp *>(user_data);
  if (status != VELMORA_AI_NLU_CONNECTION_CONNECTED) return;
  app->connected = true;
  if (app->deinit_in_callback) app->deinit_result = velmora_ai_nlu_deinitialize(h);
}

// Takes the same steps as ReleasedAsrHandle, including the single release and the loop run that
// lets pending work finish while app still exists.
velmora_ai_nlu_h ReleasedNluHandle(Release how) {
  AsrApp app;
  app.deinit_in_callback = how == Release::kDeinitializedInItsCallback;
  velmora_ai_nlu_info_h info = nullptr;
  EXPECT_EQ(velmora_ai_nlu_info_create(&info), 0);
  velmora_ai_nlu_h h = nullptr;
  EXPECT_EQ(velmora_ai_nlu_initialize(&h, info, OnNluConnection, &app), 0);
  velmora_ai_nlu_info_destroy(info);
  EXPECT_TRUE(vtest::RunLoopUntil([&] { return app.connected; }));
  if (!app.deinit_in_callback) app.deinit_result = velmora_ai_nlu_deinitialize(h);
  EXPECT_EQ(app.deinit_result, 0);
  vtest::RunLoopFor(20);
  return h;
}

// Each entry gets its own newly released handle, so one call cannot affect the next: 18 entries
// and two ways of release make 36 connections, all to the one agent.
TEST(ReleasedHandle, EveryAsrFunctionFindsItUnknownWithoutReadingIt) {
  vtest::InstallPackage(VELMORA_ASR_AGENT_ID);
  vtest::FakeAgent agent(VELMORA_ASR_AGENT_ID);
  for (Release how : {Release::kDeinitialized, Release::kDeinitializedInItsCallback}) {
    for (const AsrCall &c : AsrCalls()) {
      SCOPED_TRACE(std::string(c.name) + (how == Release::kDeinitialized ? ", deinitialized" : ", in its callback"));
      velmora_ai_asr_h released = ReleasedAsrHandle(how);
      // Starts capturing only after the helper is done, so the line looked for below comes from
      // the call under test and not from connecting or releasing.
      vtest::LogCapture log;
      EXPECT_EQ(c.call(released), VELMORA_AI_ASR_ERROR_INVALID_PARAMETER);
      // The return code alone could also stem from another argument; the log line shows that the
      // handle lookup was what refused.
      EXPECT_TRUE(log.Contains("VELMORA_AI_ASR", "A handle is not available"));
    }
  }
  // Never a handle: a pointer to memory the library did not hand out.
  alignas(16) unsigned char stranger[256] = {};
  // The buffer is valid, zeroed memory, so reading it would neither crash nor be reported by the
  // sanitizer. Here the return code carries the check.
  for (const AsrCall &c : AsrCalls()) {
    SCOPED_TRACE(std::string(c.name) + ", never a handle");
    EXPECT_EQ(c.call(reinterpret_cast<velmora_ai_asr_h>(stranger)), VELMORA_AI_ASR_ERROR_INVALID_PARAMETER);
  }
}

// Works like the ASR test, with 15 entries and two ways of release, so 30 handles are connected
// and released in turn.
TEST(ReleasedHandle, EveryNluFunctionFindsItUnknownWithoutReadingIt) {
  vtest::InstallPackage(VELMORA_NLU_AGENT_ID);
  vtest::FakeAgent agent(VELMORA_NLU_AGENT_ID);
  for (Release how : {Release::kDeinitialized, Release::kDeinitializedInItsCallback}) {
    for (const NluCall &c : NluCalls()) {
      SCOPED_TRACE(std::string(c.name) + (how == Release::kDeinitialized ? ", deinitialized" : ", in its callback"));
      velmora_ai_nlu_h released = ReleasedNluHandle(how);
      vtest::LogCapture log;
      EXPECT_EQ(c.call(released), VELMORA_AI_NLU_ERROR_INVALID_PARAMETER);
      EXPECT_TRUE(log.Contains("VELMORA_AI_NLU", "A handle is not available"));
    }
  }
  // Aligned to 16 bytes like a typical heap block, so the pointer cannot be told from a handle by
  // its alignment.
  alignas(16) unsigned char stranger[256] = {};
  for (const NluCall &c : NluCalls()) {
    SCOPED_TRACE(std::string(c.name) + ", never a handle");
    EXPECT_EQ(c.call(reinterpret_cast<velmora_ai_nlu_h>(stranger)), VELMORA_AI_NLU_ERROR_INVALID_PARAMETER);
  }
}

}  // namespace
}  // namespace reltest
