// Synchronous round trip of rpc_port_proxy_VelmoraAIAppPort_invoke_send
// against an agent that answers at once, beside two raw Unix-socket
// ping-pongs moving the same bytes between two processes: one answered by an
// Ecore fd handler (the main loop an agent runs), one fully blocking.
//
// Each benchmark takes one argument: 1 = both processes pinned to one CPU,
// 0 = unpinned. Compare only figures of the same placement.
#include <Ecore.h>
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <VelmoraAIAppProxy.h>
#include <bundle.h>
#include <rpc_port.h>

#include "bench_request.h"

namespace {

const char kAgentId[] = "org.velmora.bench.agent";

size_t g_request_size = 0;
size_t g_reply_size = 0;
cpu_set_t g_all_cpus;
pid_t g_agent_pid = -1;
pid_t g_ecore_server_pid = -1;
pid_t g_blocking_server_pid = -1;
int g_ecore_server_fd = -1;
int g_blocking_server_fd = -1;
rpc_port_proxy_VelmoraAIAppPort_h g_proxy = nullptr;
bool g_connected = false;

void Die(const char *what) {
  std::fprintf(stderr, "bench-rpc: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

bool ReadExact(int fd, char *buf, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool WriteExact(int fd, const char *buf, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, buf, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    buf += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Placement of this process and of every peer process.
void Place(bool pinned) {
  cpu_set_t set;
  if (pinned) {
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &g_all_cpus)) {
        CPU_SET(cpu, &set);
        break;
      }
    }
  } else {
    set = g_all_cpus;
  }
  for (pid_t pid : {static_cast<pid_t>(0), g_agent_pid, g_ecore_server_pid, g_blocking_server_pid}) {
    if (pid >= 0) sched_setaffinity(pid, sizeof(set), &set);
  }
}

// --- raw servers (forked before this process initialises Ecore) ---

struct EcoreServer {
  int fd;
  std::vector<char> in;
  size_t have = 0;
  std::vector<char> reply;
};

Eina_Bool OnEcoreServerReadable(void *data, Ecore_Fd_Handler *) {
  auto *s = static_cast<EcoreServer *>(data);
  ssize_t r = read(s->fd, s->in.data() + s->have, s->in.size() - s->have);
  if (r <= 0) {
    ecore_main_loop_quit();
    return ECORE_CALLBACK_CANCEL;
  }
  s->have += static_cast<size_t>(r);
  if (s->have == s->in.size()) {
    s->have = 0;
    if (!WriteExact(s->fd, s->reply.data(), s->reply.size())) ecore_main_loop_quit();
  }
  return ECORE_CALLBACK_RENEW;
}

pid_t ForkEcoreServer(int *client_fd) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) Die("socketpair");
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    close(sv[0]);
    ecore_app_no_system_modules();
    ecore_init();
    EcoreServer s{sv[1], std::vector<char>(g_request_size), 0, std::vector<char>(g_reply_size, 'r')};
    ecore_main_fd_handler_add(s.fd, ECORE_FD_READ, OnEcoreServerReadable, &s, nullptr, nullptr);
    ecore_main_loop_begin();
    ecore_shutdown();
    _exit(0);
  }
  close(sv[1]);
  *client_fd = sv[0];
  return pid;
}

pid_t ForkBlockingServer(int *client_fd) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) Die("socketpair");
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    close(sv[0]);
    std::vector<char> in(g_request_size), reply(g_reply_size, 'r');
    while (ReadExact(sv[1], in.data(), in.size()) &&
           WriteExact(sv[1], reply.data(), reply.size())) {
    }
    _exit(0);
  }
  close(sv[1]);
  *client_fd = sv[0];
  return pid;
}

// --- the agent and the proxy ---

pid_t StartAgent() {
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    setenv("VELMORA_APP_ID", kAgentId, 1);
    execl(BENCH_AGENT_PATH, BENCH_AGENT_PATH, static_cast<char *>(nullptr));
    _exit(127);
  }
  return pid;
}

void OnConnected(rpc_port_proxy_VelmoraAIAppPort_h, void *) {
  g_connected = true;
  ecore_main_loop_quit();
}
void OnDisconnected(rpc_port_proxy_VelmoraAIAppPort_h, void *) { g_connected = false; }
void OnRejected(rpc_port_proxy_VelmoraAIAppPort_h, void *) { ecore_main_loop_quit(); }

Eina_Bool OnTimeout(void *) {
  ecore_main_loop_quit();
  return ECORE_CALLBACK_CANCEL;
}

void ConnectProxy() {
  rpc_port_proxy_VelmoraAIAppPort_callback_s cbs = {OnConnected, OnDisconnected, OnRejected};
  if (rpc_port_proxy_VelmoraAIAppPort_create(kAgentId, &cbs, nullptr, &g_proxy) != 0)
    Die("proxy create");
  // The agent was just started: retry until it listens.
  for (int attempt = 0; attempt < 500 && !g_connected; ++attempt) {
    if (rpc_port_proxy_VelmoraAIAppPort_connect(g_proxy) == 0) {
      Ecore_Timer *t = ecore_timer_add(5.0, OnTimeout, nullptr);
      ecore_main_loop_begin();
      ecore_timer_del(t);
      if (g_connected) break;
    }
    usleep(10000);
  }
  if (!g_connected) {
    std::fprintf(stderr, "bench-rpc: the bench agent did not accept the connection\n");
    std::exit(1);
  }
}

void ReadFrameSizes() {
  FILE *p = popen(BENCH_FRAME_SIZE_PATH, "r");
  if (!p || std::fscanf(p, "%zu %zu", &g_request_size, &g_reply_size) != 2) Die("frame sizes");
  pclose(p);
}

// --- benchmarks ---

void BM_VelmoraInvokeSend(benchmark::State &state) {
  Place(state.range(0) != 0);
  bundle *request = bench_make_request();
  for (auto _ : state) {
    int ret = rpc_port_proxy_VelmoraAIAppPort_invoke_send(g_proxy, request);
    if (ret != 0) {
      state.SkipWithError("invoke_send failed");
      break;
    }
  }
  bundle_free(request);
  state.SetLabel(std::to_string(g_request_size) + "B/" + std::to_string(g_reply_size) + "B");
}

void RawPingPong(benchmark::State &state, int fd) {
  Place(state.range(0) != 0);
  std::vector<char> out(g_request_size, 'q'), in(g_reply_size);
  for (auto _ : state) {
    if (!WriteExact(fd, out.data(), out.size()) || !ReadExact(fd, in.data(), in.size())) {
      state.SkipWithError("raw ping-pong failed");
      break;
    }
  }
  state.SetLabel(std::to_string(g_request_size) + "B/" + std::to_string(g_reply_size) + "B");
}

void BM_RawEcoreAnswered(benchmark::State &state) { RawPingPong(state, g_ecore_server_fd); }
void BM_RawBlocking(benchmark::State &state) { RawPingPong(state, g_blocking_server_fd); }

BENCHMARK(BM_VelmoraInvokeSend)->ArgName("pinned")->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK(BM_RawEcoreAnswered)->ArgName("pinned")->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK(BM_RawBlocking)->ArgName("pinned")->Arg(1)->Arg(0)->UseRealTime();

std::string MakeTempDir() {
  char tmpl[] = "/tmp/vbench-XXXXXX";
  if (!mkdtemp(tmpl)) Die("mkdtemp");
  return tmpl;
}

}  // namespace

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  sched_getaffinity(0, sizeof(g_all_cpus), &g_all_cpus);
  ReadFrameSizes();

  const std::string runtime_dir = MakeTempDir();
  setenv("VELMORA_RUNTIME_DIR", runtime_dir.c_str(), 1);
  setenv("VELMORA_LOG_LEVEL", "E", 0);
  setenv("ECORE_NO_SYSTEM_MODULES", "1", 1);

  g_ecore_server_pid = ForkEcoreServer(&g_ecore_server_fd);
  g_blocking_server_pid = ForkBlockingServer(&g_blocking_server_fd);
  g_agent_pid = StartAgent();

  ecore_app_no_system_modules();
  ecore_init();
  ConnectProxy();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  rpc_port_proxy_VelmoraAIAppPort_destroy(g_proxy);
  close(g_ecore_server_fd);
  close(g_blocking_server_fd);
  kill(g_agent_pid, SIGTERM);
  for (pid_t pid : {g_agent_pid, g_ecore_server_pid, g_blocking_server_pid}) waitpid(pid, nullptr, 0);
  ecore_shutdown();
  std::error_code ec;
  std::filesystem::remove_all(runtime_dir, ec);
  return 0;
}
