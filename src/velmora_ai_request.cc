/*
 * Builds a request as a bundle of keyed values and passes it to the proxy. The constructor writes
 * the leading keys, the chained Add calls append the rest, and a send method then lends out the
 * bundle, which the request still owns afterwards. GetStr reads strings back out of a bundle such
 * as a reply.
 */
#include "velmora_ai_request.h"

#include <charconv>

#include "VelmoraAIAppProxy_internal.h"
#include "velmora_ai_protocol.h"

namespace velmora {
namespace client {

const char *GetStr(bundle *b, const char *key) {
  char *value = nullptr;
  if (b == nullptr || bundle_get_str(b, key, &value) != BUNDLE_ERROR_NONE) return nullptr;
  return value;
}

Request::Request(const char *method, const char *app_id) : bundle_(bundle_create()) {
  Add(protocol::kKeyMethod, method);
  if (app_id != nullptr) Add(protocol::kKeyAppId, app_id);
}

Request &Request::Add(const char *key, const char *value) {
  if (bundle_ != nullptr) bundle_add_str(bundle_.get(), key, value);
  return *this;
}

// The longest value, -2147483648, takes 11 characters, exactly the range given to to_chars, so the
// conversion always fits and the terminator lands at text[11] at the latest.
Request &Request::AddInt(const char *key, int value) {
  // Decimal, as "%d" gives it; to_chars costs a fraction of snprintf on
  // the audio path, which adds two numbers to every block.
  char text[12];  // any int with its sign, and the terminator
  *std::to_chars(text, text + sizeof(text) - 1, value).ptr = '\0';
  return Add(key, text);
}

Request &Request::AddBytes(const char *key, const void *bytes, size_t size) {
  if (bundle_ != nullptr) bundle_add_byte(bundle_.get(), key, bytes, size);
  return *this;
}

int Request::Send(rpc_port_proxy_VelmoraAIAppPort_h proxy) const {
  return rpc_port_proxy_VelmoraAIAppPort_invoke_send(proxy, bundle_.get());
}

int Request::Get(rpc_port_proxy_VelmoraAIAppPort_h proxy, BundlePtr *reply) const {
  bundle *out = nullptr;
  int ret = rpc_port_proxy_VelmoraAIAppPort_invoke_get(proxy, bundle_.get(), &out);
  // Frees whatever *reply held before; if the call set no bundle, out is still null and *reply
  // ends up empty.
  reply->reset(out);
  return ret;
}

void Request::SendAsync(rpc_port_proxy_VelmoraAIAppPort_h proxy) const {
  rpc_port_proxy_VelmoraAIAppPort_invoke_send_async(proxy, bundle_.get());
}

void Request::SendBytes(rpc_port_proxy_VelmoraAIAppPort_h proxy, const char *bytes, int size) const {
  rpc_port_proxy_VelmoraAIAppPort_invoke_send_bytes(proxy, bytes, size, bundle_.get());
}

}  // namespace client
}  // namespace velmora
