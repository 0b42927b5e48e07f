// An agent that answers every request of the agent port at once: results
// 0, "nlu_get_intent" with BENCH_INTENT, audio read and dropped, and
// BENCH_EVENTS_METHOD answered with a burst of events to the connection's
// delegate. Listens under VELMORA_APP_ID.
#include <Ecore.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <bundle.h>
#include <rpc_port.h>

#include "bench_request.h"
#include "velmora_ai_protocol_bundle.h"
#include "velmora_ai_protocol_wire.h"

namespace proto = velmora::protocol;
namespace wire = velmora::protocol::wire;

namespace {

using wire::Delegate;

rpc_port_stub_h g_stub;
// Filled by kSetCb and emptied by kUnsetCb or a disconnect; an instance without an entry gets no
// events.
std::map<std::string, Delegate> g_delegates;  // by connection instance

// Returns an empty string for a null bundle or a missing key, so callers can pass the result
// straight to strcmp or atoi. A found value belongs to the bundle and must not be used after
// bundle_free.
const char *Str(bundle *b, const char *key) {
  char *v = nullptr;
  return b != nullptr && bundle_get_str(b, key, &v) == BUNDLE_ERROR_NONE ? v : "";
}

// Sends count events, each with a text of size bytes, over the callback port of the instance. Text
// and bundle are built once and shared by the whole burst, while each event gets a parcel of its
// own.
void SendEvents(const char *instance, int count, size_t size) {
  auto it = g_delegates.find(instance);
  rpc_port_h port = nullptr;
  if (it == g_delegates.end() ||
      rpc_port_stub_get_port(g_stub, RPC_PORT_PORT_CALLBACK, instance, &port) != RPC_PORT_ERROR_NONE)
    return;
  const std::string text(size, 'e');
  bundle *b = bundle_create();
  bundle_add_str(b, proto::kKeyMethod, "bench_event");
  for (int i = 0; i < count; ++i) {
    rpc_port_parcel_h p = nullptr;
    rpc_port_parcel_create(&p);
    // A copy, so that clearing once leaves the registered delegate as the client sent it.
    Delegate d = it->second;
    d.once = false;
    wire::WriteCallback(p, d, text.c_str(), b);
    int ret = rpc_port_parcel_send(p, port);
    rpc_port_parcel_destroy(p);
    // The first failed send ends the burst; the parcel is already destroyed and the bundle is
    // freed below.
    if (ret != RPC_PORT_ERROR_NONE) break;
  }
  bundle_free(b);
}

void MaybeSendEvents(const char *instance, bundle *b) {
  if (std::strcmp(Str(b, proto::kKeyMethod), BENCH_EVENTS_METHOD) != 0) return;
  // Both numbers travel as strings: "3" and "100" give three events of 100 bytes. A missing count
  // reads as 0 and sends nothing.
  SendEvents(instance, std::atoi(Str(b, "count")), std::strtoul(Str(b, "size"), nullptr, 10));
}

// Sends result 0 with an optional bundle, which stays the caller's to free. A failed send gives
// -1, which OnReceived passes on as its own result.
int Reply(rpc_port_h port, bundle *reply) {
  rpc_port_parcel_h p = nullptr;
  rpc_port_parcel_create(&p);
  wire::WriteResult(p, reply, 0);
  int ret = rpc_port_parcel_send(p, port);
  rpc_port_parcel_destroy(p);
  return ret == RPC_PORT_ERROR_NONE ? 0 : -1;
}

int OnReceived(const char *sender, const char *instance, rpc_port_h port, void *data) {
  rpc_port_parcel_h parcel = nullptr;
  if (rpc_port_parcel_create_from_port(&parcel, port) != RPC_PORT_ERROR_NONE || parcel == nullptr) return -1;
  int32_t msg_id = -1;
  wire::ReadId(parcel, &msg_id);
  // Stays null for messages that carry no bundle; the cases that read one leave it to the single
  // free after the switch.
  bundle *b = nullptr;
  int ret = 0;
  switch (msg_id) {
    case proto::kSetCb: {
      Delegate d;
      wire::ReadDelegate(parcel, &d);
      // A second registration from the same instance replaces the first.
      g_delegates[instance] = d;
      ret = Reply(port, nullptr);
      break;
    }
    case proto::kUnsetCb:
      g_delegates.erase(instance);
      ret = Reply(port, nullptr);
      break;
    case proto::kSend:
      rpc_port_parcel_read_bundle(parcel, &b);
      // The reply goes out before the burst, so the caller's wait does not include the time to
      // send the events.
      ret = Reply(port, nullptr);
      MaybeSendEvents(instance, b);
      break;
    case proto::kGet: {
      rpc_port_parcel_read_bundle(parcel, &b);
      // A method other than the two below is still answered, with an empty bundle, so the caller
      // is not left waiting.
      bundle *reply = bundle_create();
      const char *method = Str(b, proto::kKeyMethod);
      if (std::strcmp(method, proto::nlu::kGetIntent) == 0) proto::Put<proto::nlu::KeyResult>(reply, BENCH_INTENT);
      if (std::strcmp(method, proto::nlu::kGetState) == 0)
        proto::Put<proto::nlu::KeyGetState>(reply, proto::nlu::State::kReady);
      ret = Reply(port, reply);
      bundle_free(reply);
      break;
    }
    // No reply is written here or for audio data; the client does not get a result for either.
    case proto::kSendAsync:
      rpc_port_parcel_read_bundle(parcel, &b);
      MaybeSendEvents(instance, b);
      break;
    case proto::kSendData: {
      // As the reference agents read audio: into a buffer of their own,
      // kept from block to block, in one bulk read.
      static std::vector<uint8_t> audio;
      int count = 0;
      rpc_port_parcel_read_array_count(parcel, &count);
      // A count of zero or less empties the buffer. Shrinking keeps the capacity, so blocks no
      // larger than an earlier one need no new allocation.
      audio.resize(count > 0 ? static_cast<size_t>(count) : 0);
      rpc_port_parcel_read_bytes(parcel, audio.data(), static_cast<unsigned int>(audio.size()));
      // The bundle follows the bytes in the parcel and is read after them, though its content is
      // not used.
      rpc_port_parcel_read_bundle(parcel, &b);
      break;
    }
    default:
      break;
  }
  if (b != nullptr) bundle_free(b);
  rpc_port_parcel_destroy(parcel);
  return ret;
}

// Covers clients that go away without kUnsetCb.
void OnDisconnected(const char *sender, const char *instance, void *data) { g_delegates.erase(instance); }

}  // namespace

int main() {
  // Has to come before ecore_init, which is where the system modules would be loaded.
  ecore_app_no_system_modules();
  ecore_init();
  if (rpc_port_stub_create(&g_stub, "VelmoraAIAppPort") != RPC_PORT_ERROR_NONE) return 1;
  // Both callbacks are registered before listening, so the first connection already finds them in
  // place.
  rpc_port_stub_add_received_event_cb(g_stub, OnReceived, nullptr);
  rpc_port_stub_add_disconnected_event_cb(g_stub, OnDisconnected, nullptr);
  if (rpc_port_stub_listen(g_stub) != RPC_PORT_ERROR_NONE) {
    std::fprintf(stderr, "bench-agent: cannot listen\n");
    return 1;
  }
  ecore_main_loop_begin();
  rpc_port_stub_destroy(g_stub);
  ecore_shutdown();
  return 0;
}
