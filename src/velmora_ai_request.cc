#include "velmora_ai_request.h"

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
  if (bundle_ == nullptr) return;
  protocol::Put<protocol::KeyMethod>(bundle_.get(), method);
  if (app_id != nullptr) protocol::Put<protocol::KeyAppId>(bundle_.get(), app_id);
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
