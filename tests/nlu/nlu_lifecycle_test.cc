// Connection lifecycle of an NLU handle against the fake agent: initialize,
// the connected, rejected and disconnected events, deinitialize; the info
// object, the installed check and the error names.
#include <linux/capability.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nlu_test_util.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace {

using nlutest::AllRequests;
using nlutest::kTag;
using nlutest::NluAgentTest;
using nlutest::Recorder;
using nlutest::RequestCase;

// Index of the first captured line containing text, or -1.
int IndexOf(const vtest::LogCapture &log, const std::string &text) {
  const auto &lines = log.lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    // The index counts captured lines of every tag, not just kTag ones, so it can be compared with
    // log.lines().size() taken at some other moment.
    if (lines[i].tag == kTag && lines[i].msg.find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

using NluLifecycleTest = NluAgentTest;

// Lowers the effective capabilities that let root ignore file permissions.
bool DropFileCapabilities() {
  // Version 3 of the capability call describes 64 capabilities as two 32-bit words, which is why
  // data has two elements. Pid 0 means the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  // The quotient picks the word and the remainder the bit: CAP_DAC_OVERRIDE is 1, so data[0] loses
  // mask 0x2. The effective set is cleared and the permitted set kept; lowering capabilities needs
  // no privilege, so this also works when the test is not run as root.
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) data[cap / 32].effective &= ~(1u << (cap % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

// Pins the order of a successful connection: initialize returns with nothing reported, the
// connected handler queues two notifications, and later loop turns deliver the state before the
// connection result. The same handle is then used to check what deinitialize sends and reports.
TEST_F(NluLifecycleTest, ConnectionIsReportedFromLaterLoopTurnsStateFirst) {
  vtest::LogCapture log;
  std::vector<int> log_size_at_call;
  // The hook runs for each recorded callback and notes how many log lines existed by then, which
  // lets the log position of the connected handler be compared with the moment of each callback.
  rec_.after = [&](const std::string &) { log_size_at_call.push_back(static_cast<int>(log.lines().size())); };

  Initialize();
  EXPECT_TRUE(rec_.calls.empty()) << "nothing is reported from inside initialize";
  EXPECT_FALSE(nlu_->connected);
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return rec_.calls.size() == 2; }));
  // A state entry reads previous then current state. In a connection entry the second number is 0
  // for connected, 1 for disconnected and 2 for rejected, as the other tests here show.
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"state 0 1", "conn 0 0"}));
  EXPECT_EQ(rec_.seen_handle, nlu_);
  EXPECT_FALSE(rec_.wrong_user_data);

  // Both notifications ran after the connected handler had finished.
  int armed = IndexOf(log, "[PROXY] state_changed_cb and connect_cb will be called");
  ASSERT_GE(armed, 0);
  ASSERT_EQ(log_size_at_call.size(), 2u);
  // The array holds counts while armed is an index, so less-than means the line was already
  // written: with armed at 4, the first callback must have seen at least 5 lines.
  EXPECT_LT(armed, log_size_at_call[0]);
  EXPECT_LT(IndexOf(log, "[ENTER] __state_changed_cb"), IndexOf(log, "[ENTER] __connect_cb"));

  // The delegate registration is the only thing sent on connection.
  std::vector<vtest::Request> requests = agent_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].msg_id, 2);
  EXPECT_FALSE(requests[0].once);

  velmora_ai_nlu_client_s *client = Client();
  EXPECT_TRUE(nlu_->connected);
  EXPECT_EQ(client->mode, 1);
  EXPECT_EQ(client->prev_state, 0);
  EXPECT_EQ(client->curr_state, 1);
  EXPECT_EQ(client->timers, nullptr);

  // Deinitialize asks the agent to drop the delegate and reports the state.
  rec_.after = nullptr;
  // Forgets the registration request, so the wait below can be satisfied only by what deinitialize
  // sends.
  agent_->ClearRequests();
  ASSERT_EQ(velmora_ai_nlu_deinitialize(nlu_), VELMORA_AI_NLU_ERROR_NONE);
  // The handle is gone after a successful deinitialize, so the fixture's pointer is cleared and
  // cannot be used again.
  nlu_ = nullptr;
  // Only the last entry is compared because the two connection notifications are still in the
  // list.
  EXPECT_EQ(rec_.calls.back(), "state 1 0");
  ASSERT_TRUE(agent_->WaitForRequests(1));
  EXPECT_EQ(agent_->Requests()[0].msg_id, 3);
  EXPECT_TRUE(log.Contains(kTag, "[PROXY] deinitialized"));
}

// The connection itself succeeds but the agent answers the delegate registration with -1. The
// handle then counts as connected while its state stays 0 and no notification is queued, so the
// application hears of neither success nor failure.
TEST_F(NluLifecycleTest, RefusedDelegateLeavesHandleConnectedButUntold) {
  // Must be set before Initialize, because the registration is sent as soon as the connection is
  // made.
  agent_->SetCbReturn(-1);
  vtest::LogCapture log;
  Initialize();
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return log.Contains(kTag, "[ERROR] Fail to set response callback"); }));
  // The error line alone does not show that nothing follows. Further loop turns give a wrongly
  // queued notification the chance to fire before the list is checked.
  vtest::RunLoopFor(50);
  EXPECT_TRUE(rec_.calls.empty());
  EXPECT_TRUE(nlu_->connected);
  EXPECT_EQ(Client()->curr_state, 0);
  EXPECT_EQ(Client()->timers, nullptr);
  EXPECT_EQ(log.Find(kTag, "[ERROR] Fail to set response callback")->prio, DLOG_ERROR);
}

TEST_F(NluLifecycleTest, InitializeRejectsNullArgumentsAndCreatesNothing) {
  velmora_ai_nlu_info_h info = nullptr;
  ASSERT_EQ(velmora_ai_nlu_info_create(&info), VELMORA_AI_NLU_ERROR_NONE);
  // A marker that is never dereferenced. If a refused call wrote to the out-parameter, even with
  // null, the comparison below would notice.
  velmora_ai_nlu_h untouched = reinterpret_cast<velmora_ai_nlu_h>(0x1);
  struct Case {
    const char *name;
    velmora_ai_nlu_h *out;
    velmora_ai_nlu_info_h info;
    velmora_ai_nlu_connection_status_changed_cb cb;
  };
  // Each row spoils exactly one argument and keeps the other two valid, so a failure points at one
  // missing check.
  const Case cases[] = {
      {"out", nullptr, info, Recorder::OnConnection},
      {"info", &untouched, nullptr, Recorder::OnConnection},
      {"callback", &untouched, info, nullptr},
  };
  for (const Case &c : cases) {
    // A fresh capture per row keeps the error line of an earlier row from satisfying this one.
    vtest::LogCapture log;
    EXPECT_EQ(velmora_ai_nlu_initialize(c.out, c.info, c.cb, &rec_), VELMORA_AI_NLU_ERROR_INVALID_PARAMETER) << c.name;
    // The code is printed as unsigned 32-bit hex: -22 becomes 0x100000000 - 22 = 0xffffffea.
    const auto *line = log.Find(kTag, "[velmora_ai_nlu_initialize] VELMORA_AI_NLU_ERROR_INVALID_PARAMETER(0xffffffea)");
    ASSERT_NE(line, nullptr) << c.name;
    EXPECT_EQ(line->prio, DLOG_ERROR);
    EXPECT_EQ(velmora_ai_nlu_client_get_size(), 0) << c.name;
    EXPECT_EQ(untouched, reinterpret_cast<velmora_ai_nlu_h>(0x1)) << c.name;
  }

  // Null user data is fine.
  velmora_ai_nlu_h nlu = nullptr;
  EXPECT_EQ(velmora_ai_nlu_initialize(&nlu, info, Recorder::OnConnection, nullptr), VELMORA_AI_NLU_ERROR_NONE);
  // No loop turn is taken between initialize and deinitialize. The handle is in the registry as
  // soon as initialize returns, before any connection exists.
  EXPECT_EQ(velmora_ai_nlu_client_get_size(), 1);
  EXPECT_EQ(velmora_ai_nlu_deinitialize(nlu), VELMORA_AI_NLU_ERROR_NONE);
  EXPECT_EQ(velmora_ai_nlu_info_destroy(info), VELMORA_AI_NLU_ERROR_NONE);
}

// With valid arguments and no agent to reach, initialize has already entered its work when it
// fails, so it has to take the client back out of the registry and null the caller's handle. A
// refused argument, by contrast, leaves the out-parameter untouched.
TEST_F(NluLifecycleTest, ConnectFailureUnwindsToEmptyRegistry) {
  agent_.reset();  // installed, not running, nothing to start
  vtest::LogCapture log;
  velmora_ai_nlu_info_h info = nullptr;
  ASSERT_EQ(velmora_ai_nlu_info_create(&info), VELMORA_AI_NLU_ERROR_NONE);
  // Starts non-null so that the null seen afterwards proves initialize wrote it.
  velmora_ai_nlu_h nlu = reinterpret_cast<velmora_ai_nlu_h>(0x1);
  EXPECT_EQ(velmora_ai_nlu_initialize(&nlu, info, Recorder::OnConnection, &rec_),
            VELMORA_AI_NLU_ERROR_SERVICE_UNAVAILABLE);
  EXPECT_EQ(nlu, nullptr);
  EXPECT_EQ(velmora_ai_nlu_client_get_size(), 0);
  const auto *line = log.Find(kTag, "[ERROR] Failed to connect rpc port. err = ");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->prio, DLOG_WARN);
  // The failure was returned directly, so no connection callback may arrive later as a second
  // report of it.
  vtest::RunLoopFor(50);
  EXPECT_TRUE(rec_.calls.empty());
  EXPECT_EQ(velmora_ai_nlu_info_destroy(info), VELMORA_AI_NLU_ERROR_NONE);
}

// An agent whose package names a file that is not there cannot be started:
// initialize says so at once (no connection callback follows), and the log
// says which file and why, not that the agent refused.
TEST_F(NluLifecycleTest, AnAgentThatCannotBeStartedIsUnavailableAndTheLogSaysWhy) {
  agent_.reset();
  vtest::InstallPackage(VELMORA_NLU_AGENT_ID, "/nonexistent/velmora-nlu-agent");
  vtest::LogCapture log;
  velmora_ai_nlu_info_h info = nullptr;
  ASSERT_EQ(velmora_ai_nlu_info_create(&info), VELMORA_AI_NLU_ERROR_NONE);
  velmora_ai_nlu_h nlu = nullptr;
  EXPECT_EQ(velmora_ai_nlu_initialize(&nlu, info, Recorder::OnConnection, &rec_),
            VELMORA_AI_NLU_ERROR_SERVICE_UNAVAILABLE);
  EXPECT_EQ(nlu, nullptr);
  // The line is looked up under the RPC_PORT tag, not kTag, since the reason for the failed start
  // is logged by the port layer and not by the NLU proxy.
  EXPECT_TRUE(log.Contains("RPC_PORT", "cannot start /nonexistent/velmora-nlu-agent for " VELMORA_NLU_AGENT_ID
                                       ": No such file or directory"));
  vtest::RunLoopFor(50);
  EXPECT_TRUE(rec_.calls.empty());
  EXPECT_EQ(velmora_ai_nlu_info_destroy(info), VELMORA_AI_NLU_ERROR_NONE);
  // Installs the package again without the bad path, so that tests running later in this process
  // can start the agent.
  vtest::InstallPackage(VELMORA_NLU_AGENT_ID);
}

// Takes all access away from the agent's socket and checks that initialize reports
// PERMISSION_DENIED and unwinds. A forked child makes the attempt because root's capabilities
// would otherwise let it connect in spite of the mode, and dropping them here would affect the
// rest of the test process.
TEST_F(NluLifecycleTest, PermissionRefusalUnwindsToEmptyRegistry) {
  std::string socket;
  for (const auto &entry : std::filesystem::directory_iterator(vtest::RuntimeDir())) {
    // The prefix test, rfind at position 0, accepts a socket name that continues after the agent
    // id.
    if (entry.is_socket() && entry.path().filename().string().rfind(VELMORA_NLU_AGENT_ID, 0) == 0) {
      socket = entry.path().string();
    }
  }
  ASSERT_FALSE(socket.empty()) << "the agent's socket was not found";
  // The installed answer is kept for the life of the process, so asking here, with full rights,
  // hands the child a ready answer through fork.
  ASSERT_EQ(__is_nlu_agent_installed(), 1);
  velmora_ai_nlu_info_h info = nullptr;
  ASSERT_EQ(velmora_ai_nlu_info_create(&info), VELMORA_AI_NLU_ERROR_NONE);
  // Connecting to a Unix socket on Linux needs write permission on its file; mode 0 denies that to
  // anyone without CAP_DAC_OVERRIDE.
  ASSERT_EQ(chmod(socket.c_str(), 0), 0);

  // The refusal is made in a child that cannot override file permissions; it
  // does not run the main loop, whose epoll set it shares with this process.
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    // Exit code 100 cannot be confused with a check result, because the five bits below add up to
    // at most 31.
    if (!DropFileCapabilities()) _exit(100);
    vtest::LogCapture log;
    velmora_ai_nlu_h nlu = reinterpret_cast<velmora_ai_nlu_h>(0x1);
    int ret = velmora_ai_nlu_initialize(&nlu, info, Recorder::OnConnection, &rec_);
    // Assertion failures recorded in the child would be lost with its memory, so each check sets
    // one bit and the exit status carries them to the parent. A status of 5, for example, means a
    // wrong result (1) and a registry that is not empty (4).
    int failures = 0;
    if (ret != VELMORA_AI_NLU_ERROR_PERMISSION_DENIED) failures |= 1;
    if (nlu != nullptr) failures |= 2;
    if (velmora_ai_nlu_client_get_size() != 0) failures |= 4;
    const auto *line = log.Find(kTag, "[ERROR] permission error");
    if (line == nullptr || line->prio != DLOG_WARN) failures |= 8;
    if (!rec_.calls.empty()) failures |= 16;
    // Using _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Restored before the status is judged, since a failed ASSERT returns at once and would leave
  // the agent's socket unreachable.
  chmod(socket.c_str(), 0700);
  // The exit status is meaningful only for a normal exit; a child killed by a signal has to fail
  // here first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 result, 2 handle, 4 registry, 8 log, 16 callbacks, 100 capset";
  EXPECT_EQ(velmora_ai_nlu_info_destroy(info), VELMORA_AI_NLU_ERROR_NONE);
}

// Every request fails with NOT_CONNECTED before the connection is made:
// right after initialize, and after a rejection (which keeps the proxy).
class NluNotConnectedTest : public NluAgentTest, public ::testing::WithParamInterface<bool> {};

TEST_P(NluNotConnectedTest, RequestsFailNotConnected) {
  const bool rejected = GetParam();
  // The refusal has to be arranged before Initialize starts the connection.
  if (rejected) agent_->SetAccept(false);
  Initialize();
  // With the parameter false no loop turn is taken, so the requests below meet a handle whose
  // connection is still pending.
  if (rejected) {
    ASSERT_TRUE(vtest::RunLoopUntil([&] { return !rec_.calls.empty(); }));
    EXPECT_EQ(rec_.calls, (std::vector<std::string>{"conn -13 2"}));
    // The kept proxy is what separates a rejection from a disconnection, which nulls rpc_h and
    // makes some requests fail with another code.
    EXPECT_NE(nlu_->rpc_h, nullptr);
    EXPECT_EQ(Client()->curr_state, 0);
  }
  for (const RequestCase &c : AllRequests()) {
    vtest::LogCapture log;
    EXPECT_EQ(c.call(nlu_), VELMORA_AI_NLU_ERROR_NOT_CONNECTED) << c.name;
    EXPECT_TRUE(log.Contains(kTag, "[ERROR] Not connected")) << c.name;
  }
  // Registration needs no connection.
  EXPECT_EQ(velmora_ai_nlu_set_action_excution_cb(nlu_, Recorder::OnAction, &rec_), VELMORA_AI_NLU_ERROR_NONE);
  EXPECT_EQ(velmora_ai_nlu_set_error_cb(nlu_, Recorder::OnError, &rec_), VELMORA_AI_NLU_ERROR_NONE);

  // Drops the rejection entry, so the comparison below sees just what deinitialize reports.
  rec_.calls.clear();
  ASSERT_EQ(velmora_ai_nlu_deinitialize(nlu_), VELMORA_AI_NLU_ERROR_NONE);
  nlu_ = nullptr;
  // Deinitialize reports the state even when it does not change: the handle never left state 0,
  // yet the callback still comes.
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"state 0 0"}));
}

INSTANTIATE_TEST_SUITE_P(BeforeConnectedAndRejected, NluNotConnectedTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "Rejected" : "Connecting"; });

// After a disconnection the handle survives but its proxy pointer is null. Requests then fail with
// one of two codes, depending on whether they test the connected flag or the proxy first, and the
// table from AllRequests says which applies to each.
TEST_F(NluLifecycleTest, DisconnectionClearsProxyAndRequestsFailByTheirChecks) {
  Connect();
  agent_->Disconnect();
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return !rec_.calls.empty(); }));
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"conn 0 1"}));
  EXPECT_FALSE(nlu_->connected);
  EXPECT_EQ(nlu_->rpc_h, nullptr);
  // Losing the connection is reported through the connection callback alone; the cached state
  // stays at 1 until deinitialize.
  EXPECT_EQ(Client()->curr_state, 1);

  for (const RequestCase &c : AllRequests()) {
    vtest::LogCapture log;
    EXPECT_EQ(c.call(nlu_), c.after_disconnection) << c.name;
    // The expected message follows from the expected code: NOT_CONNECTED comes from the connection
    // check, the other code from the proxy check.
    const char *message = c.after_disconnection == VELMORA_AI_NLU_ERROR_NOT_CONNECTED ? "[ERROR] Not connected"
                                                                                      : "[ERROR] rpc handle is NULL";
    EXPECT_TRUE(log.Contains(kTag, message)) << c.name;
  }
  // The proxy check comes before the argument checks.
  EXPECT_EQ(velmora_ai_nlu_set_locale(nlu_, nullptr), VELMORA_AI_NLU_ERROR_OPERATION_FAILED);
  // Null arguments do not change the answer here either, because get_intent tests the connection
  // before it looks at them.
  EXPECT_EQ(velmora_ai_nlu_get_intent(nlu_, nullptr, nullptr), VELMORA_AI_NLU_ERROR_NOT_CONNECTED);

  // Unlike before the connection, where the proxy exists and registration succeeds, the action
  // callback cannot be set or unset without a proxy. The state callback below has no such
  // requirement.
  EXPECT_EQ(velmora_ai_nlu_set_action_excution_cb(nlu_, Recorder::OnAction, &rec_),
            VELMORA_AI_NLU_ERROR_OPERATION_FAILED);
  EXPECT_EQ(velmora_ai_nlu_unset_action_excution_cb(nlu_), VELMORA_AI_NLU_ERROR_OPERATION_FAILED);
  EXPECT_EQ(velmora_ai_nlu_set_state_changed_cb(nlu_, Recorder::OnState, &rec_), VELMORA_AI_NLU_ERROR_NONE);

  // Deinitialize releases the abandoned proxy too (the sanitizer build checks
  // that nothing leaks).
  rec_.calls.clear();
  ASSERT_EQ(velmora_ai_nlu_deinitialize(nlu_), VELMORA_AI_NLU_ERROR_NONE);
  nlu_ = nullptr;
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"state 1 0"}));
}

TEST_F(NluLifecycleTest, DeinitializeDropsPendingConnectionNotifications) {
  Initialize();
  // The wait ends on the connected flag, which the handler sets before the queued notifications
  // get their turn. That leaves the handle in the narrow interval this test needs.
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return nlu_->connected; }));
  ASSERT_TRUE(rec_.calls.empty()) << "the notifications ran before the test could deinitialize";
  // One timer for the state and one for the connection result. Deinitialize must cancel both,
  // since either would otherwise fire for a released handle.
  ASSERT_EQ(g_list_length(Client()->timers), 2u);

  ASSERT_EQ(velmora_ai_nlu_deinitialize(nlu_), VELMORA_AI_NLU_ERROR_NONE);
  nlu_ = nullptr;
  // Runs the loop after the release, so a timer left behind would show up as an extra entry.
  vtest::RunLoopFor(100);
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"state 1 0"}));
}

TEST_F(NluLifecycleTest, DeinitializeDropsPendingStateNotification) {
  Connect();
  agent_->SendEvent(vtest::Str({{proto::kKeyMethod, proto::nlu::kSendSetState}, {proto::kKeyCurrState, "2"}}));
  // The handler stores the new state before the application is told of it, so waiting on the
  // cached value stops between the two.
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return Client()->curr_state == 2; }));
  ASSERT_TRUE(rec_.calls.empty());
  ASSERT_EQ(g_list_length(Client()->timers), 1u);

  ASSERT_EQ(velmora_ai_nlu_deinitialize(nlu_), VELMORA_AI_NLU_ERROR_NONE);
  nlu_ = nullptr;
  vtest::RunLoopFor(100);
  // The report starts from the cached state 2, although the application was never told of the
  // change from 1 to 2.
  EXPECT_EQ(rec_.calls, (std::vector<std::string>{"state 2 0"}));
}

// An application may deinitialize from inside any of its callbacks.
struct ReentryCase {
  // Doubles as the suffix of the generated test name, so it has to be unique and free of spaces.
  const char *name;
  enum { kRejected, kConnectNotification, kDisconnected, kEvent } how;
  const char *trigger;  // the call inside which the handle is deinitialized
  // Sent for kEvent cases; the other cases leave it empty.
  vtest::Entries event;
  // The full list of callbacks in order: those up to the trigger, then the state report made by
  // the nested deinitialize.
  std::vector<std::string> expected;
};

// Lets a failing test show the case name instead of the raw bytes of the struct. It must stay in
// the namespace of ReentryCase to be found.
void PrintTo(const ReentryCase &c, std::ostream *os) { *os << c.name; }

class NluDeinitFromCallbackTest : public NluAgentTest, public ::testing::WithParamInterface<ReentryCase> {};

// The recorder hook calls deinitialize while the library is still inside the callback that
// triggered it. The test then checks that the release succeeded and that the library, on
// returning, makes no further callback for the handle.
TEST_P(NluDeinitFromCallbackTest, HandleIsReleasedAndNothingFollows) {
  const ReentryCase &c = GetParam();
  // Starts at a value that is not the success code, so a hook that never ran cannot pass for a
  // successful release.
  int deinit_result = 1;
  bool done = false;
  rec_.after = [&](const std::string &call) {
    if (done || call != c.trigger) return;
    // Set before the call because deinitialize makes a state report of its own, which enters this
    // hook again.
    done = true;
    deinit_result = velmora_ai_nlu_deinitialize(nlu_);
    nlu_ = nullptr;
  };

  switch (c.how) {
    case ReentryCase::kRejected:
      agent_->SetAccept(false);
      Initialize();
      break;
    case ReentryCase::kConnectNotification:
      Initialize();
      break;
    case ReentryCase::kDisconnected:
      // The hook is already in place during Connect, but the callbacks of a normal connection
      // match none of the triggers used with this way or with kEvent.
      Connect();
      agent_->Disconnect();
      break;
    case ReentryCase::kEvent:
      Connect();
      // Stores the language callback needed by the FirstLanguage case; the other events do not use
      // it.
      ASSERT_EQ(velmora_ai_nlu_foreach_supported_languages(nlu_, Recorder::OnLanguage, &rec_),
                VELMORA_AI_NLU_ERROR_NONE);
      agent_->SendEvent(c.event);
      break;
  }
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return done; }));
  // Gives a second language, an error callback or a leftover timer the chance to appear before the
  // list is compared.
  vtest::RunLoopFor(50);
  EXPECT_EQ(deinit_result, VELMORA_AI_NLU_ERROR_NONE);
  EXPECT_EQ(velmora_ai_nlu_client_get_size(), 0);
  EXPECT_EQ(rec_.calls, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Callbacks, NluDeinitFromCallbackTest,
    ::testing::Values(
        ReentryCase{"Rejected", ReentryCase::kRejected, "conn -13 2", {}, {"conn -13 2", "state 0 0"}},
        ReentryCase{"ConnectNotification",
                    ReentryCase::kConnectNotification,
                    "conn 0 0",
                    {},
                    {"state 0 1", "conn 0 0", "state 1 0"}},
        ReentryCase{"Disconnected", ReentryCase::kDisconnected, "conn 0 1", {}, {"conn 0 1", "state 1 0"}},
        ReentryCase{"ActionResult",
                    ReentryCase::kEvent,
                    "action R",
                    vtest::Str({{proto::kKeyMethod, proto::nlu::kHandleUttResponse}, {proto::nlu::kKeyUttResult, "R"}}),
                    {"action R", "state 1 0"}},
        // The error callback is not called for a handle released meanwhile.
        ReentryCase{"ErrorReport",
                    ReentryCase::kEvent,
                    "action E",
                    vtest::Str({{proto::kKeyMethod, proto::nlu::kSendError}, {proto::nlu::kKeyUttResult, "E"}}),
                    {"action E", "state 1 0"}},
        // Nor is the second language.
        ReentryCase{"FirstLanguage",
                    ReentryCase::kEvent,
                    "lang en_US",
                    vtest::Str({{proto::kKeyMethod, proto::nlu::kForeachSupportedLanguages},
                                {proto::nlu::kKeyLanguage1, "en_US"},
                                {proto::nlu::kKeyLanguage2, "ko_KR"}}),
                    {"lang en_US", "state 1 0"}}),
    [](const ::testing::TestParamInfo<ReentryCase> &p) { return std::string(p.param.name); });

TEST_F(NluLifecycleTest, DeinitializeChecksItsHandle) {
  vtest::LogCapture log;
  EXPECT_EQ(velmora_ai_nlu_deinitialize(nullptr), VELMORA_AI_NLU_ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(log.Contains(kTag, "\033[0;31m* Critical * [PROXY] Invalid parameter\033[0;m"));
  // A handle the registry does not know. It lives on the stack, so deinitialize has to refuse it
  // after the id lookup without trying to release it.
  velmora_ai_nlu_s stray{};
  stray.client_id = -7;
  EXPECT_EQ(velmora_ai_nlu_deinitialize(&stray), VELMORA_AI_NLU_ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(log.Contains(kTag, "\033[0;31m* Critical * [ERROR] A handle is not available\033[0;m"));
}

TEST_F(NluLifecycleTest, InfoObjectChecksItsArguments) {
  vtest::LogCapture log;
  EXPECT_EQ(velmora_ai_nlu_info_create(nullptr), VELMORA_AI_NLU_ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(log.Contains(kTag, "[velmora_ai_nlu_info_create] VELMORA_AI_NLU_ERROR_INVALID_PARAMETER(0xffffffea)"));
  EXPECT_EQ(velmora_ai_nlu_info_destroy(nullptr), VELMORA_AI_NLU_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(velmora_ai_nlu_info_set_mode(nullptr, 0), VELMORA_AI_NLU_ERROR_INVALID_PARAMETER);

  velmora_ai_nlu_info_h info = nullptr;
  ASSERT_EQ(velmora_ai_nlu_info_create(&info), VELMORA_AI_NLU_ERROR_NONE);
  // The order of the rows matters: the refused modes come after 1 and must leave it stored, which
  // the check after initialize relies on.
  const struct {
    int mode;
    int result;
  } cases[] = {{0, VELMORA_AI_NLU_ERROR_NONE},
               {1, VELMORA_AI_NLU_ERROR_NONE},
               {2, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER},
               {-1, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER},
               {INT32_MIN, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER}};
  for (const auto &c : cases) {
    log.Clear();
    EXPECT_EQ(velmora_ai_nlu_info_set_mode(info, c.mode), c.result) << c.mode;
    // Compares two truth values, so the message must be present for a refused mode and absent for
    // an accepted one.
    EXPECT_EQ(log.Contains(kTag, "[PROXY] mode invalid parameter"), c.result != 0) << c.mode;
  }
  // The last valid mode (1) is what initialize copies.
  ASSERT_EQ(velmora_ai_nlu_initialize(&nlu_, info, Recorder::OnConnection, &rec_), VELMORA_AI_NLU_ERROR_NONE);
  EXPECT_EQ(Client()->mode, 1);
  log.Clear();
  // The handle is still alive here. Destroying the info is allowed because initialize took its own
  // copy of the mode.
  EXPECT_EQ(velmora_ai_nlu_info_destroy(info), VELMORA_AI_NLU_ERROR_NONE);
  EXPECT_TRUE(log.Contains(kTag, "[PROXY] destroy velmora_ai_nlu_info"));
}

// Shows that removing the package does not change an answer already given in this process, and
// that creating an info object still succeeds afterwards.
TEST_F(NluLifecycleTest, InstalledAnswerIsKeptForTheProcess) {
  EXPECT_EQ(__is_nlu_agent_installed(), 1);
  vtest::RemovePackage(VELMORA_NLU_AGENT_ID);
  EXPECT_EQ(__is_nlu_agent_installed(), 1);
  velmora_ai_nlu_info_h info = nullptr;
  EXPECT_EQ(velmora_ai_nlu_info_create(&info), VELMORA_AI_NLU_ERROR_NONE);
  EXPECT_EQ(velmora_ai_nlu_info_destroy(info), VELMORA_AI_NLU_ERROR_NONE);
  // The package list outlives this test, so the package is put back for those that follow.
  vtest::InstallPackage(VELMORA_NLU_AGENT_ID);
}

TEST(NluErrorNames, EveryCodeHasItsText) {
  // Texts are compared letter for letter, spelling included. NONE and INVALID_STATE have no text
  // of their own and share the fallback with the unlisted code 1.
  const struct {
    int code;
    const char *text;
  } cases[] = {
      {VELMORA_AI_NLU_ERROR_NONE, "Unknown Error"},
      {VELMORA_AI_NLU_ERROR_OUT_OF_MEMORY, "Out of Memory"},
      {VELMORA_AI_NLU_ERROR_PERMISSION_DENIED, "Permission Denied"},
      {VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, "Invalid Parameter"},
      {VELMORA_AI_NLU_ERROR_TIMED_OUT, "Time Out"},
      {VELMORA_AI_NLU_ERROR_NOT_SUPPORTED, "Not Supported"},
      {VELMORA_AI_NLU_ERROR_SERVICE_UNAVAILABLE, "Service Inavailable"},
      {VELMORA_AI_NLU_ERROR_NOT_CONNECTED, "Not Connected"},
      {VELMORA_AI_NLU_ERROR_OPERATION_FAILED, "Operation Failed"},
      {VELMORA_AI_NLU_ERROR_INVALID_STATE, "Unknown Error"},
      {1, "Unknown Error"},
  };
  for (const auto &c : cases) EXPECT_STREQ(__error_to_string(c.code), c.text) << c.code;
}

}  // namespace
