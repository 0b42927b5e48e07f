// The reply wait of synchronous invocations: the input's stream arrives on
// the main port of a real connection before the application calls, and the
// peer then shuts its side for writing, so every wait ends.
//
// Flags: bits 1-4 choose get (set) or send (clear) for calls 1 to 4; bits 5-6
// add 0 to 3 calls after the first. A chunked stream ends with a result
// message the peer appends, carrying kValue (and for a get, a bundle with
// kSentinelKey).
//
// Checked, always: every call returns, records 0 or -5 as its last result
// (0 for the first, whose request always goes out), and hands back a whole
// bundle or none. For a chunked stream none of whose chunks is a result
// message: the first call returns kValue (a get with the sentinel bundle) or
// -1 (with no bundle), and every later call -1.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <base_common.h>
#include <bundle.h>
#include <rpc_port.h>

#include "VelmoraAIAppProxy.h"
#include "VelmoraAIAppProxy_internal.h"
#include "fuzz_check.h"
#include "fuzz_peer.h"

#include <sys/socket.h>
#include "velmora_ai_protocol_wire.h"
#include "bundle_check.h"

namespace proto = velmora::protocol;

namespace {

constexpr char kAgentId[] = "org.velmora.fuzz.agent";
constexpr size_t kMaxInput = 64 * 1024;
constexpr int kValue = 424242;
constexpr char kSentinelKey[] = "fuzz-sentinel";

struct Session {
  bool connected = false;
  bool disconnected = false;
  bool rejected = false;
};

void OnConnected(rpc_port_proxy_VelmoraAIAppPort_h, void *data) { static_cast<Session *>(data)->connected = true; }
void OnDisconnected(rpc_port_proxy_VelmoraAIAppPort_h, void *data) {
  static_cast<Session *>(data)->disconnected = true;
}
void OnRejected(rpc_port_proxy_VelmoraAIAppPort_h, void *data) { static_cast<Session *>(data)->rejected = true; }

struct Frames {
  fuzzpeer::Bytes send_reply;  // 0, kValue
  fuzzpeer::Bytes get_reply;   // 0, {kSentinelKey: "1"}, kValue
  fuzzpeer::Bytes result_id;   // payload of a parcel holding only message id 0
};

const Frames &Replies() {
  static const Frames *frames = [] {
    Frames *f = new Frames;
    rpc_port_parcel_h p = nullptr;
    rpc_port_parcel_create(&p);
    rpc_port_parcel_write_int32(p, proto::kResult);
    f->result_id = fuzzpeer::FrameOf(p);
    f->result_id.erase(f->result_id.begin(), f->result_id.begin() + 4);
    rpc_port_parcel_write_int32(p, kValue);
    f->send_reply = fuzzpeer::FrameOf(p);
    rpc_port_parcel_destroy(p);

    bundle *b = bundle_create();
    bundle_add_str(b, kSentinelKey, "1");
    rpc_port_parcel_create(&p);
    proto::wire::WriteResult(p, b, kValue);
    f->get_reply = fuzzpeer::FrameOf(p);
    rpc_port_parcel_destroy(p);
    bundle_free(b);
    return f;
  }();
  return *frames;
}

bool StartsWith(const fuzzpeer::Bytes &bytes, const fuzzpeer::Bytes &prefix) {
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzpeer::Init("org.velmora.fuzz.app");
  static fuzzpeer::RawAgent *agent = new fuzzpeer::RawAgent(kAgentId);
  const Frames &replies = Replies();
  if (size == 0 || size > kMaxInput) return 0;

  const uint8_t flags = data[0];
  const bool raw = (flags & fuzzpeer::kFlagRaw) != 0;
  const int calls = 1 + ((flags >> 5) & 3);
  auto is_get = [flags](int call) { return (flags >> (1 + call)) & 1; };

  std::vector<fuzzpeer::Bytes> chunks;
  fuzzpeer::Bytes stream = fuzzpeer::Stream(data, size, &chunks);
  bool has_result = raw;
  for (const fuzzpeer::Bytes &c : chunks) has_result = has_result || StartsWith(c, replies.result_id);
  if (!raw) {
    const fuzzpeer::Bytes &reply = is_get(0) ? replies.get_reply : replies.send_reply;
    stream.insert(stream.end(), reply.begin(), reply.end());
  }

  Session s;
  rpc_port_proxy_VelmoraAIAppPort_h h = nullptr;
  rpc_port_proxy_VelmoraAIAppPort_callback_s callbacks = {OnConnected, OnDisconnected, OnRejected};
  FUZZ_CHECK(rpc_port_proxy_VelmoraAIAppPort_create(kAgentId, &callbacks, &s, &h) == 0);
  FUZZ_CHECK(rpc_port_proxy_VelmoraAIAppPort_connect(h) == 0);
  fuzzpeer::Link link;
  agent->Accept(&link);
  fuzzpeer::PumpUntil([&] { return s.connected || s.rejected; }, "connected event");
  FUZZ_CHECK(s.connected);

  // Everything is on the wire before the first call reads.
  fuzzpeer::SendAll(link.main, stream);
  FUZZ_CHECK(shutdown(link.main, SHUT_WR) == 0);

  bundle *request = bundle_create();
  bundle_add_str(request, proto::kKeyMethod, "fuzz");
  for (int call = 0; call < calls; ++call) {
    set_last_result(12345);
    bundle *result = nullptr;
    const int ret = is_get(call) ? rpc_port_proxy_VelmoraAIAppPort_invoke_get(h, request, &result)
                                 : rpc_port_proxy_VelmoraAIAppPort_invoke_send(h, request);
    const int last = get_last_result();
    FUZZ_CHECK(last == 0 || last == RPC_PORT_ERROR_IO_ERROR);
    if (call == 0) FUZZ_CHECK(last == 0);
    if (result != nullptr) FUZZ_CHECK(vtest::EveryEntryReadable(result));
    if (!has_result) {
      if (call == 0) {
        FUZZ_CHECK(ret == kValue || ret == -1);
        if (ret == -1) FUZZ_CHECK(result == nullptr);
        if (ret == kValue && is_get(0)) {
          char *mark = nullptr;
          FUZZ_CHECK(result != nullptr && bundle_get_str(result, kSentinelKey, &mark) == BUNDLE_ERROR_NONE);
          FUZZ_CHECK(bundle_get_count(result) == 1);
        }
        if (!is_get(0)) FUZZ_CHECK(result == nullptr);
      } else {
        FUZZ_CHECK(ret == -1);
        FUZZ_CHECK(result == nullptr);
      }
    }
    if (result != nullptr) bundle_free(result);
  }
  bundle_free(request);

  link.Close();
  fuzzpeer::PumpUntil([&] { return s.disconnected; }, "end of the connection");
  FUZZ_CHECK(rpc_port_proxy_VelmoraAIAppPort_destroy(h) == 0);
  fuzzpeer::PumpIdle();
  return 0;
}
