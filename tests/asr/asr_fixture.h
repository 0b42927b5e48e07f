// Shared fixture of the ASR client tests: a fake ASR agent, handles that
// record every application callback in order, and helpers to deliver agent
// events and read requests back.
#ifndef VELMORA_TESTS_ASR_FIXTURE_H
#define VELMORA_TESTS_ASR_FIXTURE_H

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <app_common.h>
#include <bundle.h>
#include <velmora_ai_asr.h>

#include "fake_agent.h"
#include "test_env.h"
#include "velmora_ai_asr_client.h"
#include "velmora_ai_protocol.h"

namespace asrtest {

inline std::string AppId() {
  char *id = nullptr;
  app_get_id(&id);
  std::string out = id != nullptr ? id : "";
  free(id);
  return out;
}

// "key=value;..." in bundle order; byte entries as <hex bytes>.
inline std::string Describe(const vtest::Entries &entries) {
  std::string out;
  for (const vtest::Entry &e : entries) {
    if (!out.empty()) out += ";";
    out += e.key + "=";
    if (e.type == BUNDLE_TYPE_BYTE) {
      out += "<";
      for (size_t i = 0; i < e.value.size(); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof(hex), i == 0 ? "%02x" : " %02x", static_cast<unsigned char>(e.value[i]));
        out += hex;
      }
      out += ">";
    } else {
      out += e.value;
    }
  }
  return out;
}

inline const char *Text(const char *s) { return s != nullptr ? s : "null"; }

// Records the application callbacks of one handle as "conn(error,status)",
// "state(prev,curr)", "result(event,text)", "lang(language)" and
// "error(code,message)". hook, when set, runs after each entry is recorded.
struct Recorder {
  std::vector<std::string> events;
  std::function<void(const std::string &)> hook;
  bool sentinel_seen = false;

  void Add(const std::string &entry) {
    events.push_back(entry);
    if (hook) hook(entry);
  }
  static Recorder *Of(void *user_data) { return static_cast<Recorder *>(user_data); }

  static void OnConnection(velmora_ai_asr_h, int error, int status, void *ud) {
    Of(ud)->Add("conn(" + std::to_string(error) + "," + std::to_string(status) + ")");
  }
  static void OnState(velmora_ai_asr_h, int prev, int curr, void *ud) {
    Of(ud)->Add("state(" + std::to_string(prev) + "," + std::to_string(curr) + ")");
  }
  static void OnResult(velmora_ai_asr_h, int event, const char *text, void *ud) {
    Of(ud)->Add("result(" + std::to_string(event) + "," + Text(text) + ")");
  }
  static bool OnLanguage(velmora_ai_asr_h, const char *language, void *ud) {
    if (language != nullptr && std::string(language) == "#sentinel")
      Of(ud)->sentinel_seen = true;
    else
      Of(ud)->Add(std::string("lang(") + Text(language) + ")");
    return true;
  }
  static void OnError(velmora_ai_asr_h, int error, const char *message, void *ud) {
    Of(ud)->Add("error(" + std::to_string(error) + "," + Text(message) + ")");
  }
};

using Events = std::vector<std::string>;

class AsrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vtest::InstallPackage(VELMORA_ASR_AGENT_ID);
    agent_ = std::make_unique<vtest::FakeAgent>(VELMORA_ASR_AGENT_ID);
  }

  void TearDown() override {
    // The tests' recorders are gone by now: release the handles silently.
    for (velmora_ai_asr_h h : handles_) {
      velmora_ai_asr_unset_state_changed_cb(h);
      velmora_ai_asr_deinitialize(h);
    }
    handles_.clear();
    vtest::RunLoopFor(10);  // lets a deferred release run
    agent_.reset();
  }

  // Initializes a handle whose callbacks all go to rec; does not wait.
  velmora_ai_asr_h Init(Recorder *rec, int mode = 0) {
    velmora_ai_asr_info_h info = nullptr;
    EXPECT_EQ(velmora_ai_asr_info_create(&info), 0);
    EXPECT_EQ(velmora_ai_asr_info_set_mode(info, mode), 0);
    velmora_ai_asr_h h = nullptr;
    int ret = velmora_ai_asr_initialize(&h, info, Recorder::OnConnection, rec);
    EXPECT_EQ(velmora_ai_asr_info_destroy(info), 0);
    EXPECT_EQ(ret, 0);
    if (ret != 0) return nullptr;
    handles_.push_back(h);
    EXPECT_EQ(velmora_ai_asr_set_state_changed_cb(h, Recorder::OnState, rec), 0);
    EXPECT_EQ(velmora_ai_asr_set_recognition_result_cb(h, Recorder::OnResult, rec), 0);
    EXPECT_EQ(velmora_ai_asr_set_error_cb(h, Recorder::OnError, rec), 0);
    return h;
  }

  // Init, then runs the loop until the handle is READY; clears rec.
  velmora_ai_asr_h Connect(Recorder *rec, int mode = 0) {
    velmora_ai_asr_h h = Init(rec, mode);
    if (h == nullptr) return nullptr;
    EXPECT_TRUE(vtest::RunLoopUntil(
        [&] { return std::find(rec->events.begin(), rec->events.end(), "state(0,1)") != rec->events.end(); }));
    rec->events.clear();
    return h;
  }

  void Deinit(velmora_ai_asr_h h) {
    handles_.erase(std::remove(handles_.begin(), handles_.end(), h), handles_.end());
    EXPECT_EQ(velmora_ai_asr_deinitialize(h), 0);
  }

  // Sends event to the connection `instance` (all when ""), then a sentinel
  // language event behind it, and runs the loop until the sentinel reached rec:
  // by then the event itself has been handled.
  void Deliver(velmora_ai_asr_h h, Recorder *rec, const vtest::Entries &event, const std::string &instance = "") {
    ASSERT_EQ(velmora_ai_asr_foreach_supported_languages(h, Recorder::OnLanguage, rec), 0);
    rec->sentinel_seen = false;
    agent_->SendEvent(event, instance);
    agent_->SendEvent(vtest::Str({{velmora::protocol::kKeyMethod, velmora::protocol::asr::kSendSupportedLanguages},
                                  {velmora::protocol::asr::kKeyLanguage, "#sentinel"}}),
                      instance);
    ASSERT_TRUE(vtest::RunLoopUntil([&] { return rec->sentinel_seen; }));
  }

  // Requests recorded by the agent, without the foreach requests of Deliver.
  std::vector<vtest::Request> RequestsOtherThanForeach() {
    std::vector<vtest::Request> out;
    for (const vtest::Request &r : agent_->Requests())
      if (r.Method() != velmora::protocol::asr::kForeachSupportedLanguages) out.push_back(r);
    return out;
  }

  std::unique_ptr<vtest::FakeAgent> agent_;
  std::vector<velmora_ai_asr_h> handles_;
};

// Every request function, called with valid arguments.
struct Call {
  const char *name;
  std::function<int(velmora_ai_asr_h)> fn;
};

inline bool IgnoreLanguage(velmora_ai_asr_h, const char *, void *) { return true; }

inline std::vector<Call> AllRequests() {
  static const short kPcm[4] = {1, 2, 3, 4};
  return {
      {"foreach",
       [](velmora_ai_asr_h h) { return velmora_ai_asr_foreach_supported_languages(h, IgnoreLanguage, nullptr); }},
      {velmora::protocol::nlu::kKeyGetState,
       [](velmora_ai_asr_h h) {
         int s = 0;
         return velmora_ai_asr_get_state(h, &s);
       }},
      {velmora::protocol::asr::kKeySilence,
       [](velmora_ai_asr_h h) { return velmora_ai_asr_set_silence_detection(h, 1); }},
      {"set_private", [](velmora_ai_asr_h h) { return velmora_ai_asr_set_private_data(h, "k", "v"); }},
      {"get_private",
       [](velmora_ai_asr_h h) {
         char *d = nullptr;
         int ret = velmora_ai_asr_get_private_data(h, "k", &d);
         free(d);
         return ret;
       }},
      {"start", [](velmora_ai_asr_h h) { return velmora_ai_asr_start(h, "en_US", 0); }},
      {"stop", [](velmora_ai_asr_h h) { return velmora_ai_asr_stop(h); }},
      {"cancel", [](velmora_ai_asr_h h) { return velmora_ai_asr_cancel(h); }},
      {velmora::protocol::asr::kKeyVolume,
       [](velmora_ai_asr_h h) {
         float v = 0;
         return velmora_ai_asr_get_recording_volume(h, &v);
       }},
      {"audio_format", [](velmora_ai_asr_h h) { return velmora_ai_asr_send_audio_format(h, 0, 1, 16000); }},
      {"audio_streaming", [](velmora_ai_asr_h h) { return velmora_ai_asr_send_audio_streaming(h, 1, kPcm, 4); }},
  };
}

}  // namespace asrtest

#endif
