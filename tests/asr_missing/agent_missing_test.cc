// Without the ASR agent's package every ASR function is unsupported. Its own
// program: the installed answer is kept for the life of the process.
#include <stdlib.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <velmora_ai_asr.h>

#include "test_env.h"
#include "velmora_ai_asr_client.h"
#include "velmora_ai_asr_internal.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace {

// The callbacks do nothing; they give the registration calls a real function to pass, so a null
// callback cannot be the reason for a refusal.
void OnConnection(velmora_ai_asr_h, int, int, void *) {}
void OnResult(velmora_ai_asr_h, int, const char *, void *) {}
void OnState(velmora_ai_asr_h, int, int, void *) {}
void OnError(velmora_ai_asr_h, int, const char *, void *) {}
bool OnLanguage(velmora_ai_asr_h, const char *, void *) { return true; }

// Fixes the answer to "not installed" first, then makes the calls of a table against one set of
// local variables, and at the end checks what those calls left in them.
TEST(AsrAgentMissing, EveryFunctionIsNotSupportedAndTheAnswerIsKept) {
  vtest::LogCapture log;
  // This query has to come before InstallPackage, because it is the one whose answer must be kept.
  EXPECT_EQ(__is_agent_installed(), 0);
  // Installing now changes nothing: the package manager is not asked again.
  vtest::InstallPackage(VELMORA_ASR_AGENT_ID);
  EXPECT_EQ(__is_agent_installed(), 0);

  // A zeroed record on the stack gives the calls a non-null handle, and lets the end of the test
  // see that no connection was stored in it.
  velmora_ai_asr_s record{};
  velmora_ai_asr_h h = &record;
  // The value 0x1 is a marker, not an object: it is only passed and compared, so a call that
  // replaced it would show. Dereferencing it would be invalid, so info_set_mode and info_destroy
  // have to refuse before they use it.
  velmora_ai_asr_info_h untouched_info = reinterpret_cast<velmora_ai_asr_info_h>(0x1);
  velmora_ai_asr_h untouched_handle = reinterpret_cast<velmora_ai_asr_h>(0x1);
  int state = 42;
  float volume = 4.2f;
  // Starts non-null so that the null expected at the end proves a write.
  char *data = reinterpret_cast<char *>(0x1);
  const short pcm[2] = {1, 2};

  struct Call {
    const char *name;
    std::function<int()> fn;
  };
  // The lambdas capture by reference and run in table order, so a value changed by one call would
  // reach the later ones and the final checks.
  const Call calls[] = {
      {"initialize",
       [&] { return velmora_ai_asr_initialize(&untouched_handle, untouched_info, OnConnection, nullptr); }},
      {"deinitialize", [&] { return velmora_ai_asr_deinitialize(h); }},
      {"info_create", [&] { return velmora_ai_asr_info_create(&untouched_info); }},
      {"info_destroy", [&] { return velmora_ai_asr_info_destroy(untouched_info); }},
      {"info_set_mode", [&] { return velmora_ai_asr_info_set_mode(untouched_info, 1); }},
      {"set_recognition_result_cb", [&] { return velmora_ai_asr_set_recognition_result_cb(h, OnResult, nullptr); }},
      {"unset_recognition_result_cb", [&] { return velmora_ai_asr_unset_recognition_result_cb(h); }},
      {"set_state_changed_cb", [&] { return velmora_ai_asr_set_state_changed_cb(h, OnState, nullptr); }},
      {"unset_state_changed_cb", [&] { return velmora_ai_asr_unset_state_changed_cb(h); }},
      {"set_error_cb", [&] { return velmora_ai_asr_set_error_cb(h, OnError, nullptr); }},
      {"unset_error_cb", [&] { return velmora_ai_asr_unset_error_cb(h); }},
      {"foreach", [&] { return velmora_ai_asr_foreach_supported_languages(h, OnLanguage, nullptr); }},
      {proto::nlu::kKeyGetState, [&] { return velmora_ai_asr_get_state(h, &state); }},
      {proto::asr::kKeySilence, [&] { return velmora_ai_asr_set_silence_detection(h, 1); }},
      {"set_private_data", [&] { return velmora_ai_asr_set_private_data(h, "k", "v"); }},
      {"get_private_data", [&] { return velmora_ai_asr_get_private_data(h, "k", &data); }},
      {"start", [&] { return velmora_ai_asr_start(h, "en_US", 0); }},
      {"stop", [&] { return velmora_ai_asr_stop(h); }},
      {"cancel", [&] { return velmora_ai_asr_cancel(h); }},
      {proto::asr::kKeyVolume, [&] { return velmora_ai_asr_get_recording_volume(h, &volume); }},
      {"audio_format", [&] { return velmora_ai_asr_send_audio_format(h, 0, 1, 16000); }},
      {"audio_streaming", [&] { return velmora_ai_asr_send_audio_streaming(h, 1, pcm, 2); }},
  };
  for (const Call &call : calls) {
    // Without clearing, the message logged by the first call would satisfy the check for all the
    // others.
    log.Clear();
    EXPECT_EQ(call.fn(), VELMORA_AI_ASR_ERROR_NOT_SUPPORTED) << call.name;
    EXPECT_TRUE(
        log.Contains("VELMORA_AI_ASR", "\033[0;31m* Critical * [ERROR] Not supported. Agent is not installed.\033[0;m"))
        << call.name;
  }

  EXPECT_EQ(untouched_handle, reinterpret_cast<velmora_ai_asr_h>(0x1));
  EXPECT_EQ(untouched_info, reinterpret_cast<velmora_ai_asr_info_h>(0x1));
  EXPECT_EQ(state, 42);
  // Exact comparison is fine here, since an untouched float still holds the same 4.2f.
  EXPECT_EQ(volume, 4.2f);
  EXPECT_EQ(data, nullptr);  // the private-data out-parameter is always reset first
  // Neither the record nor the client list may show a trace of the refused calls, initialize
  // included.
  EXPECT_EQ(record.rpc_h, nullptr);
  EXPECT_EQ(velmora_ai_asr_client_get_size(), 0);
}

}  // namespace
