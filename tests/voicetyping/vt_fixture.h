// Shared fixture of the voice-typing tests: two fake agents in their own
// processes, the application's callbacks recorded in order, and the log.
#ifndef VELMORA_TESTS_VOICETYPING_VT_FIXTURE_H
#define VELMORA_TESTS_VOICETYPING_VT_FIXTURE_H

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_agent.h"
#include "test_env.h"
#include "velmora_ai_voicetyping.h"

namespace vt {

constexpr char kTag[] = "VELMORA_AI_VOICETYPING_CLIENT";
constexpr char kModelPath[] = "/opt/usr/globalapps/" VELMORA_NLU_AGENT_ID "/shared/OnDeviceNLUData";
constexpr int kNotConnected = VELMORA_AI_VOICETYPING_ERROR_NOT_CONNECTED;
constexpr int kOperationFailed = VELMORA_AI_VOICETYPING_ERROR_OPERATION_FAILED;
constexpr int kInvalidParameter = VELMORA_AI_VOICETYPING_ERROR_INVALID_PARAMETER;

// What the application's callbacks saw, in order.
struct Recorder {
  std::vector<std::string> events;
  // velmora_ai_voicetyping_get_state as seen from inside the connection callback.
  std::vector<int> get_state_in_connection_cb;
  // Every language text as received, and the pointers themselves.
  std::vector<std::string> languages;
  std::vector<const char *> language_ptrs;

  bool Has(const std::string &event) const { return std::find(events.begin(), events.end(), event) != events.end(); }
  std::string Joined() const {
    std::string out;
    for (const auto &e : events) out += e + " ";
    return out;
  }
};

inline void OnConnection(int error, int status, void *user_data) {
  auto *rec = static_cast<Recorder *>(user_data);
  int state = -1;
  rec->get_state_in_connection_cb.push_back(velmora_ai_voicetyping_get_state(&state));
  rec->events.push_back("conn(" + std::to_string(error) + "," + std::to_string(status) + ")");
}

inline void OnState(int previous, int current, void *user_data) {
  static_cast<Recorder *>(user_data)->events.push_back("state(" + std::to_string(previous) + "," +
                                                       std::to_string(current) + ")");
}

inline void OnResult(const char *asr_result, const char *nlu_result, void *user_data) {
  static_cast<Recorder *>(user_data)->events.push_back(std::string("result(") + (asr_result ? asr_result : "null") +
                                                       "|" + (nlu_result ? nlu_result : "null") + ")");
}

inline bool OnLanguage(const char *language, void *user_data) {
  auto *rec = static_cast<Recorder *>(user_data);
  rec->languages.push_back(language ? language : "null");
  rec->language_ptrs.push_back(language);
  return true;
}

inline void OnError(int error, const char *message, void *user_data) {
  static_cast<Recorder *>(user_data)->events.push_back("error(" + std::to_string(error) + "|" +
                                                       (message ? message : "null") + ")");
}

// Stops an agent process until the guard ends, so that its side of the
// connection waits while the other side completes.
class Paused {
 public:
  explicit Paused(pid_t pid) : pid_(pid) { kill(pid_, SIGSTOP); }
  ~Paused() { Resume(); }
  void Resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

class VoiceTypingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vtest::InstallPackage(VELMORA_ASR_AGENT_ID);
    vtest::InstallPackage(VELMORA_NLU_AGENT_ID);
  }

  void TearDown() override {
    // Releases whatever the test left; NOT_CONNECTED when nothing is left.
    velmora_ai_voicetyping_deinitialize();
    asr_.reset();
    nlu_.reset();
  }

  void StartAsrAgent() { asr_ = std::make_unique<vtest::FakeAgent>(VELMORA_ASR_AGENT_ID); }
  void StartNluAgent() { nlu_ = std::make_unique<vtest::FakeAgent>(VELMORA_NLU_AGENT_ID); }
  void StartAgents() {
    StartAsrAgent();
    StartNluAgent();
  }

  // Initializes with the recording callbacks (state callback set right after).
  int Initialize() {
    int ret = velmora_ai_voicetyping_initialize(OnConnection, &rec_);
    if (ret == VELMORA_AI_VOICETYPING_ERROR_NONE) {
      EXPECT_EQ(0, velmora_ai_voicetyping_set_state_changed_cb(OnState, &rec_));
    }
    return ret;
  }

  // Initializes and waits for the ready report; clears what was recorded.
  void InitializeReady() {
    ASSERT_EQ(0, Initialize());
    ASSERT_TRUE(vtest::RunLoopUntil([&] { return rec_.Has("state(0,1)"); }));
    rec_.events.clear();
    log_.Clear();
  }

  // The requests of one method an agent has recorded.
  static std::vector<vtest::Request> RequestsOf(vtest::FakeAgent &agent, const std::string &method) {
    std::vector<vtest::Request> out;
    for (const auto &r : agent.Requests())
      if (r.Method() == method) out.push_back(r);
    return out;
  }

  // Pumps the loop until the agent has recorded a request of this method.
  static bool WaitForMethod(vtest::FakeAgent &agent, const std::string &method, size_t count = 1) {
    return vtest::RunLoopUntil([&] { return RequestsOf(agent, method).size() >= count; });
  }

  size_t CountLog(const std::string &text) const {
    size_t n = 0;
    for (const auto &line : log_.lines())
      if (line.tag == kTag && line.msg.find(text) != std::string::npos) ++n;
    return n;
  }

  vtest::LogCapture log_;
  Recorder rec_;
  std::unique_ptr<vtest::FakeAgent> asr_;
  std::unique_ptr<vtest::FakeAgent> nlu_;
};

}  // namespace vt

#endif
