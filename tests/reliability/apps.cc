/*
 * Drives the ASR and the NLU client API behind one App interface, so that a test can run the same
 * steps on either. Init hands the object itself to the library as user data, and the static
 * callbacks cast it back to fill statuses, ready and events. The order is Init, a wait for ready,
 * Request, then Deinit. The object must stay at one address while its handle is open, since the
 * callbacks write into it.
 */
#include "apps.h"

#include <stdlib.h>

#include <algorithm>

#include "test_env.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace reltest {

bool App::WaitReady(int timeout_ms) {
  return vtest::RunLoopUntil([this] { return ready; }, timeout_ms);
}

bool App::WaitDisconnected(int timeout_ms) {
  // Status 1 is the disconnection. The whole history is searched, so one recorded before this call
  // counts too.
  return vtest::RunLoopUntil([this] { return std::find(statuses.begin(), statuses.end(), 1) != statuses.end(); },
                             timeout_ms);
}

namespace {

class AsrApp : public App {
 public:
  ~AsrApp() override {
    // Covers a test that ended early on a failed assertion: Deinit clears h_ only on success.
    if (h_ != nullptr) velmora_ai_asr_deinitialize(h_);
  }
  const char *name() const override { return "asr"; }
  const char *agent_id() const override { return VELMORA_ASR_AGENT_ID; }
  const char *request_method() const override { return proto::asr::kGetPrivateData; }

  int Init() override {
    velmora_ai_asr_info_h info = nullptr;
    velmora_ai_asr_info_create(&info);
    velmora_ai_asr_info_set_mode(info, 0);
    int ret = velmora_ai_asr_initialize(&h_, info, OnConnection, this);
    // The info is released whether or not initialize succeeded, so the early return below leaks
    // nothing.
    velmora_ai_asr_info_destroy(info);
    if (ret != 0) return ret;
    velmora_ai_asr_set_recognition_result_cb(h_, OnResult, this);
    return 0;
  }
  int Request() override {
    char *data = nullptr;
    int ret = velmora_ai_asr_get_private_data(h_, "key", &data);
    // data is still null if the call set nothing, and free accepts null.
    free(data);
    return ret;
  }
  int Deinit() override {
    int ret = velmora_ai_asr_deinitialize(h_);
    if (ret == 0) h_ = nullptr;
    return ret;
  }

 private:
  static void OnConnection(velmora_ai_asr_h, int, int status, void *ud) {
    auto *self = static_cast<AsrApp *>(ud);
    self->statuses.push_back(status);
    // Nothing here sets ready back to false, so it stays true after a later disconnection.
    if (status == VELMORA_AI_ASR_CONNECTION_CONNECTED) self->ready = true;
  }
  static void OnResult(velmora_ai_asr_h, int, const char *result, void *ud) {
    static_cast<AsrApp *>(ud)->events.push_back(result != nullptr ? result : "(null)");
  }
  velmora_ai_asr_h h_ = nullptr;
};

class NluApp : public App {
 public:
  ~NluApp() override {
    if (h_ != nullptr) velmora_ai_nlu_deinitialize(h_);
  }
  const char *name() const override { return "nlu"; }
  const char *agent_id() const override { return VELMORA_NLU_AGENT_ID; }
  const char *request_method() const override { return proto::nlu::kGetIntent; }

  int Init() override {
    velmora_ai_nlu_info_h info = nullptr;
    velmora_ai_nlu_info_create(&info);
    velmora_ai_nlu_info_set_mode(info, 0);
    int ret = velmora_ai_nlu_initialize(&h_, info, OnConnection, this);
    velmora_ai_nlu_info_destroy(info);
    if (ret != 0) return ret;
    velmora_ai_nlu_set_action_excution_cb(h_, OnAction, this);
    return 0;
  }
  int Request() override {
    char *intent = nullptr;
    int ret = velmora_ai_nlu_get_intent(h_, "turn the volume up", &intent);
    free(intent);
    return ret;
  }
  int Deinit() override {
    int ret = velmora_ai_nlu_deinitialize(h_);
    if (ret == 0) h_ = nullptr;
    return ret;
  }

 private:
  static void OnConnection(velmora_ai_nlu_h, int, int status, void *ud) {
    auto *self = static_cast<NluApp *>(ud);
    self->statuses.push_back(status);
    if (status == VELMORA_AI_NLU_CONNECTION_CONNECTED) self->ready = true;
  }
  static void OnAction(velmora_ai_nlu_h, char *result, void *ud) {
    // The text is copied into events before it is freed; a null one is recorded as "(null)", since
    // std::string cannot be built from null.
    static_cast<NluApp *>(ud)->events.push_back(result != nullptr ? result : "(null)");
    free(result);  // the application's copy
  }
  velmora_ai_nlu_h h_ = nullptr;
};

}  // namespace

std::unique_ptr<App> NewAsrApp() { return std::make_unique<AsrApp>(); }
std::unique_ptr<App> NewNluApp() { return std::make_unique<NluApp>(); }

}  // namespace reltest
