// The benchmark suite: velmora-ai calls beside raw Unix-socket and GDBus
// baselines that move the same bytes between two processes.
//
// Every benchmark takes a last argument "pinned": 1 = this process and every
// peer (all their threads) on one CPU, 0 = all CPUs. Compare only figures of
// the same placement. Baselines:
//   raw Ecore-answered: the answering side is an Ecore fd handler, the main
//     loop an agent runs;
//   raw blocking: plain read/write on both sides (the physical limit);
//   GDBus: a peer-to-peer method call a{ss} -> i, server in its own process.
//
// Extra flags (before the Google Benchmark ones):
//   --latency_out=FILE   instead of the benchmarks, sample the synchronous
//                        round trip of velmora-ai, raw and GDBus (pinned
//                        and unpinned) and write their percentiles to FILE.
//   --latency_samples=N  samples per series (default 20000).
//   --paired_out=FILE    instead of the benchmarks, measure each ratio of
//                        docs/performance.md as rounds of a batch of
//                        velmora-ai calls right after a batch of the
//                        baseline's (the order alternating), pinned and
//                        unpinned, and write the per-round times to FILE
//                        (JSON): a ratio taken round by round moves far less
//                        with the machine's load than medians of separate
//                        benchmarks.
//   --paired_rounds=N    rounds per ratio (default 30).
#include <Ecore.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <VelmoraAIAppProxy.h>
#include <app_common.h>
#include <bundle.h>
#include <rpc_port.h>
#include <velmora_ai_asr.h>
#include <velmora_ai_nlu.h>

#include "bench_peers.h"
#include "bench_request.h"
#include "bench_util.h"

namespace {

using bench::GetU32;
using bench::PutU32;
using bench::ReadExact;
using bench::WriteExact;

// Both ids come from the build. They name the package files, the agent processes and the
// connections, so each of these places must use the same constant.
const char kNluId[] = VELMORA_NLU_AGENT_ID;
const char kAsrId[] = VELMORA_ASR_AGENT_ID;
// Sent by the get_intent benchmarks and also put between single quotes on the shell command line
// that sizes the intent frames, so it must not contain a single quote itself.
const char kUtterance[] = "turn on the light in the living room";

using bench::Die;
using bench::ForkRawServer;
using bench::PlaceProcess;
using bench::RawRequest;

// ---------------------------------------------------------------- placement

cpu_set_t g_all_cpus;
// Stays -1 until main has scanned the allowed CPUs, so no pinned placement may happen before that
// scan.
int g_pin_cpu = -1;
std::vector<pid_t> g_peers;      // long-lived peer processes
std::vector<pid_t> g_transient;  // peers of the benchmark now running

// Moves this process and the listed peers to one CPU or back to all allowed ones. It covers the
// threads that exist at the time of the call, and a thread started later inherits the mask of its
// creator. Benchmarks call it before their timed loop because the previous one may have left the
// other placement in force.
void Place(bool pinned) {
  cpu_set_t set;
  if (pinned) {
    CPU_ZERO(&set);
    CPU_SET(g_pin_cpu, &set);
  } else {
    // This is the mask main read at startup, before any pinning, so "unpinned" means the CPUs this
    // process was allowed to use and not every CPU of the machine.
    set = g_all_cpus;
  }
  std::vector<pid_t> all = {getpid()};
  all.insert(all.end(), g_peers.begin(), g_peers.end());
  all.insert(all.end(), g_transient.begin(), g_transient.end());
  for (pid_t pid : all) {
    // A listed process that has gone fails here too, since it has no task directory left. The
    // program stops rather than report figures under a placement that does not hold.
    if (!PlaceProcess(pid, set)) {
      std::fprintf(stderr, "bench-rpc: cannot place process %d\n", static_cast<int>(pid));
      std::exit(1);
    }
  }
}

// ---------------------------------------------------------------- GDBus peer

const char kGdbusXml[] =
    "<node><interface name='org.velmora.Bench'><method name='Ping'>"
    "<arg type='a{ss}' name='data' direction='in'/><arg type='i' name='ret' direction='out'/>"
    "</method></interface></node>";

// Ignores the dictionary it receives and answers a constant 0, so the baseline measures transport
// and marshalling, not work in the handler.
void OnGdbusCall(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *,
                 GDBusMethodInvocation *invocation, gpointer) {
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(i)", 0));
}

gboolean OnGdbusConnection(GDBusServer *, GDBusConnection *connection, gpointer data) {
  static const GDBusInterfaceVTable vtable = {OnGdbusCall, nullptr, nullptr, {nullptr}};
  auto *info = static_cast<GDBusNodeInfo *>(data);
  // GDBusServer drops its own reference after the signal unless a handler takes one. Without this
  // the connection would be closed before the first Ping.
  g_object_ref(connection);
  g_dbus_connection_register_object(connection, "/org/velmora/Bench", info->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  return TRUE;
}

// Starts the GDBus server in a child and returns its pid, with the address to connect to in
// *address. The child sends the address through the pipe only after the server has started, so the
// parent's blocking read also serves as the wait for readiness.
pid_t ForkGdbusServer(const std::string &dir, std::string *address) {
  int pipefd[2];
  if (pipe(pipefd) != 0) Die("pipe");
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    close(pipefd[0]);
    GDBusNodeInfo *info = g_dbus_node_info_new_for_xml(kGdbusXml, nullptr);
    gchar *guid = g_dbus_generate_guid();
    const std::string listen = "unix:path=" + dir + "/gdbus";
    GError *error = nullptr;
    GDBusServer *server =
        g_dbus_server_new_sync(listen.c_str(), G_DBUS_SERVER_FLAGS_NONE, guid, nullptr, nullptr, &error);
    if (server == nullptr) {
      std::fprintf(stderr, "bench-rpc: GDBus server: %s\n", error->message);
      _exit(1);
    }
    g_signal_connect(server, "new-connection", G_CALLBACK(OnGdbusConnection), info);
    g_dbus_server_start(server);
    // The newline ends the message and is the one byte the parent cuts off again with n - 1.
    std::string addr = std::string(g_dbus_server_get_client_address(server)) + "\n";
    if (write(pipefd[1], addr.data(), addr.size()) < 0) _exit(1);
    close(pipefd[1]);
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    // Nothing quits this loop; the child runs until main sends it SIGTERM.
    g_main_loop_run(loop);
    _exit(0);
  }
  // The parent must give up its write end before reading. Otherwise a child that exits without
  // writing would leave the read below waiting for ever instead of returning 0.
  close(pipefd[1]);
  char buf[512];
  ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
  close(pipefd[0]);
  // Covers a read error (-1), a child that ended without an address (0) and a lone newline (1).
  if (n <= 1) Die("GDBus server address");
  *address = std::string(buf, static_cast<size_t>(n - 1));
  return pid;
}

GDBusConnection *g_gdbus = nullptr;

// The call of the GDBus baseline: the three pairs of the benchmark bundle.
bool GdbusPing() {
  // g_variant_new takes over the builder's contents and the call takes the floating variant made
  // from it, so only the reply needs an unref.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&builder, "{ss}", velmora::protocol::kKeyMethod, "bench_ping");
  g_variant_builder_add(&builder, "{ss}", velmora::protocol::kKeyAppId, "org.velmora.bench");
  g_variant_builder_add(&builder, "{ss}", "value", "1");
  GError *error = nullptr;
  // The bus name is null because the connection goes straight to the peer with no bus daemon
  // between. The expected type "(i)" turns a reply of another shape into an error, and -1 selects
  // the default timeout.
  GVariant *ret = g_dbus_connection_call_sync(g_gdbus, nullptr, "/org/velmora/Bench", "org.velmora.Bench", "Ping",
                                              g_variant_new("(a{ss})", &builder), G_VARIANT_TYPE("(i)"),
                                              G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (ret == nullptr) {
    g_error_free(error);
    return false;
  }
  g_variant_unref(ret);
  return true;
}

// ---------------------------------------------------------------- agents

std::string g_runtime_dir;
std::string g_packages_dir;
std::string g_app_id;
// The raw streams carry no sequence numbers. A user must read every byte it asked for before the
// next one starts, or the leftover would be taken for the next reply.
int g_ecore_fd = -1;
int g_blocking_fd = -1;
rpc_port_proxy_VelmoraAIAppPort_h g_proxy = nullptr;

// Starts a bench agent under the given id and returns at once, without waiting for it to listen.
// The agent inherits the runtime and packages directories from the environment, so main must set
// those first; only the app id is set in the child.
pid_t StartAgent(const char *app_id) {
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    setenv("VELMORA_APP_ID", app_id, 1);
    execl(BENCH_AGENT_PATH, BENCH_AGENT_PATH, static_cast<char *>(nullptr));
    // Reached only when exec fails. _exit skips the exit handlers and the stdio buffers copied
    // from the parent, which would otherwise be flushed twice.
    _exit(127);
  }
  return pid;
}

void WritePackage(const char *id) { std::ofstream(g_packages_dir + "/" + id + ".package") << "label=bench\n"; }

// Frame sizes from bench-frame-size, which builds the very same parcels.
std::pair<size_t, size_t> FrameSizes(const std::string &args) {
  // The command goes through a shell, so a caller must quote any argument that contains spaces, as
  // main does with the utterance.
  const std::string cmd = std::string(BENCH_FRAME_SIZE_PATH) + " " + args;
  FILE *p = popen(cmd.c_str(), "r");
  size_t a = 0, b = 0;
  // The helper must print two numbers. For "send" and "intent" they are used as request and reply
  // size; for "event" and "audio" the callers use only the first.
  if (p == nullptr || std::fscanf(p, "%zu %zu", &a, &b) != 2) Die("frame sizes");
  pclose(p);
  return {a, b};
}

// Handles of the ASR and NLU clients, connected to the bench agents.
struct Handles {
  std::vector<velmora_ai_nlu_h> nlu;
  std::vector<velmora_ai_asr_h> asr;
  // Counts connections of both kinds. The callbacks reach it through the address of this object,
  // so a Handles must stay where it is and outlive its open clients.
  int connected = 0;

  static void OnNlu(velmora_ai_nlu_h, int error, int status, void *data) {
    if (status == VELMORA_AI_NLU_CONNECTION_CONNECTED) ++static_cast<Handles *>(data)->connected;
  }
  static void OnAsr(velmora_ai_asr_h, int error, int status, void *data) {
    if (status == VELMORA_AI_ASR_CONNECTION_CONNECTED) ++static_cast<Handles *>(data)->connected;
  }

  // Adds clients to those already open and waits until they are connected. It may be called again
  // on the same object, as the heap benchmark does.
  bool Open(int nlu_count, int asr_count) {
    velmora_ai_nlu_info_h ni = nullptr;
    velmora_ai_asr_info_h ai = nullptr;
    velmora_ai_nlu_info_create(&ni);
    velmora_ai_nlu_info_set_mode(ni, 1);
    velmora_ai_asr_info_create(&ai);
    velmora_ai_asr_info_set_mode(ai, 1);
    // Taken before any client is created, so a callback that runs early still counts. With 100
    // already connected, Open(0, 100) waits for 200. A failed initialize does not lower the
    // target, so the wait then runs to its 60 second limit.
    const int want = connected + nlu_count + asr_count;
    for (int i = 0; i < nlu_count; ++i) {
      velmora_ai_nlu_h h = nullptr;
      if (velmora_ai_nlu_initialize(&h, ni, OnNlu, this) == 0) nlu.push_back(h);
    }
    for (int i = 0; i < asr_count; ++i) {
      velmora_ai_asr_h h = nullptr;
      if (velmora_ai_asr_initialize(&h, ai, OnAsr, this) == 0) asr.push_back(h);
    }
    velmora_ai_nlu_info_destroy(ni);
    velmora_ai_asr_info_destroy(ai);
    return bench::RunUntil([&] { return connected >= want; }, 60.0);
  }

  // Also fit for an object that was never opened or only partly connected: it goes by the handles
  // in the vectors, not by the count. Resetting the count lets a later Open start from zero.
  void Close() {
    for (velmora_ai_nlu_h h : nlu) velmora_ai_nlu_deinitialize(h);
    for (velmora_ai_asr_h h : asr) velmora_ai_asr_deinitialize(h);
    nlu.clear();
    asr.clear();
    connected = 0;
    // The NLU client reports through timers; let them run out.
    bench::RunUntil([] { return false; }, 0.05);
  }
};

// ---------------------------------------------------------------- round trips

void BM_RoundTrip_Velmora(benchmark::State &state) {
  Place(state.range(0) != 0);
  // Built once outside the loop, so the time covers the call and not the making of the bundle.
  bundle *request = bench_make_request();
  for (auto _ : state) {
    if (rpc_port_proxy_VelmoraAIAppPort_invoke_send(g_proxy, request) != 0) {
      // SkipWithError only marks the run as failed. A range-based benchmark loop has to be left
      // explicitly, hence the break here and in the other benchmarks.
      state.SkipWithError("invoke_send failed");
      break;
    }
  }
  bundle_free(request);
}

// Ping-pong with a raw server: the header inside the request tells it how long a reply to send.
// The reply size must be 0 or at least 4, because the server pads shorter frames to 4 bytes and
// the surplus would stay in the stream. A request of 100 bytes carries the length 96, as the
// length field does not count itself.
void RawRoundTrips(benchmark::State &state, int fd, size_t request, size_t reply) {
  RawRequest out(request, reply);
  std::vector<uint8_t> in(reply);
  for (auto _ : state) {
    if (!WriteExact(fd, out.bytes.data(), out.bytes.size()) || !ReadExact(fd, in.data(), in.size())) {
      state.SkipWithError("raw ping-pong failed");
      break;
    }
  }
}

// Sizes of the request (first) and reply (second). main fills both pairs before any peer is
// started, and the raw baselines send frames of exactly these sizes.
std::pair<size_t, size_t> g_send_frames;
std::pair<size_t, size_t> g_intent_frames;

void BM_RoundTrip_RawEcore(benchmark::State &state) {
  Place(state.range(0) != 0);
  RawRoundTrips(state, g_ecore_fd, g_send_frames.first, g_send_frames.second);
}

void BM_RoundTrip_RawBlocking(benchmark::State &state) {
  Place(state.range(0) != 0);
  // Differs from the Ecore variant only in the socket, so the gap between the two is the cost of
  // the answering side's main loop.
  RawRoundTrips(state, g_blocking_fd, g_send_frames.first, g_send_frames.second);
}

void BM_RoundTrip_GDBus(benchmark::State &state) {
  Place(state.range(0) != 0);
  for (auto _ : state) {
    if (!GdbusPing()) {
      state.SkipWithError("GDBus call failed");
      break;
    }
  }
}

// ---------------------------------------------------------------- NLU client

Handles g_nlu_one;

void BM_NluGetIntent(benchmark::State &state) {
  Place(state.range(0) != 0);
  // Opened on first use and kept, because Google Benchmark may enter this function several times
  // while it settles the iteration count. main closes it at the end.
  if (g_nlu_one.nlu.empty() && !g_nlu_one.Open(1, 0)) {
    state.SkipWithError("NLU handle did not connect");
    return;
  }
  for (auto _ : state) {
    char *intent = nullptr;
    if (velmora_ai_nlu_get_intent(g_nlu_one.nlu[0], kUtterance, &intent) != 0 || intent == nullptr) {
      state.SkipWithError("get_intent failed");
      break;
    }
    // The intent is heap memory that belongs to the caller, so each round trip has to free it or
    // the heap would grow with the iterations.
    free(intent);
  }
}

void BM_NluGetIntent_RawEcore(benchmark::State &state) {
  Place(state.range(0) != 0);
  // Same server as the plain round trip, but with the frame sizes of the intent exchange, so that
  // both sides move the same number of bytes.
  RawRoundTrips(state, g_ecore_fd, g_intent_frames.first, g_intent_frames.second);
}

// Round trips with n live handles (half NLU, half ASR; one NLU for n = 1).
void BM_Handles(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Handles h;
  // n = 10 gives 5 NLU and 5 ASR clients; n = 1 gives one NLU client, since 1 / 2 would give none
  // and the loop below needs nlu[0]. Only that first client makes calls, the others are merely
  // kept open.
  if (!h.Open(n == 1 ? 1 : n / 2, n == 1 ? 0 : n - n / 2)) {
    state.SkipWithError("handles did not connect");
    // Needed on failure too: the clients that did open hold the address of the local h for their
    // callbacks.
    h.Close();
    return;
  }
  // Placed after opening, so that threads started while connecting are moved as well. The opening
  // itself is not timed.
  Place(state.range(1) != 0);
  for (auto _ : state) {
    char *intent = nullptr;
    if (velmora_ai_nlu_get_intent(h.nlu[0], kUtterance, &intent) != 0) {
      state.SkipWithError("get_intent failed");
      break;
    }
    free(intent);
  }
  h.Close();
}

// Heap in use per connected handle, from 100 of each kind.
void BM_HeapPerHandle(benchmark::State &state) {
  const int n = 100;
  double nlu_bytes = 0, asr_bytes = 0;
  for (auto _ : state) {
    Handles h;
    // Bytes this process has in use from malloc; memory in the agents is not included. One reading
    // is taken between the two kinds, so each difference covers a single kind. A growth of 400000
    // bytes over 100 handles is reported as 4000 per handle.
    size_t before = mallinfo2().uordblks;
    h.Open(n, 0);
    size_t after_nlu = mallinfo2().uordblks;
    h.Open(0, n);
    size_t after_asr = mallinfo2().uordblks;
    nlu_bytes = static_cast<double>(after_nlu - before) / n;
    asr_bytes = static_cast<double>(after_asr - after_nlu) / n;
    h.Close();
  }
  // The counters are the result of this benchmark. Its time, which includes connecting and closing
  // 200 handles, says nothing about memory.
  state.counters["nlu_bytes"] = nlu_bytes;
  state.counters["asr_bytes"] = asr_bytes;
}

// ---------------------------------------------------------------- events

constexpr int kEventBurst = 2000;
// Set before each burst by whoever asks for it and raised by OnBenchEvent while the main loop
// runs.
int g_events_seen = 0;
int g_events_want = 0;

void OnBenchEvent(void *, const char *, bundle *) {
  // Quits on the exact count, so the loop is asked to stop once per burst, at the last expected
  // event.
  if (++g_events_seen == g_events_want) ecore_main_loop_quit();
}

// Ends the wait when a burst stalls. The caller sees the difference by comparing the count of
// events with the burst size after the loop returns.
Eina_Bool OnEventTimeout(void *) {
  ecore_main_loop_quit();
  return ECORE_CALLBACK_CANCEL;
}

void BM_Events_Velmora(benchmark::State &state) {
  Place(state.range(1) != 0);
  // Static because the function may be entered several times on the same connection, and one
  // registered delegate serves all of them.
  static rpc_port_VelmoraAIAppPort_response_cb_h delegate = nullptr;
  if (delegate == nullptr) {
    delegate = rpc_port_VelmoraAIAppPort_response_cb_create(OnBenchEvent, false, nullptr);
    if (rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb(g_proxy, delegate) != 0) {
      state.SkipWithError("set_cb failed");
      return;
    }
  }
  bundle *request = bundle_create();
  bundle_add_str(request, velmora::protocol::kKeyMethod, BENCH_EVENTS_METHOD);
  bundle_add_str(request, "count", std::to_string(kEventBurst).c_str());
  bundle_add_str(request, "size", std::to_string(state.range(0)).c_str());
  for (auto _ : state) {
    g_events_seen = 0;
    g_events_want = kEventBurst;
    // One-way request: it returns without a reply, and the events are taken in by the main loop
    // below. The count is reset before sending so that no event of the new burst is lost from it.
    rpc_port_proxy_VelmoraAIAppPort_invoke_send_async(g_proxy, request);
    Ecore_Timer *t = ecore_timer_add(10.0, OnEventTimeout, nullptr);
    ecore_main_loop_begin();
    ecore_timer_del(t);
    // The loop returns both when the burst is complete and when the timer fires; only the count
    // tells which it was.
    if (g_events_seen != kEventBurst) {
      state.SkipWithError("events missing");
      break;
    }
  }
  bundle_free(request);
  // Makes the reported rate one of events, not bursts: 10 iterations are 20000 items.
  state.SetItemsProcessed(state.iterations() * kEventBurst);
}

struct RawEventReader {
  // Only whole frames are consumed, so a frame must fit in these 64 KiB, its length field
  // included.
  std::vector<uint8_t> in = std::vector<uint8_t>(64 * 1024);
  size_t have = 0;
  int seen = 0;
  int want = 0;
};

// Counts frames in the byte stream without copying them out. A read may end in the middle of a
// frame. With 100-byte frames and 250 bytes buffered, two are counted and the last 50 bytes move
// to the front, where the next read continues them.
Eina_Bool OnRawEvents(void *data, Ecore_Fd_Handler *) {
  auto *r = static_cast<RawEventReader *>(data);
  ssize_t n = read(g_ecore_fd, r->in.data() + r->have, r->in.size() - r->have);
  if (n <= 0) {
    ecore_main_loop_quit();
    // Keeps the handler although the stream has failed, because the benchmark deletes it itself
    // afterwards; cancelling here would free it first.
    return ECORE_CALLBACK_RENEW;
  }
  r->have += static_cast<size_t>(n);
  size_t pos = 0;
  while (r->have - pos >= 4) {
    // The length field does not count its own 4 bytes.
    size_t total = 4 + GetU32(r->in.data() + pos);
    if (r->have - pos < total) break;
    pos += total;
    if (++r->seen == r->want) ecore_main_loop_quit();
  }
  std::memmove(r->in.data(), r->in.data() + pos, r->have - pos);
  r->have -= pos;
  return ECORE_CALLBACK_RENEW;
}

void BM_Events_Raw(benchmark::State &state) {
  Place(state.range(1) != 0);
  // Sized by the helper process before the timed loop, so that raw burst frames are as long as the
  // agent's event frames.
  const size_t frame = FrameSizes("event " + std::to_string(state.range(0))).first;
  // As long as an ordinary request, with no reply asked. The header orders 2000 frames, which the
  // server sends with one write each.
  RawRequest request(g_send_frames.first, 0, kEventBurst, static_cast<uint32_t>(frame));
  RawEventReader reader;
  Ecore_Fd_Handler *h = ecore_main_fd_handler_add(g_ecore_fd, ECORE_FD_READ, OnRawEvents, &reader, nullptr, nullptr);
  for (auto _ : state) {
    reader.seen = 0;
    reader.want = kEventBurst;
    if (!WriteExact(g_ecore_fd, request.bytes.data(), request.bytes.size())) break;
    Ecore_Timer *t = ecore_timer_add(10.0, OnEventTimeout, nullptr);
    ecore_main_loop_begin();
    ecore_timer_del(t);
    if (reader.seen != kEventBurst) {
      state.SkipWithError("raw events missing");
      break;
    }
  }
  // Has to go before reader leaves scope, as the handler holds its address. Later benchmarks also
  // read this socket with blocking reads, and a handler left in place would compete for their
  // bytes.
  ecore_main_fd_handler_del(h);
  state.SetItemsProcessed(state.iterations() * kEventBurst);
}

// ---------------------------------------------------------------- audio

constexpr int kAudioBatch = 256;
Handles g_asr_one;

// kAudioBatch blocks of range(0) samples, then one synchronous request so
// that the agent has read them all.
void BM_Audio_Velmora(benchmark::State &state) {
  Place(state.range(1) != 0);
  if (g_asr_one.asr.empty() && !g_asr_one.Open(0, 1)) {
    state.SkipWithError("ASR handle did not connect");
    return;
  }
  const int samples = static_cast<int>(state.range(0));
  std::vector<short> pcm(static_cast<size_t>(samples), 7);
  for (auto _ : state) {
    // These sends do not wait for the agent. Without the request that follows, the loop would time
    // little more than queueing the blocks.
    for (int i = 0; i < kAudioBatch; ++i) velmora_ai_asr_send_audio_streaming(g_asr_one.asr[0], 1, pcm.data(), samples);
    if (velmora_ai_asr_send_audio_format(g_asr_one.asr[0], 0, 1, 16000) != 0) {
      state.SkipWithError("audio format request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kAudioBatch);
  // A sample takes 2 bytes: 256 blocks of 160 samples are 81920 bytes per iteration. Framing is
  // not counted.
  state.SetBytesProcessed(state.iterations() * kAudioBatch * samples * 2);
}

void BM_Audio_Raw(benchmark::State &state) {
  Place(state.range(1) != 0);
  const size_t bytes = static_cast<size_t>(state.range(0)) * 2;
  // The frame covers the sample bytes, here 320 for 160 samples, plus what the helper adds for the
  // call and the app id.
  const size_t frame = FrameSizes("audio " + std::to_string(bytes) + " " + g_app_id).first;
  RawRequest block(frame, 0);
  for (auto _ : state) {
    bool ok = true;
    for (int i = 0; i < kAudioBatch && ok; ++i) ok = WriteExact(g_ecore_fd, block.bytes.data(), block.bytes.size());
    // Plays the part of the synchronous format request. The blocks ask for no reply and the stream
    // keeps its order, so the answer to this ping shows that the server has taken in every block
    // before it.
    RawRequest ping(g_send_frames.first, g_send_frames.second);
    std::vector<uint8_t> in(g_send_frames.second);
    if (!ok || !WriteExact(g_ecore_fd, ping.bytes.data(), ping.bytes.size()) ||
        !ReadExact(g_ecore_fd, in.data(), in.size())) {
      state.SkipWithError("raw writes failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kAudioBatch);
  state.SetBytesProcessed(state.iterations() * kAudioBatch * static_cast<int64_t>(bytes));
}

// ---------------------------------------------------------------- message size

void BM_Size_Velmora(benchmark::State &state) {
  Place(state.range(1) != 0);
  bundle *request = bench_make_request(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    if (rpc_port_proxy_VelmoraAIAppPort_invoke_send(g_proxy, request) != 0) {
      state.SkipWithError("invoke_send failed");
      break;
    }
  }
  bundle_free(request);
  // Counts the padded value alone, in one direction; keys, framing and the reply are left out. The
  // raw variant counts the same way, so the two rates compare directly.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Size_RawEcore(benchmark::State &state) {
  Place(state.range(1) != 0);
  // Runs the helper process, which is why it stands outside the timed loop. The raw server buffers
  // whole requests in 4 MiB, and the largest size registered, 1 MiB of value, has to fit there
  // with its framing.
  auto frames = FrameSizes("send " + std::to_string(state.range(0)));
  RawRoundTrips(state, g_ecore_fd, frames.first, frames.second);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// ---------------------------------------------------------------- many clients

constexpr int kClientCalls = 200;

// "to" is the client's standard input and "from" its standard output, both seen from this process.
struct Client {
  pid_t pid;
  FILE *to;
  FILE *from;
};

bool StartClient(Client *c) {
  int in[2], out[2];
  // Close-on-exec: no client may hold another's stdin open.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The copies made by dup2 do not carry the close-on-exec flag, so descriptors 0 and 1 survive
    // the exec while the pipe's own descriptors do not.
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    const std::string calls = std::to_string(kClientCalls);
    execl(BENCH_CLIENT_PATH, BENCH_CLIENT_PATH, kNluId, calls.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  // The parent keeps only its own ends. If it held the write end of the output pipe, reading from
  // a client that died would block instead of reporting end of file.
  close(in[0]);
  close(out[1]);
  c->pid = pid;
  c->to = fdopen(in[1], "w");
  c->from = fdopen(out[0], "r");
  return c->to != nullptr && c->from != nullptr;
}

// Each of range(0) client processes makes kClientCalls round trips at the
// same time; the time is the wall time of the whole round.
void BM_Concurrent(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<Client> clients(static_cast<size_t>(n));
  bool ok = true;
  // After a first failure the short circuit starts no further clients.
  for (Client &c : clients) ok = ok && StartClient(&c);
  char line[64];
  for (Client &c : clients) ok = ok && std::fgets(line, sizeof line, c.from) != nullptr;
  // Makes the clients known to Place, which is called once they have all reported "ready".
  // Connecting is thus neither timed nor tied to the new placement.
  for (Client &c : clients) g_transient.push_back(c.pid);
  if (ok) Place(state.range(1) != 0);
  double per_call_sum = 0;
  int reports = 0;
  for (auto _ : state) {
    if (!ok) {
      state.SkipWithError("clients did not start");
      break;
    }
    auto start = std::chrono::steady_clock::now();
    // Every client gets its line before any answer is read, so they run at the same time. The
    // flush is needed because the stream is buffered and the client waits for the line.
    for (Client &c : clients) {
      std::fputs("go\n", c.to);
      std::fflush(c.to);
    }
    for (Client &c : clients) {
      long long ns = -1;
      // Answers are collected in starting order. One that finishes early just leaves its line in
      // the pipe, so the round ends with the slowest client. A negative figure is the client's own
      // report of a failed call, and any failure here stops the next iteration.
      if (std::fgets(line, sizeof line, c.from) == nullptr || std::sscanf(line, "done %lld", &ns) != 1 || ns < 0) {
        ok = false;
        continue;
      }
      // The client has already divided by its calls: 200 calls in 10 ms arrive as 50000 ns. The
      // final counter is the mean of these figures in microseconds.
      per_call_sum += static_cast<double>(ns);
      ++reports;
    }
    // Passes the wall time of the whole round to the library, which uses it because the benchmark
    // is registered with UseManualTime.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  for (Client &c : clients) {
    // Closing its input ends the client's read loop and lets it exit. Waiting first would
    // deadlock, with each side waiting for the other.
    fclose(c.to);
    fclose(c.from);
    waitpid(c.pid, nullptr, 0);
  }
  // These processes are gone, and the next Place would end the program over a pid that no longer
  // exists.
  g_transient.clear();
  // One iteration with 50 clients is 50 * 200 = 10000 calls.
  state.SetItemsProcessed(state.iterations() * n * kClientCalls);
  if (reports > 0) state.counters["client_call_us"] = per_call_sum / reports / 1000.0;
}

// ---------------------------------------------------------------- registration

void PinnedArgs(benchmark::internal::Benchmark *b) { b->ArgName("pinned")->Arg(1)->Arg(0)->UseRealTime(); }

// Each runs pinned first, then unpinned. Real time is used because much of the work happens in
// other processes, which this process's CPU time would miss.
BENCHMARK(BM_RoundTrip_Velmora)->Apply(PinnedArgs);
BENCHMARK(BM_RoundTrip_RawEcore)->Apply(PinnedArgs);
BENCHMARK(BM_RoundTrip_RawBlocking)->Apply(PinnedArgs);
BENCHMARK(BM_RoundTrip_GDBus)->Apply(PinnedArgs);
BENCHMARK(BM_NluGetIntent)->Apply(PinnedArgs);
BENCHMARK(BM_NluGetIntent_RawEcore)->Apply(PinnedArgs);
// The first list becomes range(0) and the second range(1), the order in which the bodies read
// them. The product runs every combination: two audio sizes and two placements make four runs.
BENCHMARK(BM_Events_Velmora)->ArgNames({"text", "pinned"})->ArgsProduct({{64}, {1, 0}})->UseRealTime();
BENCHMARK(BM_Events_Raw)->ArgNames({"text", "pinned"})->ArgsProduct({{64}, {1, 0}})->UseRealTime();
BENCHMARK(BM_Audio_Velmora)->ArgNames({"samples", "pinned"})->ArgsProduct({{160, 16384}, {1, 0}})->UseRealTime();
BENCHMARK(BM_Audio_Raw)->ArgNames({"samples", "pinned"})->ArgsProduct({{160, 16384}, {1, 0}})->UseRealTime();
BENCHMARK(BM_Handles)->ArgNames({"handles", "pinned"})->ArgsProduct({{1, 10, 100, 1000}, {1, 0}})->UseRealTime();
// A single iteration, since the counters keep the values of the last one only and each opens 200
// connections. It takes no pinned argument because it does not measure time.
BENCHMARK(BM_HeapPerHandle)->Iterations(1);
BENCHMARK(BM_Size_Velmora)
    ->ArgNames({"bytes", "pinned"})
    ->ArgsProduct({{64, 1024, 16384, 262144, 1048576}, {1, 0}})
    ->UseRealTime();
BENCHMARK(BM_Size_RawEcore)
    ->ArgNames({"bytes", "pinned"})
    ->ArgsProduct({{64, 1024, 16384, 262144, 1048576}, {1, 0}})
    ->UseRealTime();
BENCHMARK(BM_Concurrent)->ArgNames({"clients", "pinned"})->ArgsProduct({{1, 50}, {1, 0}})->UseManualTime();

// ---------------------------------------------------------------- latency samples

template <typename F>
std::vector<double> Sample(int n, F call) {
  // Unmeasured warm-up of a twentieth of the samples, 1000 calls for n = 20000.
  for (int i = 0; i < n / 20; ++i) call();
  // Sized in advance so that storing a sample allocates nothing between measurements.
  std::vector<double> us(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto start = std::chrono::steady_clock::now();
    call();
    us[static_cast<size_t>(i)] =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  }
  // Sorted, so that a position in the vector corresponds to a percentile.
  std::sort(us.begin(), us.end());
  return us;
}

// Writes one block per placement, with a row for each tenth of a percent from 0 to 100. The four
// series are sampled one after another, each sorted on its own, so the values in a row share a
// percentile and not a moment.
int WriteLatencies(const std::string &path, int n) {
  bundle *request = bench_make_request();
  RawRequest raw(g_send_frames.first, g_send_frames.second);
  std::vector<uint8_t> in(g_send_frames.second);
  std::FILE *out = std::fopen(path.c_str(), "w");
  if (out == nullptr) Die(path.c_str());
  std::fprintf(out, "# percentile  velmora  raw_ecore  raw_blocking  gdbus   (microseconds; pinned, then unpinned)\n");
  for (int pinned : {1, 0}) {
    Place(pinned != 0);
    auto velmora = Sample(n, [&] { rpc_port_proxy_VelmoraAIAppPort_invoke_send(g_proxy, request); });
    auto ecore = Sample(n, [&] {
      WriteExact(g_ecore_fd, raw.bytes.data(), raw.bytes.size());
      ReadExact(g_ecore_fd, in.data(), in.size());
    });
    auto blocking = Sample(n, [&] {
      WriteExact(g_blocking_fd, raw.bytes.data(), raw.bytes.size());
      ReadExact(g_blocking_fd, in.data(), in.size());
    });
    auto gdbus = Sample(n, [] { GdbusPing(); });
    std::fprintf(out, "# pinned=%d\n", pinned);
    for (int p = 0; p <= 1000; ++p) {
      // For n = 20000, p = 500 picks index 10000, the median. p = 1000 would give 20000, one past
      // the end, so it is held to 19999, the maximum. main keeps n at 100 or more.
      size_t i = std::min(static_cast<size_t>(n) - 1, static_cast<size_t>(static_cast<double>(p) / 1000.0 * n));
      std::fprintf(out, "%.1f %.2f %.2f %.2f %.2f\n", p / 10.0, velmora[i], ecore[i], blocking[i], gdbus[i]);
    }
    std::fprintf(out, "\n\n");
  }
  std::fclose(out);
  bundle_free(request);
  return 0;
}

// ---------------------------------------------------------------- paired rounds

// One ratio measured in rounds: a() and b() each run one batch and return
// its wall time per item, in microseconds (0 on failure).
struct Pair {
  std::string name;
  // In every pair a is the velmora-ai side and b the baseline; the output labels rely on this
  // order.
  std::function<double()> a, b;
};

template <typename F>
double PerItem(int items, F batch) {
  // Only the batch is timed, so whatever a closure prepares before calling PerItem stays out of
  // the figure. A batch of 1000 calls that takes 25 ms gives 25 microseconds. Zero stands for
  // failure, which WritePaired checks for.
  auto start = std::chrono::steady_clock::now();
  if (!batch()) return 0;
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / items;
}

// Builds the closures but measures nothing yet. The NLU and ASR handles must be open and the event
// delegate registered before they run, because the closures index the handle vectors without a
// check; WritePaired sees to that.
std::vector<Pair> PairedRatios() {
  std::vector<Pair> pairs;
  // The closures keep this pointer and run after the function has returned, so the bundle must not
  // be freed here. The same holds for the large bundles below.
  static bundle *request = bench_make_request();
  auto velmora_calls = [](bundle *req, int n) {
    // Captures by value, since the returned closure outlives its arguments. The inner lambda may
    // capture by reference because PerItem runs it before returning.
    return [req, n] {
      return PerItem(n, [&] {
        for (int i = 0; i < n; ++i)
          if (rpc_port_proxy_VelmoraAIAppPort_invoke_send(g_proxy, req) != 0) return false;
        return true;
      });
    };
  };
  auto raw_calls = [](int fd, std::pair<size_t, size_t> frames, int n) {
    return [fd, frames, n] {
      // Both buffers are made before the clock starts; only the writes and reads are timed.
      RawRequest out(frames.first, frames.second);
      std::vector<uint8_t> in(frames.second);
      return PerItem(n, [&] {
        for (int i = 0; i < n; ++i)
          if (!WriteExact(fd, out.bytes.data(), out.bytes.size()) || !ReadExact(fd, in.data(), in.size())) return false;
        return true;
      });
    };
  };
  pairs.push_back(
      {"round_trip_vs_raw_ecore", velmora_calls(request, 1000), raw_calls(g_ecore_fd, g_send_frames, 1000)});
  pairs.push_back(
      {"round_trip_vs_raw_blocking", velmora_calls(request, 1000), raw_calls(g_blocking_fd, g_send_frames, 1000)});
  pairs.push_back({"get_intent_vs_raw_ecore",
                   [] {
                     return PerItem(1000, [] {
                       for (int i = 0; i < 1000; ++i) {
                         char *intent = nullptr;
                         if (velmora_ai_nlu_get_intent(g_nlu_one.nlu[0], kUtterance, &intent) != 0) return false;
                         free(intent);
                       }
                       return true;
                     });
                   },
                   raw_calls(g_ecore_fd, g_intent_frames, 1000)});
  for (int samples : {160, 16384}) {
    const size_t bytes = static_cast<size_t>(samples) * 2;
    // Asked for once while the pairs are built, so no round has to start the helper process.
    const size_t frame = FrameSizes("audio " + std::to_string(bytes) + " " + g_app_id).first;
    pairs.push_back({"audio_" + std::to_string(samples) + "_vs_raw_writes",
                     [samples] {
                       std::vector<short> pcm(static_cast<size_t>(samples), 7);
                       return PerItem(kAudioBatch, [&] {
                         for (int i = 0; i < kAudioBatch; ++i)
                           velmora_ai_asr_send_audio_streaming(g_asr_one.asr[0], 1, pcm.data(), samples);
                         // The synchronous request closes the batch as in BM_Audio_Velmora. Its
                         // time is spread over the 256 blocks, and the baseline spreads its ping
                         // in the same way.
                         return velmora_ai_asr_send_audio_format(g_asr_one.asr[0], 0, 1, 16000) == 0;
                       });
                     },
                     [frame] {
                       RawRequest block(frame, 0);
                       RawRequest ping(g_send_frames.first, g_send_frames.second);
                       std::vector<uint8_t> in(g_send_frames.second);
                       return PerItem(kAudioBatch, [&] {
                         for (int i = 0; i < kAudioBatch; ++i)
                           if (!WriteExact(g_ecore_fd, block.bytes.data(), block.bytes.size())) return false;
                         return WriteExact(g_ecore_fd, ping.bytes.data(), ping.bytes.size()) &&
                                ReadExact(g_ecore_fd, in.data(), in.size());
                       });
                     }});
  }
  {
    const size_t frame = FrameSizes("event 64").first;
    pairs.push_back({"events_vs_raw_frames",
                     [] {
                       // Static, so the burst request is built on the first call only, which is
                       // the unmeasured warm-up round. The captureless lambda below can use it for
                       // the same reason.
                       static bundle *burst = [] {
                         bundle *b = bundle_create();
                         bundle_add_str(b, velmora::protocol::kKeyMethod, BENCH_EVENTS_METHOD);
                         bundle_add_str(b, "count", std::to_string(kEventBurst).c_str());
                         bundle_add_str(b, "size", "64");
                         return b;
                       }();
                       return PerItem(kEventBurst, [] {
                         g_events_seen = 0;
                         g_events_want = kEventBurst;
                         rpc_port_proxy_VelmoraAIAppPort_invoke_send_async(g_proxy, burst);
                         Ecore_Timer *t = ecore_timer_add(10.0, OnEventTimeout, nullptr);
                         ecore_main_loop_begin();
                         ecore_timer_del(t);
                         return g_events_seen == kEventBurst;
                       });
                     },
                     [frame] {
                       RawRequest request(g_send_frames.first, 0, kEventBurst, static_cast<uint32_t>(frame));
                       // A fresh reader for each round, starting with an empty buffer and a zero
                       // count.
                       RawEventReader reader;
                       reader.want = kEventBurst;
                       Ecore_Fd_Handler *h =
                           ecore_main_fd_handler_add(g_ecore_fd, ECORE_FD_READ, OnRawEvents, &reader, nullptr, nullptr);
                       double t = PerItem(kEventBurst, [&] {
                         if (!WriteExact(g_ecore_fd, request.bytes.data(), request.bytes.size())) return false;
                         Ecore_Timer *timer = ecore_timer_add(10.0, OnEventTimeout, nullptr);
                         ecore_main_loop_begin();
                         ecore_timer_del(timer);
                         return reader.seen == kEventBurst;
                       });
                       // Removed before reader goes out of scope, and before another pair reads
                       // the same socket with blocking reads.
                       ecore_main_fd_handler_del(h);
                       return t;
                     }});
  }
  for (size_t size : {size_t{262144}, size_t{1048576}}) {
    bundle *big = bench_make_request(size);
    // Only 20 calls per batch, against 1000 for the small messages, as each one moves 256 KiB or 1
    // MiB of value.
    pairs.push_back({"size_" + std::to_string(size) + "_vs_raw_ecore", velmora_calls(big, 20),
                     raw_calls(g_ecore_fd, FrameSizes("send " + std::to_string(size)), 20)});
  }
  return pairs;
}

// Runs every pair in both placements and writes the individual round times, leaving the ratios to
// the reader of the file. Returns 1 when the setup or a round fails.
int WritePaired(const std::string &path, int rounds) {
  static rpc_port_VelmoraAIAppPort_response_cb_h delegate =
      rpc_port_VelmoraAIAppPort_response_cb_create(OnBenchEvent, false, nullptr);
  // The event pair depends on this registration, and the closures need one open client of each
  // kind. All of it is done before the pairs are built.
  if (rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb(g_proxy, delegate) != 0 ||
      (g_nlu_one.nlu.empty() && !g_nlu_one.Open(1, 0)) || (g_asr_one.asr.empty() && !g_asr_one.Open(0, 1))) {
    std::fprintf(stderr, "bench-rpc: the paired rounds could not set up their handles\n");
    return 1;
  }
  std::vector<Pair> pairs = PairedRatios();
  std::FILE *out = std::fopen(path.c_str(), "w");
  if (out == nullptr) Die(path.c_str());
  std::fprintf(out, "{\"pinned_cpu\": %d, \"cpus\": %d, \"rounds\": %d, \"pairs\": [", g_pin_cpu,
               CPU_COUNT(&g_all_cpus), rounds);
  // Spans both placements, because their entries share one JSON array and only the very first goes
  // without a comma.
  bool first = true;
  for (int pinned : {1, 0}) {
    Place(pinned != 0);
    for (Pair &p : pairs) {
      // One unmeasured round of each warms both paths.
      p.a();
      p.b();
      std::vector<double> a, b;
      for (int r = 0; r < rounds; ++r) {
        // Alternate which goes first, so neither always follows the other.
        double x = 0, y = 0;
        // Even rounds run velmora-ai first, odd rounds the baseline. x and y keep their meaning
        // either way, so a[i] and b[i] come from the same round.
        if (r % 2 == 0) {
          x = p.a();
          y = p.b();
        } else {
          y = p.b();
          x = p.a();
        }
        // Zero is PerItem's sign of failure. The run stops here, because dropping one value would
        // shift the two lists against each other.
        if (x <= 0 || y <= 0) {
          std::fprintf(stderr, "bench-rpc: %s failed\n", p.name.c_str());
          std::fclose(out);
          return 1;
        }
        a.push_back(x);
        b.push_back(y);
      }
      std::fprintf(out, "%s\n {\"name\": \"%s\", \"pinned\": %d, \"velmora_us\": [", first ? "" : ",", p.name.c_str(),
                   pinned);
      first = false;
      for (size_t i = 0; i < a.size(); ++i) std::fprintf(out, "%s%.4f", i ? ", " : "", a[i]);
      std::fprintf(out, "], \"baseline_us\": [");
      for (size_t i = 0; i < b.size(); ++i) std::fprintf(out, "%s%.4f", i ? ", " : "", b[i]);
      std::fprintf(out, "]}");
    }
  }
  std::fprintf(out, "\n]}\n");
  std::fclose(out);
  return 0;
}

std::string MakeTempDir() {
  // mkdtemp writes the generated name into this buffer, so it must be a writable array and not a
  // pointer to a literal. The return copies it into a string.
  char tmpl[] = "/tmp/vbench-XXXXXX";
  if (!mkdtemp(tmpl)) Die("mkdtemp");
  return tmpl;
}

}  // namespace

int main(int argc, char **argv) {
  // Writing to a peer that has exited then fails with an error the callers can report, instead of
  // killing this process.
  signal(SIGPIPE, SIG_IGN);
  std::string latency_out;
  int latency_samples = 20000;
  std::string paired_out;
  int paired_rounds = 30;
  std::vector<char *> args;
  for (int i = 0; i < argc; ++i) {
    // The program's own flags are taken out here and everything else, argv[0] included, goes on to
    // Google Benchmark. The numbers are the lengths of the prefixes. Counts have a floor:
    // "--latency_samples=5" becomes 100 and "--paired_rounds=1" becomes 3.
    if (std::strncmp(argv[i], "--latency_out=", 14) == 0)
      latency_out = argv[i] + 14;
    else if (std::strncmp(argv[i], "--latency_samples=", 18) == 0)
      latency_samples = std::max(100, std::atoi(argv[i] + 18));
    else if (std::strncmp(argv[i], "--paired_out=", 13) == 0)
      paired_out = argv[i] + 13;
    else if (std::strncmp(argv[i], "--paired_rounds=", 16) == 0)
      paired_rounds = std::max(3, std::atoi(argv[i] + 16));
    else
      args.push_back(argv[i]);
  }
  int bench_argc = static_cast<int>(args.size());

  sched_getaffinity(0, sizeof(g_all_cpus), &g_all_cpus);
  // Counts down, so the last assignment wins: with CPUs 2, 3 and 5 allowed the result is 2.
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
    if (CPU_ISSET(cpu, &g_all_cpus)) g_pin_cpu = cpu;  // the lowest allowed CPU
  // 1000 handles take 2000 descriptors here and in the agents.
  struct rlimit nofile;
  // Raises the soft limit as far as the hard limit permits. Child processes inherit it, so this
  // has to come before the agents are started.
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < 8192) {
    nofile.rlim_cur = std::min<rlim_t>(8192, nofile.rlim_max);
    setrlimit(RLIMIT_NOFILE, &nofile);
  }

  g_runtime_dir = MakeTempDir();
  g_packages_dir = g_runtime_dir + "/packages";
  std::filesystem::create_directory(g_packages_dir);
  // The environment is how the helper, agents and clients learn these settings, so it must be
  // complete before the first of them starts. The log level is set without overwriting and keeps a
  // value given by the caller.
  setenv("VELMORA_RUNTIME_DIR", g_runtime_dir.c_str(), 1);
  setenv("VELMORA_PACKAGES_DIR", g_packages_dir.c_str(), 1);
  setenv("VELMORA_APP_ID", "org.velmora.bench", 1);
  setenv("VELMORA_LOG_LEVEL", "E", 0);
  setenv("ECORE_NO_SYSTEM_MODULES", "1", 1);
  WritePackage(kNluId);
  WritePackage(kAsrId);
  char *self = nullptr;
  app_get_id(&self);
  g_app_id = self ? self : "";
  free(self);
  g_send_frames = FrameSizes("send 0");
  // The single quotes keep the utterance, which contains spaces, together as one shell argument.
  g_intent_frames = FrameSizes("intent " + g_app_id + " '" + kUtterance + "'");

  // Peers that run a main loop of their own are forked before this
  // process initialises Ecore or starts any thread.
  pid_t ecore_pid = ForkRawServer(true, &g_ecore_fd);
  pid_t blocking_pid = ForkRawServer(false, &g_blocking_fd);
  std::string gdbus_address;
  pid_t gdbus_pid = ForkGdbusServer(g_runtime_dir, &gdbus_address);
  pid_t nlu_pid = StartAgent(kNluId);
  pid_t asr_pid = StartAgent(kAsrId);
  // From here on Place moves these processes too, and the shutdown waits for them in this order.
  g_peers = {ecore_pid, blocking_pid, gdbus_pid, nlu_pid, asr_pid};

  GError *error = nullptr;
  // Connecting starts GDBus's worker thread, so it comes after the forks above. The flags name
  // only the authentication role; there is no message bus to register with.
  g_gdbus = g_dbus_connection_new_for_address_sync(gdbus_address.c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT,
                                                   nullptr, nullptr, &error);
  if (g_gdbus == nullptr) {
    std::fprintf(stderr, "bench-rpc: GDBus connection: %s\n", error->message);
    return 1;
  }

  ecore_app_no_system_modules();
  ecore_init();
  g_proxy = bench::ConnectProxy(kNluId);
  if (g_proxy == nullptr) {
    std::fprintf(stderr, "bench-rpc: the bench agent did not accept the connection\n");
    return 1;
  }
  // The ASR agent must listen before any ASR handle connects.
  rpc_port_proxy_VelmoraAIAppPort_h asr_probe = bench::ConnectProxy(kAsrId);
  if (asr_probe == nullptr) {
    std::fprintf(stderr, "bench-rpc: the ASR bench agent did not accept the connection\n");
    return 1;
  }
  // The probe has done its work by connecting. The ASR handles open connections of their own
  // later.
  rpc_port_proxy_VelmoraAIAppPort_destroy(asr_probe);

  int ret = 0;
  // If both output files are given, the latency samples win and no paired rounds are run.
  if (!latency_out.empty()) {
    ret = WriteLatencies(latency_out, latency_samples);
  } else if (!paired_out.empty()) {
    ret = WritePaired(paired_out, paired_rounds);
  } else {
    benchmark::AddCustomContext("pinned_cpu", std::to_string(g_pin_cpu));
    benchmark::AddCustomContext("cpus", std::to_string(CPU_COUNT(&g_all_cpus)));
    benchmark::AddCustomContext("request_frame", std::to_string(g_send_frames.first));
    benchmark::AddCustomContext("reply_frame", std::to_string(g_send_frames.second));
    // Takes the library's own flags out of the remaining arguments and updates the count.
    benchmark::Initialize(&bench_argc, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }

  // Closing runs the main loop for a moment, so it must come before ecore_shutdown. It does no
  // harm when the handle was never opened.
  g_nlu_one.Close();
  g_asr_one.Close();
  rpc_port_proxy_VelmoraAIAppPort_destroy(g_proxy);
  g_object_unref(g_gdbus);
  close(g_ecore_fd);
  close(g_blocking_fd);
  // The raw servers get no signal; they end when their socket reports end of file. That needs
  // every copy of the client end closed, and the GDBus child, forked after them without an exec,
  // holds copies of both. The signals must therefore go out before the first wait, which is for
  // the Ecore server.
  for (pid_t pid : {gdbus_pid, nlu_pid, asr_pid}) kill(pid, SIGTERM);
  for (pid_t pid : g_peers) waitpid(pid, nullptr, 0);
  ecore_shutdown();
  // With an error code remove_all does not throw, so a failed clean-up leaves the exit status
  // alone. It runs after the peers have ended, so none of them is still using the directory.
  std::error_code ec;
  std::filesystem::remove_all(g_runtime_dir, ec);
  return ret;
}
