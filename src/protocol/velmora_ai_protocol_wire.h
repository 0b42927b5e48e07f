// The messages of the agent port, written once: each field with the rpc-port
// operation of its type, the message id first.
//
//   requests, main port:   kSetCb, delegate (int32 id, int32 seq_id, bool
//                          once); kUnsetCb; kSend, kGet, kSendAsync: bundle;
//                          kSendData: char array (count, then the bytes),
//                          bundle
//   results, main port:    kResult, [get: bundle], int32 return value
//   events, callback port: kCallback, delegate, string text, bundle
//
// The proxy, the agent port, the test agents, the bench agent and the fuzz
// targets write and read messages with these functions. Writers and readers
// return RPC_PORT_ERROR_NONE or the code of the first field that failed;
// readers go on reading the fields after a failed one, as the rpc-port
// readers leave a field they could not read untouched. Header-only.
#ifndef VELMORA_AI_PROTOCOL_WIRE_H
#define VELMORA_AI_PROTOCOL_WIRE_H

#include <stdint.h>

#include <bundle.h>
#include <rpc_port.h>

#include "velmora_ai_protocol.h"

namespace velmora {
namespace protocol {
namespace wire {

// The response-callback delegate a client registers (kSetCb) and every event
// names.
struct Delegate {
  int32_t id = kDelegateResponseCb;
  int32_t seq_id = 0;
  bool once = false;
};

namespace detail {

// The first failure of a sequence of operations.
inline int Keep(int *first, int ret) {
  if (*first == RPC_PORT_ERROR_NONE) *first = ret;
  return ret;
}

}  // namespace detail

inline int WriteDelegate(rpc_port_parcel_h p, const Delegate &d) {
  int ret = RPC_PORT_ERROR_NONE;
  detail::Keep(&ret, rpc_port_parcel_write_int32(p, d.id));
  detail::Keep(&ret, rpc_port_parcel_write_int32(p, d.seq_id));
  detail::Keep(&ret, rpc_port_parcel_write_bool(p, d.once));
  return ret;
}

inline int ReadDelegate(rpc_port_parcel_h p, Delegate *d) {
  int ret = RPC_PORT_ERROR_NONE;
  detail::Keep(&ret, rpc_port_parcel_read_int32(p, &d->id));
  detail::Keep(&ret, rpc_port_parcel_read_int32(p, &d->seq_id));
  detail::Keep(&ret, rpc_port_parcel_read_bool(p, &d->once));
  return ret;
}

// The message id that begins every message.
inline int WriteId(rpc_port_parcel_h p, int32_t id) { return rpc_port_parcel_write_int32(p, id); }
inline int ReadId(rpc_port_parcel_h p, int32_t *id) { return rpc_port_parcel_read_int32(p, id); }

// ---- requests ----

inline int WriteSetCb(rpc_port_parcel_h p, const Delegate &d) {
  int ret = WriteId(p, kSetCb);
  detail::Keep(&ret, WriteDelegate(p, d));
  return ret;
}

inline int WriteUnsetCb(rpc_port_parcel_h p) { return WriteId(p, kUnsetCb); }

// kSend, kGet or kSendAsync with the request bundle.
inline int WriteBundleRequest(rpc_port_parcel_h p, MessageId id, bundle *request) {
  int ret = WriteId(p, id);
  detail::Keep(&ret, rpc_port_parcel_write_bundle(p, request));
  return ret;
}

// The char array of kSendData: its count and its bytes, in one block.
inline int WriteArray(rpc_port_parcel_h p, const void *bytes, int count) {
  int ret = rpc_port_parcel_write_array_count(p, count);
  if (count > 0) detail::Keep(&ret, rpc_port_parcel_write_bytes(p, bytes, static_cast<unsigned int>(count)));
  return ret;
}

inline int WriteSendData(rpc_port_parcel_h p, const void *bytes, int count, bundle *request) {
  int ret = WriteId(p, kSendData);
  detail::Keep(&ret, WriteArray(p, bytes, count));
  detail::Keep(&ret, rpc_port_parcel_write_bundle(p, request));
  return ret;
}

// ---- results ----

// reply: the bundle of a get, null for any other request.
inline int WriteResult(rpc_port_parcel_h p, bundle *reply, int32_t value) {
  int ret = WriteId(p, kResult);
  if (reply != nullptr) detail::Keep(&ret, rpc_port_parcel_write_bundle(p, reply));
  detail::Keep(&ret, rpc_port_parcel_write_int32(p, value));
  return ret;
}

// The fields after the id. reply: where a get's bundle goes (the caller frees
// it), null for any other request.
inline int ReadResult(rpc_port_parcel_h p, bundle **reply, int32_t *value) {
  int ret = RPC_PORT_ERROR_NONE;
  if (reply != nullptr) detail::Keep(&ret, rpc_port_parcel_read_bundle(p, reply));
  detail::Keep(&ret, rpc_port_parcel_read_int32(p, value));
  return ret;
}

// ---- events ----

// id: kCallback, unless a test peer sends a wrong one.
inline int WriteCallback(rpc_port_parcel_h p, const Delegate &d, const char *text, bundle *event,
                         int32_t id = kCallback) {
  int ret = WriteId(p, id);
  detail::Keep(&ret, WriteDelegate(p, d));
  detail::Keep(&ret, rpc_port_parcel_write_string(p, text));
  detail::Keep(&ret, rpc_port_parcel_write_bundle(p, event));
  return ret;
}

// The text and bundle after the delegate (the caller frees both).
inline int ReadCallbackPayload(rpc_port_parcel_h p, char **text, bundle **event) {
  int ret = RPC_PORT_ERROR_NONE;
  detail::Keep(&ret, rpc_port_parcel_read_string(p, text));
  detail::Keep(&ret, rpc_port_parcel_read_bundle(p, event));
  return ret;
}

}  // namespace wire
}  // namespace protocol
}  // namespace velmora

#endif
