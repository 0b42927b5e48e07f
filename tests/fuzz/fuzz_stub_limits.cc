// The limits of an agent's stub as a whole: up to eight clients of a stub
// running in this process, driven by the input, with a budget of 256 KiB
// held for all connections and 20 ms to finish a frame begun.
//
// Each step of the input is an opcode byte and its arguments:
//   0 c        client c connects
//   1 c n      client c sends a whole frame of n * 16 bytes
//   2 c l m    client c begins a frame claiming l * 64 KiB and sends m bytes of it
//   3 c        client c closes
//   4 k s      the stub answers each later request with k events of s * 256 bytes
//              (the clients never read them)
//   5          the loop runs for 25 ms (frame timers fire)
// Checked: requests reach the handler only for connected clients, with
// whole parcels; every connection that ended is reported once; after the
// input every client closes, every connection is reported ended, and a new
// client is still accepted and served.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>
#include <algorithm>

#include <Ecore.h>
#include <rpc_port.h>

#include "fuzz_check.h"
#include "fuzz_peer.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace {

constexpr char kAgentId[] = "org.velmora.fuzz.stub-limits";
constexpr size_t kMaxInput = 64 * 1024;
constexpr int kClients = 8;

struct Stub {
  rpc_port_stub_h h = nullptr;
  std::set<std::string> open;  // connected and not yet reported ended
  int connected = 0;
  int disconnected = 0;
  int received = 0;
  int reply_count = 0;
  size_t reply_size = 0;

  static void OnConnected(const char *, const char *instance, void *data) {
    auto *s = static_cast<Stub *>(data);
    FUZZ_CHECK(s->open.insert(instance).second);
    ++s->connected;
  }
  static void OnDisconnected(const char *, const char *instance, void *data) {
    auto *s = static_cast<Stub *>(data);
    FUZZ_CHECK(s->open.erase(instance) == 1);
    ++s->disconnected;
  }
  static int OnReceived(const char *, const char *instance, rpc_port_h port, void *data) {
    auto *s = static_cast<Stub *>(data);
    FUZZ_CHECK(s->open.count(instance) == 1);
    rpc_port_parcel_h request = nullptr;
    FUZZ_CHECK(rpc_port_parcel_create_from_port(&request, port) == RPC_PORT_ERROR_NONE);
    rpc_port_parcel_destroy(request);
    ++s->received;
    rpc_port_h callback = nullptr;
    if (s->reply_count == 0 ||
        rpc_port_stub_get_port(s->h, RPC_PORT_PORT_CALLBACK, instance, &callback) != RPC_PORT_ERROR_NONE)
      return 0;
    const std::string text(s->reply_size, 'r');
    for (int i = 0; i < s->reply_count; ++i) {
      rpc_port_parcel_h event = nullptr;
      rpc_port_parcel_create(&event);
      rpc_port_parcel_write_string(event, text.c_str());
      const int ret = rpc_port_parcel_send(event, callback);
      rpc_port_parcel_destroy(event);
      if (ret != RPC_PORT_ERROR_NONE) break;  // ended over the budget
    }
    return 0;
  }
};

Stub *TheStub() {
  static Stub *stub = [] {
    setenv("VELMORA_RPC_QUEUE_BUDGET", "262144", 1);
    setenv("VELMORA_RPC_FRAME_TIMEOUT_MS", "20", 1);
    auto *s = new Stub;
    FUZZ_CHECK(rpc_port_stub_create(&s->h, proto::kPortName) == RPC_PORT_ERROR_NONE);
    rpc_port_stub_add_connected_event_cb(s->h, Stub::OnConnected, s);
    rpc_port_stub_add_disconnected_event_cb(s->h, Stub::OnDisconnected, s);
    rpc_port_stub_add_received_event_cb(s->h, Stub::OnReceived, s);
    FUZZ_CHECK(rpc_port_stub_listen(s->h) == RPC_PORT_ERROR_NONE);
    return s;
  }();
  return stub;
}

// Sends what the socket takes now, running the loop while it is full; stops
// when the stub has ended the connection.
void SendSome(int fd, const fuzzpeer::Bytes &bytes) {
  size_t sent = 0;
  int full = 0;
  while (sent < bytes.size() && full < 1000) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ++full;
      fuzzpeer::PumpIdle();
      fuzzpeer::Drain(fd);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// A loop iteration that ran a timer waits for the next wake-up: a ticking
// timer provides it.
void RunFor(double seconds) {
  const double end = ecore_time_get() + seconds;
  Ecore_Timer *tick = ecore_timer_add(
      0.005, [](void *) { return static_cast<Eina_Bool>(ECORE_CALLBACK_RENEW); }, nullptr);
  FUZZ_CHECK(tick != nullptr);
  fuzzpeer::PumpUntil([&] { return ecore_time_get() >= end; }, "a short wait");
  ecore_timer_del(tick);
}

// A whole frame of a parcel holding one string of n bytes, as a proxy
// sends it.
fuzzpeer::Bytes ParcelFrame(size_t n) {
  static std::vector<fuzzpeer::Bytes> made(256 + 1);
  fuzzpeer::Bytes &frame = made[std::min<size_t>(n / 16, 256)];
  if (frame.empty()) {
    rpc_port_parcel_h parcel = nullptr;
    FUZZ_CHECK(rpc_port_parcel_create(&parcel) == RPC_PORT_ERROR_NONE);
    rpc_port_parcel_write_string(parcel, std::string(n, 'p').c_str());
    frame = fuzzpeer::FrameOf(parcel);
    rpc_port_parcel_destroy(parcel);
  }
  return frame;
}

uint8_t Next(const uint8_t *data, size_t size, size_t *at) { return *at < size ? data[(*at)++] : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzpeer::Init(kAgentId);
  Stub *stub = TheStub();
  if (size == 0 || size > kMaxInput) return 0;
  stub->reply_count = 0;
  stub->reply_size = 0;

  fuzzpeer::Link links[kClients];
  size_t at = 0;
  while (at < size) {
    const uint8_t op = Next(data, size, &at) % 6;
    const int c = Next(data, size, &at) % kClients;
    fuzzpeer::Link &link = links[c];
    switch (op) {
      case 0:
        if (link.main < 0) fuzzpeer::ConnectToStub(kAgentId, &link);
        break;
      case 1:
        if (link.main >= 0) {
          const size_t n = size_t{Next(data, size, &at)} * 16;
          const fuzzpeer::Bytes frame = ParcelFrame(n);
          SendSome(link.main, frame);
        }
        break;
      case 2:
        if (link.main >= 0) {
          const uint32_t claimed = (uint32_t{Next(data, size, &at)} + 1) * 64u * 1024u;
          const size_t part = Next(data, size, &at) * size_t{97};
          fuzzpeer::Bytes bytes;
          for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(claimed >> (8 * i)));
          bytes.insert(bytes.end(), std::min<size_t>(part, claimed), 'h');
          SendSome(link.main, bytes);
        }
        break;
      case 3:
        link.Close();
        break;
      case 4:
        stub->reply_count = c * 8;
        stub->reply_size = size_t{Next(data, size, &at)} * 256;
        break;
      case 5:
        RunFor(0.025);
        break;
    }
    fuzzpeer::PumpIdle();
  }

  for (fuzzpeer::Link &link : links) link.Close();
  fuzzpeer::PumpUntil([&] { return stub->open.empty(); }, "every connection reported ended");

  // Not stalled, whatever came before: a new client is accepted and served.
  stub->reply_count = 0;
  fuzzpeer::Link ordinary;
  fuzzpeer::ConnectToStub(kAgentId, &ordinary);
  const int before = stub->received;
  fuzzpeer::SendAll(ordinary.main, ParcelFrame(16));
  fuzzpeer::PumpUntil([&] { return stub->received > before; }, "an ordinary client's request");
  ordinary.Close();
  fuzzpeer::PumpUntil([&] { return stub->open.empty(); }, "the ordinary client's end");
  return 0;
}
