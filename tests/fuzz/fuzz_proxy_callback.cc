// The proxy's handling of callback messages: the input's stream arrives on
// the callback channel of a real connection, from a peer that then closes
// the connection.
//
// Each input gets a new proxy handle, connected to a RawAgent, with two
// registered delegates: sequence id 1 (kept) and sequence id 2 (once). Flag
// bit 1 makes the first delegate call destroy the handle, as an application
// may.
//
// Checked: the once delegate runs at most once; nothing runs after the
// handle is destroyed; texts and bundles handed to a delegate are whole;
// the connection's end is reported and clears the handle's port.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <bundle.h>
#include <rpc_port.h>

#include "VelmoraAIAppProxy.h"
#include "VelmoraAIAppProxy_internal.h"
#include "fuzz_check.h"
#include "fuzz_peer.h"

#include "velmora_ai_protocol_wire.h"
#include "bundle_check.h"

namespace proto = velmora::protocol;

namespace {

constexpr char kAgentId[] = "org.velmora.fuzz.agent";
constexpr uint8_t kFlagDestroyInCallback = 0x02;
constexpr size_t kMaxInput = 64 * 1024;

struct Session {
  rpc_port_proxy_VelmoraAIAppPort_h handle = nullptr;
  bool connected = false;
  bool disconnected = false;
  bool rejected = false;
  bool destroy_in_callback = false;
  bool destroyed = false;
  int calls[3] = {0, 0, 0};  // by sequence id
};

struct DelegateData {
  Session *session;
  int seq_id;
};

void OnEvent(void *user_data, const char *text, bundle *data) {
  DelegateData *d = static_cast<DelegateData *>(user_data);
  Session *s = d->session;
  FUZZ_CHECK(!s->destroyed);
  ++s->calls[d->seq_id];
  if (text != nullptr) (void)std::strlen(text);
  if (data != nullptr) FUZZ_CHECK(vtest::EveryEntryReadable(data));
  if (s->destroy_in_callback) {
    FUZZ_CHECK(rpc_port_proxy_VelmoraAIAppPort_destroy(s->handle) == 0);
    s->destroyed = true;
  }
}

void OnConnected(rpc_port_proxy_VelmoraAIAppPort_h, void *data) {
  FUZZ_CHECK(!static_cast<Session *>(data)->destroyed);
  static_cast<Session *>(data)->connected = true;
}
void OnDisconnected(rpc_port_proxy_VelmoraAIAppPort_h, void *data) {
  FUZZ_CHECK(!static_cast<Session *>(data)->destroyed);
  static_cast<Session *>(data)->disconnected = true;
}
void OnRejected(rpc_port_proxy_VelmoraAIAppPort_h, void *data) { static_cast<Session *>(data)->rejected = true; }

fuzzpeer::Bytes ResultFrame(int value) {
  rpc_port_parcel_h p = nullptr;
  rpc_port_parcel_create(&p);
  proto::wire::WriteResult(p, nullptr, value);
  fuzzpeer::Bytes frame = fuzzpeer::FrameOf(p);
  rpc_port_parcel_destroy(p);
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzpeer::Init("org.velmora.fuzz.app");
  static fuzzpeer::RawAgent *agent = new fuzzpeer::RawAgent(kAgentId);
  static const fuzzpeer::Bytes kSetCbReplies = [] {
    fuzzpeer::Bytes two = ResultFrame(0);
    fuzzpeer::Bytes one = two;
    two.insert(two.end(), one.begin(), one.end());
    return two;
  }();
  if (size == 0 || size > kMaxInput) return 0;

  Session s;
  s.destroy_in_callback = (data[0] & kFlagDestroyInCallback) != 0;
  rpc_port_proxy_VelmoraAIAppPort_callback_s callbacks = {OnConnected, OnDisconnected, OnRejected};
  FUZZ_CHECK(rpc_port_proxy_VelmoraAIAppPort_create(kAgentId, &callbacks, &s, &s.handle) == 0);
  FUZZ_CHECK(rpc_port_proxy_VelmoraAIAppPort_connect(s.handle) == 0);
  fuzzpeer::Link link;
  agent->Accept(&link);
  fuzzpeer::PumpUntil([&] { return s.connected || s.rejected; }, "connected event");
  FUZZ_CHECK(s.connected);

  // Fixed sequence ids, so that an input means the same whatever ran before.
  DelegateData kept{&s, 1}, once{&s, 2};
  rpc_port_VelmoraAIAppPort_response_cb_h d1 = rpc_port_VelmoraAIAppPort_response_cb_create(OnEvent, false, &kept);
  rpc_port_VelmoraAIAppPort_response_cb_h d2 = rpc_port_VelmoraAIAppPort_response_cb_create(OnEvent, true, &once);
  FUZZ_CHECK(d1 != nullptr && d2 != nullptr);
  d1->seq_id = 1;
  d2->seq_id = 2;
  fuzzpeer::SendAll(link.main, kSetCbReplies);
  FUZZ_CHECK(rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb(s.handle, d1) == 0);
  FUZZ_CHECK(rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb(s.handle, d2) == 0);

  fuzzpeer::SendAll(link.callback, fuzzpeer::Stream(data, size));
  link.Close();
  fuzzpeer::PumpUntil([&] { return s.disconnected || s.destroyed; }, "end of the connection");
  fuzzpeer::PumpIdle();
  FUZZ_CHECK(s.calls[2] <= 1);
  if (!s.destroyed) {
    FUZZ_CHECK(s.disconnected);
    FUZZ_CHECK(s.handle->port == nullptr);
    FUZZ_CHECK(rpc_port_proxy_VelmoraAIAppPort_destroy(s.handle) == 0);
    s.destroyed = true;
    fuzzpeer::PumpIdle();
  }
  return 0;
}
