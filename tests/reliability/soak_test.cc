// Long use: many cycles of initialize, connect, requests and events,
// deinitialize, for each API against fake agents. The descriptors and the
// heap of the application (and the agents' descriptors) must stay flat.
//
// VTEST_SOAK_CYCLES sets the number of cycles (the memcheck run uses a few);
// the default is 10^4, 2000 in sanitizer builds.
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Ecore.h>

#include <velmora_ai_asr.h>
#include <velmora_ai_nlu.h>
#include <velmora_ai_voicetyping.h>

#include "fake_agent.h"
#include "raw_agent.h"
#include "test_env.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace reltest {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr int kDefaultCycles = 2000;
#else
constexpr int kDefaultCycles = 10000;
#endif
// Heap growth allowed between the end of the warm-up and the end.
constexpr size_t kHeapBound = 64 * 1024;
// Budget of one step of a cycle. A step takes about a millisecond; the
// budget is only there so that a lost event fails the cycle instead of
// hanging it, and is wide enough for any load the machine may be under.
constexpr int kStepTimeoutMs = 30000;
// How long the end figures may take to come back down to the baseline.
constexpr int kSettleMs = 10000;

int Cycles() {
  const char *env = getenv("VTEST_SOAK_CYCLES");
  int n = env != nullptr ? atoi(env) : 0;
  return n > 0 ? n : kDefaultCycles;
}

long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool WaitFor(const std::function<bool()> &done) { return vtest::RunLoopUntil(done, kStepTimeoutMs); }

// The step a cycle is in, so that a failure names it and its duration.
class Steps {
 public:
  void Begin(const char *step) {
    step_ = step;
    start_ = NowMs();
  }
  const char *step() const { return step_; }
  long long elapsed_ms() const { return NowMs() - start_; }

 private:
  const char *step_ = "initialize";
  long long start_ = NowMs();
};

struct Figures {
  int fds = 0;
  int agent_fds = 0;
  size_t heap = 0;
};

// What the agents are doing, for a failure message.
std::string AgentStates(const std::vector<vtest::FakeAgent *> &agents) {
  std::string out;
  for (vtest::FakeAgent *a : agents) {
    std::string how;
    out += "; agent " + a->app_id() + ": ";
    if (a->Running(&how))
      out += "running, " + std::to_string(a->ConnectionCount()) + " connections, " +
             std::to_string(OpenFdCount(a->pid())) + " fds";
    else
      out += how;
  }
  return out;
}

class Soak : public ::testing::Test {
 protected:
  // Runs cycle() n times (stopping at the first that fails), measuring after
  // a warm-up of a tenth of the cycles and at the end, and checks both are
  // flat. agents: the fake agents whose descriptors are watched too.
  // cycle() returns "" when it went well, else what failed; it marks each
  // of its steps in steps.
  void Run(const char *name, const std::function<std::string(int, Steps &)> &cycle,
           const std::vector<vtest::FakeAgent *> &agents) {
    const int n = Cycles();
    const int warm_up = n / 10 > 0 ? n / 10 : 1;
    auto agent_fds = [&agents] {
      int count = 0;
      for (vtest::FakeAgent *a : agents) count += OpenFdCount(a->pid());
      return count;
    };
    // At the end, the last cycle's connections may still be closing, here
    // (deferred releases) and in the agents (their own loop turn): wait,
    // bounded, for the counts to come back to the baseline, so that a busy
    // machine is not taken for a leak while a real one still shows.
    auto measure = [&agent_fds](const Figures *baseline) {
      vtest::RunLoopFor(5);  // lets deferred releases run
      if (baseline != nullptr) {
        const long long until = NowMs() + kSettleMs;
        while ((OpenFdCount() > baseline->fds || agent_fds() > baseline->agent_fds) && NowMs() < until)
          vtest::RunLoopFor(10);
      }
      Figures f;
      f.fds = OpenFdCount();
      f.agent_fds = agent_fds();
      f.heap = HeapInUse();
      return f;
    };
    Figures start;
    const long long began = NowMs();
    for (int i = 0; i < n; ++i) {
      // The agents report every request; taking the reports keeps their
      // queues (and so the agents' own cost) flat.
      if (i % 20 == 0)
        for (vtest::FakeAgent *a : agents) a->ClearRequests();
      if (i == warm_up) start = measure(nullptr);
      Steps steps;
      std::string failed = cycle(i, steps);
      if (!failed.empty()) {
        ADD_FAILURE() << name << ": cycle " << i << " of " << n << ", step \"" << steps.step() << "\": " << failed
                      << " (the step ran " << steps.elapsed_ms() << " ms, the soak " << (NowMs() - began) << " ms); "
                      << OpenFdCount() << " fds" << AgentStates(agents);
        return;
      }
    }
    Figures end = measure(&start);
    std::printf(
        "soak %s: %d cycles; after %d: %d fds, %d agent fds, %zu heap bytes; at the end: %d fds, %d agent "
        "fds, %zu heap bytes\n",
        name, n, warm_up, start.fds, start.agent_fds, start.heap, end.fds, end.agent_fds, end.heap);
    EXPECT_LE(end.fds, start.fds);
    EXPECT_LE(end.agent_fds, start.agent_fds);
    EXPECT_LE(end.heap, start.heap + kHeapBound) << "heap grew by " << (end.heap - start.heap) << " bytes";
  }
};

// ---- ASR ----

struct AsrRecord {
  bool ready = false;
  int results = 0;
  std::string last;
};

void AsrConnection(velmora_ai_asr_h, int, int status, void *ud) {
  if (status == VELMORA_AI_ASR_CONNECTION_CONNECTED) static_cast<AsrRecord *>(ud)->ready = true;
}

void AsrResult(velmora_ai_asr_h, int, const char *result, void *ud) {
  auto *r = static_cast<AsrRecord *>(ud);
  ++r->results;
  r->last = result != nullptr ? result : "";
}

// One ASR cycle (see AsrCycles).
std::string AsrCycle(int, Steps &steps) {
  AsrRecord rec;
  velmora_ai_asr_info_h info = nullptr;
  velmora_ai_asr_info_create(&info);
  velmora_ai_asr_h h = nullptr;
  int ret = velmora_ai_asr_initialize(&h, info, AsrConnection, &rec);
  velmora_ai_asr_info_destroy(info);
  if (ret != 0) return "returned " + std::to_string(ret);
  velmora_ai_asr_set_recognition_result_cb(h, AsrResult, &rec);
  std::string failed;
  char *data = nullptr;
  steps.Begin("connect");
  if (!WaitFor([&] { return rec.ready; })) {
    failed = "no connection callback";
  } else if (steps.Begin("set_private_data"), (ret = velmora_ai_asr_set_private_data(h, "key", "value")) != 0) {
    failed = "returned " + std::to_string(ret);
  } else if (steps.Begin("get_private_data"), (ret = velmora_ai_asr_get_private_data(h, "key", &data)) != 0 ||
                                                  data == nullptr || std::string(data) != "value") {
    failed = "returned " + std::to_string(ret) + ", data " + (data != nullptr ? data : "(null)");
  } else if (steps.Begin("result events"), !WaitFor([&] { return rec.results == 2; }) || rec.last != "1") {
    failed = std::to_string(rec.results) + " of 2 results, the last \"" + rec.last + "\"";
  } else if (steps.Begin("start"), (ret = velmora_ai_asr_start(h, "en_US", 0)) != 0) {
    failed = "returned " + std::to_string(ret);
  }
  free(data);
  if (failed.empty()) steps.Begin("deinitialize");
  ret = velmora_ai_asr_deinitialize(h);
  if (ret != 0 && failed.empty()) failed = "returned " + std::to_string(ret);
  return failed;
}

// Connect, set and get private data (the get brings two result events),
// start, deinitialize.
TEST_F(Soak, AsrCycles) {
  vtest::InstallPackage(VELMORA_ASR_AGENT_ID);
  vtest::FakeAgent agent(VELMORA_ASR_AGENT_ID);
  agent.SetFlood(2, vtest::Str({{proto::kKeyMethod, proto::asr::kSendResult}, {proto::asr::kKeyEvent, "1"}}),
                 proto::asr::kKeyData);
  agent.SetAction(proto::asr::kGetPrivateData, vtest::Action::kFloodFirst);
  agent.SetReplyBundle(proto::asr::kGetPrivateData, vtest::Str({{proto::asr::kKeyData, "value"}}));
  Run("asr", AsrCycle, {&agent});
}

// Hostile clients of the same agent, from a child process: four
// connections at a time, each holding half of an 8 MiB frame and reading
// nothing; a connection the agent ends is replaced by a new one. The child
// stops when the test closes its end of the pipe; its exit status is the
// number of connections the agent ended (at most 255).
class HostileNeighbours {
 public:
  explicit HostileNeighbours(const std::string &socket_path) {
    int stop[2];
    if (pipe(stop) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(stop[1]);
      _exit(Run(socket_path, stop[0]));
    }
    close(stop[0]);
    stop_ = stop[1];
  }
  ~HostileNeighbours() { Stop(); }
  // The number of connections the agent ended, once the child has stopped.
  int Stop() {
    if (pid_ <= 0) return ended_;
    close(stop_);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    ended_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ended_;
  }

 private:
  static int Run(const std::string &socket_path, int stop) {
    alarm(600);
    constexpr int kCount = 4;
    int main_fd[kCount], callback[kCount];
    for (int i = 0; i < kCount; ++i) main_fd[i] = callback[i] = -1;
    int ended = 0;
    for (;;) {
      for (int i = 0; i < kCount; ++i) {
        if (main_fd[i] >= 0) continue;
        main_fd[i] = SendHello(socket_path, proto::kPortName, "org.test.hostile", &callback[i]);
        if (main_fd[i] >= 0 && HelloAnswer(main_fd[i], false, 5000) == 1)
          WriteUnlessPeerCloses(main_fd[i], Le32(8u << 20) + std::string(64 * 1024, 'h'));
      }
      struct pollfd p[kCount + 1];
      p[0] = {stop, POLLIN, 0};
      for (int i = 0; i < kCount; ++i) p[i + 1] = {main_fd[i], POLLIN, 0};
      if (poll(p, kCount + 1, 1000) < 0 && errno != EINTR) return ended;
      if (p[0].revents != 0) return ended;
      for (int i = 0; i < kCount; ++i) {
        if (p[i + 1].revents == 0) continue;
        char byte;
        if (recv(main_fd[i], &byte, 1, MSG_DONTWAIT) > 0) continue;
        close(main_fd[i]);
        close(callback[i]);
        main_fd[i] = callback[i] = -1;
        if (ended < 255) ++ended;
      }
    }
  }

  pid_t pid_ = -1;
  int stop_ = -1;
  int ended_ = 0;
};

// The ASR cycles beside hostile clients of the same agent, which may take
// no more than their share: every cycle must still pass, with the
// application's descriptors and heap flat. The agent ends a hostile
// connection after 0.5 s.
TEST_F(Soak, AsrCyclesBesideHostileClients) {
  vtest::InstallPackage(VELMORA_ASR_AGENT_ID);
  setenv("VELMORA_RPC_FRAME_TIMEOUT_MS", "500", 1);
  vtest::FakeAgent agent(VELMORA_ASR_AGENT_ID);
  unsetenv("VELMORA_RPC_FRAME_TIMEOUT_MS");
  agent.SetFlood(2, vtest::Str({{proto::kKeyMethod, proto::asr::kSendResult}, {proto::asr::kKeyEvent, "1"}}),
                 proto::asr::kKeyData);
  agent.SetAction(proto::asr::kGetPrivateData, vtest::Action::kFloodFirst);
  agent.SetReplyBundle(proto::asr::kGetPrivateData, vtest::Str({{proto::asr::kKeyData, "value"}}));
  HostileNeighbours hostile(vtest::RuntimeDir() + "/" + VELMORA_ASR_AGENT_ID + "." + proto::kPortName);
  Run("asr beside hostile clients", AsrCycle, {});
  std::printf("hostile connections the agent ended: %d\n", hostile.Stop());
}

// ---- NLU ----

struct NluRecord {
  bool ready = false;
  int actions = 0;
};

void NluConnection(velmora_ai_nlu_h, int, int status, void *ud) {
  if (status == VELMORA_AI_NLU_CONNECTION_CONNECTED) static_cast<NluRecord *>(ud)->ready = true;
}

void NluAction(velmora_ai_nlu_h, char *result, void *ud) {
  ++static_cast<NluRecord *>(ud)->actions;
  free(result);
}

// Connect, get an intent (which brings two action results), set the
// locale, deinitialize.
TEST_F(Soak, NluCycles) {
  vtest::InstallPackage(VELMORA_NLU_AGENT_ID);
  vtest::FakeAgent agent(VELMORA_NLU_AGENT_ID);
  agent.SetFlood(2, vtest::Str({{proto::kKeyMethod, proto::nlu::kHandleUttResponse}}), proto::nlu::kKeyUttResult);
  agent.SetAction(proto::nlu::kGetIntent, vtest::Action::kFloodFirst);
  agent.SetReplyBundle(proto::nlu::kGetIntent, vtest::Str({{proto::nlu::kKeyResult, "{\"intent\":\"volume_up\"}"}}));
  Run("nlu",
      [](int, Steps &steps) {
        NluRecord rec;
        velmora_ai_nlu_info_h info = nullptr;
        velmora_ai_nlu_info_create(&info);
        velmora_ai_nlu_h h = nullptr;
        int ret = velmora_ai_nlu_initialize(&h, info, NluConnection, &rec);
        velmora_ai_nlu_info_destroy(info);
        if (ret != 0) return "returned " + std::to_string(ret);
        velmora_ai_nlu_set_action_excution_cb(h, NluAction, &rec);
        std::string failed;
        char *intent = nullptr;
        steps.Begin("connect");
        if (!WaitFor([&] { return rec.ready; })) {
          failed = "no connection callback";
        } else if (steps.Begin("get_intent"), (ret = velmora_ai_nlu_get_intent(h, "volume up", &intent)) != 0 ||
                                                  intent == nullptr ||
                                                  std::string(intent) != "{\"intent\":\"volume_up\"}") {
          failed = "returned " + std::to_string(ret) + ", intent " + (intent != nullptr ? intent : "(null)");
        } else if (steps.Begin("action results"), !WaitFor([&] { return rec.actions == 2; })) {
          failed = std::to_string(rec.actions) + " of 2 action results";
        } else if (steps.Begin("set_locale"), (ret = velmora_ai_nlu_set_locale(h, "en-US")) != 0) {
          failed = "returned " + std::to_string(ret);
        }
        free(intent);
        if (failed.empty()) steps.Begin("deinitialize");
        ret = velmora_ai_nlu_deinitialize(h);
        if (ret != 0 && failed.empty()) failed = "returned " + std::to_string(ret);
        return failed;
      },
      {&agent});
}

// ---- voice typing ----

struct VtRecord {
  bool ready = false;
  int results = 0;
  std::string asr;
  std::string nlu;
};

VtRecord *g_vt = nullptr;

void VtConnection(int, int status, void *) {
  if (status == 0) g_vt->ready = true;
}

void VtResult(const char *asr, const char *nlu, void *) {
  ++g_vt->results;
  g_vt->asr = asr != nullptr ? asr : "(null)";
  g_vt->nlu = nlu != nullptr ? nlu : "(null)";
}

// Connect both agents, switch silence detection (the ASR agent answers with
// a final result, which goes through the NLU agent to the application),
// start, deinitialize.
TEST_F(Soak, VoiceTypingCycles) {
  vtest::InstallPackage(VELMORA_ASR_AGENT_ID);
  vtest::InstallPackage(VELMORA_NLU_AGENT_ID);
  vtest::FakeAgent asr(VELMORA_ASR_AGENT_ID);
  vtest::FakeAgent nlu(VELMORA_NLU_AGENT_ID);
  asr.SetFlood(1, vtest::Str({{proto::kKeyMethod, proto::asr::kSendResult}, {proto::asr::kKeyEvent, "0"}}),
               proto::asr::kKeyData);
  asr.SetAction(proto::asr::kSetSilenceDetection, vtest::Action::kFloodFirst);
  nlu.SetReplyBundle(proto::nlu::kGetIntent, vtest::Str({{proto::nlu::kKeyResult, "{\"intent\":\"send\"}"}}));
  Run("voice typing",
      [](int, Steps &steps) {
        VtRecord rec;
        g_vt = &rec;
        int ret = velmora_ai_voicetyping_initialize(VtConnection, nullptr);
        if (ret != 0) {
          g_vt = nullptr;
          return "returned " + std::to_string(ret);
        }
        velmora_ai_voicetyping_set_result_cb(VtResult, nullptr);
        std::string failed;
        steps.Begin("connect");
        if (!WaitFor([&] { return rec.ready; })) {
          failed = "no connection callback";
        } else if (steps.Begin("set_silence_detection"), (ret = velmora_ai_voicetyping_set_silence_detection(1)) != 0) {
          failed = "returned " + std::to_string(ret);
        } else if (steps.Begin("result"),
                   !WaitFor([&] { return rec.results == 1; }) || rec.asr != "0" || rec.nlu != "{\"intent\":\"send\"}") {
          failed = std::to_string(rec.results) + " of 1 results, the last \"" + rec.asr + "\" / " + rec.nlu;
        } else if (steps.Begin("start"), (ret = velmora_ai_voicetyping_start()) != 0) {
          failed = "returned " + std::to_string(ret);
        }
        if (failed.empty()) steps.Begin("deinitialize");
        ret = velmora_ai_voicetyping_deinitialize();
        if (ret != 0 && failed.empty()) failed = "returned " + std::to_string(ret);
        g_vt = nullptr;
        return failed;
      },
      {&asr, &nlu});
}

}  // namespace
}  // namespace reltest
