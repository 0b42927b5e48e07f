// What other users and hostile peers can reach: the runtime folder and its
// sockets, peers of another user id, peer text in the log, private data in
// the log, and names from a peer used in paths.
#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <VelmoraAIAppProxy.h>
#include <app_common.h>
#include <package_manager.h>
#include <rpc_port.h>

#include "apps.h"
#include "fake_agent.h"
#include "raw_agent.h"
#include "test_env.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace reltest {
namespace {

using vtest::ScopedEnv;

constexpr uid_t kNobody = 65534;

std::string SelfId() {
  char *id = nullptr;
  app_get_id(&id);
  std::string out = id != nullptr ? id : "";
  free(id);
  return out;
}

std::string MakeTempDir() {
  std::string path = "/tmp/vs-XXXXXX";
  return mkdtemp(&path[0]) != nullptr ? path : std::string();
}

// A stub of this process on proto::kPortName with the default access check.
struct Stub {
  Stub() {
    rpc_port_stub_create(&h, proto::kPortName);
    rpc_port_stub_add_connected_event_cb(
        h, [](const char *, const char *, void *d) { ++*static_cast<int *>(d); }, &connected);
  }
  ~Stub() { rpc_port_stub_destroy(h); }
  rpc_port_stub_h h = nullptr;
  int connected = 0;
};

mode_t ModeOf(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// ---- the runtime folder ----

// The folder is created for the owner only, and every socket and lock file
// in it is reachable by the owner only, whichever way the folder is named.
TEST(RuntimeFolder, CreatedPrivateWithOwnerOnlyEntries) {
  const std::string base = MakeTempDir();
  ASSERT_FALSE(base.empty());
  struct Case {
    const char *name;
    const char *runtime_env;  // VELMORA_RUNTIME_DIR, or nullptr
    const char *xdg_env;      // XDG_RUNTIME_DIR, or nullptr
    std::string expected;
  } cases[] = {
      {"VELMORA_RUNTIME_DIR", "/a/b", nullptr, base + "/a/b"},
      {"XDG_RUNTIME_DIR", nullptr, "/xdg", base + "/xdg/velmora"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string runtime = c.runtime_env ? base + c.runtime_env : "";
    std::string xdg = c.xdg_env ? base + c.xdg_env : "";
    if (c.xdg_env) {
      ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
    }
    ScopedEnv r("VELMORA_RUNTIME_DIR", c.runtime_env ? runtime.c_str() : nullptr);
    ScopedEnv x("XDG_RUNTIME_DIR", c.xdg_env ? xdg.c_str() : nullptr);
    mode_t old_mask = umask(0);  // the modes must not depend on the caller's umask
    Stub stub;
    int ret = rpc_port_stub_listen(stub.h);
    umask(old_mask);
    ASSERT_EQ(ret, RPC_PORT_ERROR_NONE);

    mode_t dir_mode = ModeOf(c.expected);
    EXPECT_TRUE(S_ISDIR(dir_mode));
    EXPECT_EQ(dir_mode & 07777, 0700u);
    EXPECT_TRUE(S_ISSOCK(ModeOf(c.expected + "/" + SelfId() + "." + proto::kPortName)));
    int entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(c.expected)) {
      ++entries;
      EXPECT_EQ(ModeOf(e.path()) & 077, 0u) << e.path() << " is reachable by others";
    }
    EXPECT_GE(entries, 1);
  }
  std::filesystem::remove_all(base);
}

// A folder that others could write to, or that belongs to someone else, is
// used by neither side.
TEST(RuntimeFolder, RefusedWhenOthersCouldReplaceWhatIsInIt) {
  const std::string base = MakeTempDir();
  ASSERT_FALSE(base.empty());
  struct Case {
    const char *name;
    mode_t mode;
    bool other_owner;
    const char *logged;
  } cases[] = {
      {"world-writable", 0777, false, "writable by others"},
      {"group-writable", 0770, false, "writable by others"},
      {"another user's", 0700, true, "belongs to uid"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.other_owner && geteuid() != 0) {
      std::printf("skipped (needs root): %s\n", c.name);
      continue;
    }
    std::string dir = base + "/" + std::to_string(&c - cases);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    if (c.other_owner) {
      ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
    }
    ScopedEnv r("VELMORA_RUNTIME_DIR", dir.c_str());
    vtest::LogCapture log;
    Stub stub;
    EXPECT_EQ(rpc_port_stub_listen(stub.h), RPC_PORT_ERROR_IO_ERROR);
    rpc_port_proxy_h proxy = nullptr;
    ASSERT_EQ(rpc_port_proxy_create(&proxy), 0);
    EXPECT_EQ(rpc_port_proxy_connect(proxy, "org.test.anyone", proto::kPortName), RPC_PORT_ERROR_IO_ERROR);
    rpc_port_proxy_destroy(proxy);
    EXPECT_TRUE(log.Contains("", c.logged));
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "something was created in it";
  }
  std::filesystem::remove_all(base);
}

// ---- peers of another user ----

// A child process that drops to the unprivileged user (when uid is not
// ours) and sends a hello: 10 when connect was refused, else the answer
// (1 accept, 0 reject, 0x100 closed; 11, 12, 13 here).
int HelloFromUser(const std::string &socket_path, uid_t uid) {
  return RunInChild([&socket_path, uid] {
    if (uid != geteuid() && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) return 20;
    int fd = SendHello(socket_path, proto::kPortName, "org.test.other-user");
    if (fd == -EACCES) return 10;
    if (fd < 0) return 21;
    int answer = HelloAnswer(fd, false);
    close(fd);
    return answer == 1 ? 11 : answer == 0 ? 12 : answer == 0x100 ? 13 : 22;
  });
}

// The socket keeps other users out (the operating system refuses them);
// opened up to everyone, the agent still rejects a peer of another user id.
TEST(PeerOfAnotherUser, IsRejectedByDefault) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  const std::string dir = MakeTempDir();
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(chmod(dir.c_str(), 0711), 0);  // others may pass through, not list or write
  ScopedEnv r("VELMORA_RUNTIME_DIR", dir.c_str());
  const std::string socket_path = dir + "/" + SelfId() + "." + proto::kPortName;

  struct Case {
    const char *name;
    uid_t uid;
    mode_t socket_mode;  // 0: as the stub made it
    int outcome;
  } cases[] = {
      {"same user", geteuid(), 0, 11},
      {"other user, socket as made", kNobody, 0, 10},
      {"other user, socket opened to all", kNobody, 0666, 12},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Stub stub;
    ASSERT_EQ(rpc_port_stub_listen(stub.h), RPC_PORT_ERROR_NONE);
    if (c.socket_mode != 0) {
      ASSERT_EQ(chmod(socket_path.c_str(), c.socket_mode), 0);
    }
    vtest::LogCapture log;
    EXPECT_EQ(HelloFromUser(socket_path, c.uid), c.outcome);
    vtest::RunLoopFor(20);
    EXPECT_EQ(stub.connected, c.outcome == 11 ? 1 : 0);
    if (c.outcome == 12) {
      EXPECT_TRUE(log.Contains("RPC_PORT", "uid 65534 is not ours"));
    }
  }
  std::filesystem::remove_all(dir);
}

// ---- peer text in the log ----

// Text from a peer is an argument of the log's format, never the format:
// printf directives in it reach the log and the application as they are.
TEST(PeerText, IsLoggedVerbatim) {
  const std::string kHostile = "%s%n%x%p%99999999d";
  {
    SCOPED_TRACE("ASR event");
    std::unique_ptr<App> app = NewAsrApp();
    vtest::InstallPackage(app->agent_id());
    vtest::FakeAgent agent(app->agent_id());
    ASSERT_EQ(app->Init(), 0);
    ASSERT_TRUE(app->WaitReady());
    vtest::LogCapture log;
    agent.SendEvent(vtest::Str({{proto::kKeyMethod, proto::asr::kSendResult},
                                {proto::asr::kKeyEvent, "1"},
                                {proto::asr::kKeyData, kHostile}}),
                    "", kHostile);
    ASSERT_TRUE(vtest::RunLoopUntil([&] { return !app->events.empty(); }));
    EXPECT_EQ(app->events, std::vector<std::string>{kHostile});
    EXPECT_TRUE(log.Contains("VELMORA_AI_ASR", "appID(" + kHostile + ")"));
    EXPECT_TRUE(log.Contains("VELMORA_AI_ASR", "data(" + kHostile + ")"));
  }
  {
    SCOPED_TRACE("NLU event");
    std::unique_ptr<App> app = NewNluApp();
    vtest::InstallPackage(app->agent_id());
    vtest::FakeAgent agent(app->agent_id());
    ASSERT_EQ(app->Init(), 0);
    ASSERT_TRUE(app->WaitReady());
    vtest::LogCapture log;
    agent.SendEvent(
        vtest::Str({{proto::kKeyMethod, proto::nlu::kHandleUttResponse}, {proto::nlu::kKeyUttResult, kHostile}}), "",
        kHostile);
    ASSERT_TRUE(vtest::RunLoopUntil([&] { return !app->events.empty(); }));
    EXPECT_EQ(app->events, std::vector<std::string>{kHostile});
    EXPECT_TRUE(log.Contains("VELMORA_AI_NLU", "appID(" + kHostile + "), data(" + kHostile + ")"));
  }
  {
    SCOPED_TRACE("sender and port named in a hello");
    Stub stub;
    ASSERT_EQ(rpc_port_stub_listen(stub.h), RPC_PORT_ERROR_NONE);
    vtest::LogCapture log;
    int fd = SendHello(vtest::RuntimeDir() + "/" + SelfId() + "." + proto::kPortName, kHostile, kHostile);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(HelloAnswer(fd, true), 0);
    close(fd);
    EXPECT_TRUE(log.Contains("RPC_PORT", "refusing " + kHostile));
    EXPECT_TRUE(log.Contains("RPC_PORT", "asked for port " + kHostile));
  }
}

// ---- private data ----

// Neither the data the application sets nor the data an agent hands back
// appears in any log line, also when the agent fails the request.
TEST(PrivateData, IsNeverLogged) {
  const std::string kSecret = "pr1vate-" + std::to_string(getpid());
  vtest::InstallPackage(VELMORA_ASR_AGENT_ID);
  vtest::FakeAgent agent(VELMORA_ASR_AGENT_ID);
  vtest::LogCapture log;
  velmora_ai_asr_info_h info = nullptr;
  velmora_ai_asr_info_create(&info);
  velmora_ai_asr_h h = nullptr;
  bool ready = false;
  ASSERT_EQ(velmora_ai_asr_initialize(
                &h, info, [](velmora_ai_asr_h, int, int s, void *d) { *static_cast<bool *>(d) |= s == 0; }, &ready),
            0);
  velmora_ai_asr_info_destroy(info);
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return ready; }));

  for (int agent_ret : {0, -1}) {
    agent.SetReturn("", agent_ret);
    agent.SetReplyBundle(proto::asr::kGetPrivateData, vtest::Str({{proto::asr::kKeyData, kSecret + "-reply"}}));
    EXPECT_EQ(velmora_ai_asr_set_private_data(h, "key", (kSecret + "-data").c_str()),
              agent_ret == 0 ? 0 : VELMORA_AI_ASR_ERROR_OPERATION_FAILED);
    char *data = nullptr;
    velmora_ai_asr_get_private_data(h, "key", &data);
    if (agent_ret == 0) {
      EXPECT_STREQ(data, (kSecret + "-reply").c_str());
    }
    free(data);
  }
  EXPECT_EQ(velmora_ai_asr_deinitialize(h), 0);
  std::vector<vtest::Request> requests = agent.Requests();
  EXPECT_GE(requests.size(), 4u);
  ASSERT_GT(log.lines().size(), 10u);
  for (const vtest::LogCapture::Line &line : log.lines())
    EXPECT_EQ(line.msg.find("pr1vate-"), std::string::npos) << line.tag << ": " << line.msg;
}

// ---- names from a peer in paths ----

// Package ids, application ids and port names become one path component in
// their folder, or nothing: names that would reach outside it are refused
// before anything is opened, wherever they come from (an application's
// call, the environment, a peer's hello).
TEST(PeerPaths, StayInsideTheFolderTheyName) {
  // Bait outside the packages and runtime folders, where ".." would lead.
  const std::string outside = std::filesystem::path(vtest::PackagesDir()).parent_path().string();
  const std::string bait = "vbait-" + std::to_string(getpid());
  {
    FILE *f = fopen((outside + "/" + bait + ".package").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("exec=/bin/true\n", f);
    fclose(f);
  }
  const std::string runtime_outside =
      std::filesystem::path(vtest::RuntimeDir()).parent_path().string() + "/" + bait + "." + proto::kPortName;
  int bait_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, runtime_outside.c_str(), runtime_outside.size() + 1);
  ASSERT_EQ(bind(bait_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(bait_fd, 4), 0);

  const std::vector<std::string> names = {"../" + bait,         "./../" + bait, "x/../../" + bait,
                                          outside + "/" + bait, "..",           "." + bait};
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    package_info_h info = nullptr;
    EXPECT_EQ(package_info_create(name.c_str(), &info), PACKAGE_MANAGER_ERROR_NO_SUCH_PACKAGE);
    EXPECT_EQ(info, nullptr);

    rpc_port_proxy_h proxy = nullptr;
    ASSERT_EQ(rpc_port_proxy_create(&proxy), 0);
    EXPECT_EQ(rpc_port_proxy_connect(proxy, name.c_str(), proto::kPortName), RPC_PORT_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(rpc_port_proxy_connect(proxy, "org.test.anyone", name.c_str()), RPC_PORT_ERROR_INVALID_PARAMETER);
    rpc_port_proxy_destroy(proxy);
    rpc_port_stub_h stub = nullptr;
    EXPECT_EQ(rpc_port_stub_create(&stub, name.c_str()), RPC_PORT_ERROR_INVALID_PARAMETER);
    {
      ScopedEnv id("VELMORA_APP_ID", name.c_str());
      Stub listener;
      EXPECT_EQ(rpc_port_stub_listen(listener.h), RPC_PORT_ERROR_INVALID_PARAMETER);
    }
    {
      Stub listener;
      ASSERT_EQ(rpc_port_stub_listen(listener.h), RPC_PORT_ERROR_NONE);
      vtest::LogCapture log;
      const std::string path = vtest::RuntimeDir() + "/" + SelfId() + "." + proto::kPortName;
      for (const auto &hello :
           {std::make_pair(std::string(proto::kPortName), name), std::make_pair(name, std::string("ok"))}) {
        int fd = SendHello(path, hello.first, hello.second);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(HelloAnswer(fd, true), 0x100) << "a hello naming a path was answered";
        close(fd);
      }
      EXPECT_TRUE(log.Contains("RPC_PORT", "malformed hello"));
      EXPECT_EQ(listener.connected, 0);
    }
  }
  // The library's proxy refuses too, and nothing ever knocked on the bait.
  rpc_port_proxy_VelmoraAIAppPort_callback_s callbacks = {nullptr, nullptr, nullptr};
  rpc_port_proxy_VelmoraAIAppPort_h h = nullptr;
  ASSERT_EQ(rpc_port_proxy_VelmoraAIAppPort_create(("../" + bait).c_str(), &callbacks, nullptr, &h), 0);
  EXPECT_NE(rpc_port_proxy_VelmoraAIAppPort_connect(h), 0);
  rpc_port_proxy_VelmoraAIAppPort_destroy(h);
  EXPECT_LT(accept4(bait_fd, nullptr, nullptr, SOCK_NONBLOCK), 0) << "a connection reached the bait socket";
  close(bait_fd);
  unlink(runtime_outside.c_str());
  unlink((outside + "/" + bait + ".package").c_str());
}

}  // namespace
}  // namespace reltest
