// The agent side of the transport tests: a stub on the port named by argv[1]
// (default "TestPort"), listening under VELMORA_APP_ID, answering the
// commands of transport_agent_protocol.h. Writes "ready\n" to $VTEST_READY_FD
// once it listens; exits when its last connection ends, or after 60 s.
#include <Ecore.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <app_common.h>
#include <rpc_port.h>

#include "transport_agent_protocol.h"

namespace {

// Serves test commands from an Ecore main loop on one rpc_port stub. Each request parcel begins
// with an int32 command, and OnReceived answers with at most one parcel on the same port, while
// events go out on the client's callback port. The sink counters belong to the process, not to a
// client, and keep adding up until the agent exits.
rpc_port_stub_h g_stub;
int g_connections = 0;
int g_sunk = 0;
int g_sunk_bytes = 0;
bool g_in_order = true;

const char *Env(const char *name) {
  const char *v = std::getenv(name);
  return v ? v : "";
}

// st_rdev names the device behind a node, so another node for the null device counts as well. It
// has a meaning only for device files, hence the S_ISCHR test.
bool IsDevNull(int fd) {
  struct stat in, null;
  return fstat(fd, &in) == 0 && stat("/dev/null", &null) == 0 && in.st_rdev == null.st_rdev && S_ISCHR(in.st_mode);
}

std::string StderrPath() {
  // readlink adds no terminator, so the string is built from the returned length.
  char buf[4096];
  ssize_t n = readlink("/proc/self/fd/2", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

int ProbeFdOpen() {
  const char *v = std::getenv("VTEST_PROBE_FD");
  if (v == nullptr) return 0;
  // F_GETFD fails on a descriptor that is not open. An unset variable and a closed descriptor both
  // give 0.
  return fcntl(std::atoi(v), F_GETFD) != -1 ? 1 : 0;
}

// Takes over the reply and destroys it even when sending fails, so the caller must not use it
// afterwards.
int Reply(rpc_port_h port, rpc_port_parcel_h reply) {
  int ret = rpc_port_parcel_send(reply, port);
  rpc_port_parcel_destroy(reply);
  return ret == RPC_PORT_ERROR_NONE ? 0 : -1;
}

int SendEvents(const char *instance, int n, int size) {
  rpc_port_h cb = nullptr;
  if (rpc_port_stub_get_port(g_stub, RPC_PORT_PORT_CALLBACK, instance, &cb) != 0) return -1;
  for (int i = 0; i < n; ++i) {
    rpc_port_parcel_h p = nullptr;
    rpc_port_parcel_create(&p);
    rpc_port_parcel_write_int32(p, i);
    if (size > 0) {
      // Event 27 with size 3 carries "bbb", since 27 % 26 is 1. With size 0 no string is written,
      // and the reader must not expect one.
      std::string s(static_cast<size_t>(size), static_cast<char>('a' + i % 26));
      rpc_port_parcel_write_string(p, s.c_str());
    }
    int ret = rpc_port_parcel_send(p, cb);
    rpc_port_parcel_destroy(p);
    if (ret != 0) return -1;
  }
  return 0;
}

int OnReceived(const char *sender, const char *instance, rpc_port_h port, void *) {
  rpc_port_parcel_h in = nullptr;
  if (rpc_port_parcel_create_from_port(&in, port) != 0 || in == nullptr) return -1;
  int cmd = -1;
  rpc_port_parcel_read_int32(in, &cmd);
  rpc_port_parcel_h out = nullptr;
  int ret = 0;
  switch (cmd) {
    case tagent::kEcho: {
      char *s = nullptr;
      rpc_port_parcel_read_string(in, &s);
      rpc_port_parcel_create(&out);
      rpc_port_parcel_write_int32(out, 0);
      // The string read from the parcel may be null, so an empty one is echoed instead; the read
      // string is freed here.
      rpc_port_parcel_write_string(out, s ? s : "");
      std::free(s);
      break;
    }
    case tagent::kEvents:
    case tagent::kFlood: {
      int n = 0, size = 0;
      rpc_port_parcel_read_int32(in, &n);
      // Only kFlood carries a size; for kEvents it stays 0 and the events hold just their index.
      if (cmd == tagent::kFlood) rpc_port_parcel_read_int32(in, &size);
      ret = SendEvents(instance, n, size);
      rpc_port_parcel_create(&out);
      rpc_port_parcel_write_int32(out, n);
      break;
    }
    case tagent::kWhoAmI: {
      char *id = nullptr;
      app_get_id(&id);
      rpc_port_parcel_create(&out);
      // The client has to read these fields in the order they are written, because a parcel
      // carries no names.
      rpc_port_parcel_write_string(out, id ? id : "");
      std::free(id);
      rpc_port_parcel_write_string(out, Env("VELMORA_APP_ID"));
      rpc_port_parcel_write_string(out, Env("VELMORA_RUNTIME_DIR"));
      rpc_port_parcel_write_string(out, Env("VELMORA_PACKAGES_DIR"));
      rpc_port_parcel_write_int32(out, static_cast<int>(getsid(0)));
      rpc_port_parcel_write_int32(out, IsDevNull(0) ? 1 : 0);
      rpc_port_parcel_write_int32(out, ProbeFdOpen());
      rpc_port_parcel_write_int32(out, IsDevNull(1) ? 1 : 0);
      rpc_port_parcel_write_string(out, StderrPath().c_str());
      std::fprintf(stderr, "whoami from %d\n", static_cast<int>(getpid()));
      break;
    }
    case tagent::kSink: {
      int seq = -1;
      char *s = nullptr;
      rpc_port_parcel_read_int32(in, &seq);
      rpc_port_parcel_read_string(in, &s);
      // The expected number is the count so far: after 0, a 2 arrives while g_sunk is 1, and the
      // flag stays false from then on. No reply is built for this command.
      if (seq != g_sunk) g_in_order = false;
      ++g_sunk;
      g_sunk_bytes += s ? static_cast<int>(std::strlen(s)) : 0;
      std::free(s);
      break;
    }
    case tagent::kSinkReport:
      rpc_port_parcel_create(&out);
      rpc_port_parcel_write_int32(out, g_sunk);
      rpc_port_parcel_write_int32(out, g_in_order ? 1 : 0);
      rpc_port_parcel_write_int32(out, g_sunk_bytes);
      break;
    default:
      break;
  }
  rpc_port_parcel_destroy(in);
  if (out != nullptr && Reply(port, out) != 0) ret = -1;
  return ret;
}

void OnConnected(const char *, const char *, void *) { ++g_connections; }

void OnDisconnected(const char *, const char *, void *) {
  // With two clients the first to leave brings the count to 1 and the loop goes on; the second
  // ends it.
  if (--g_connections == 0) ecore_main_loop_quit();
}

Eina_Bool OnIdleLimit(void *) {
  ecore_main_loop_quit();
  return ECORE_CALLBACK_CANCEL;
}

}  // namespace

int main(int argc, char **argv) {
  // Has to be set before ecore_init, which reads it.
  setenv("ECORE_NO_SYSTEM_MODULES", "1", 1);
  ecore_init();
  const char *port = argc > 1 ? argv[1] : "TestPort";
  // Exit code 2 means the stub could not be created, 3 that it could not listen.
  if (rpc_port_stub_create(&g_stub, port) != 0) return 2;
  rpc_port_stub_add_connected_event_cb(g_stub, OnConnected, nullptr);
  rpc_port_stub_add_disconnected_event_cb(g_stub, OnDisconnected, nullptr);
  rpc_port_stub_add_received_event_cb(g_stub, OnReceived, nullptr);
  if (rpc_port_stub_listen(g_stub) != 0) {
    std::fprintf(stderr, "transport-test-agent: cannot listen\n");
    return 3;
  }
  if (const char *fd = std::getenv("VTEST_READY_FD")) {
    int n = std::atoi(fd);
    ssize_t w = write(n, "ready\n", 6);
    (void)w;
    // Closing the descriptor lets a reader that waits for end of file go on.
    close(n);
  }
  // Also ends an agent to which nobody connects. The limit runs from here and is not extended by
  // traffic.
  ecore_timer_add(60.0, OnIdleLimit, nullptr);
  ecore_main_loop_begin();
  rpc_port_stub_destroy(g_stub);
  ecore_shutdown();
  return 0;
}
