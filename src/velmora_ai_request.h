// What the client modules send to an agent and read back: the request
// bundle builder and the bundle scope guard. Internal; not installed.
#ifndef VELMORA_AI_REQUEST_H
#define VELMORA_AI_REQUEST_H

#include <memory>

#include <bundle.h>

#include <VelmoraAIAppProxy.h>

#include "velmora_ai_protocol_bundle.h"

namespace velmora {
namespace client {

struct BundleFree {
  void operator()(bundle *b) const { bundle_free(b); }
};
// Owns a bundle: released when the guard goes out of scope.
using BundlePtr = std::unique_ptr<bundle, BundleFree>;

// A string value of the bundle, or null when the bundle is null or the key is
// missing or not a string. Borrowed from the bundle.
const char *GetStr(bundle *b, const char *key);

// One request: a bundle holding the method first, then "appid" when the
// application id is known, then the request's own keys, released with the
// request. When the bundle cannot be made the request is empty (false);
// sending an empty request hands the proxy a null bundle, which it refuses.
class Request {
 public:
  // Request R of the protocol table with one value per key of R, of the
  // key's type, in the table's order.
  template <class R, class... V>
  static Request Of(const char *app_id, const V &...values) {
    Request request(R::kMethod, app_id);
    if (request) protocol::PutKeys<R>(request.get(), values...);
    return request;
  }

  explicit operator bool() const { return bundle_ != nullptr; }
  bundle *get() const { return bundle_.get(); }

  // The invocations of the proxy. Send and Get return the proxy's result;
  // Get hands the agent's reply bundle, if any, to *reply.
  int Send(rpc_port_proxy_VelmoraAIAppPort_h proxy) const;
  int Get(rpc_port_proxy_VelmoraAIAppPort_h proxy, BundlePtr *reply) const;
  void SendAsync(rpc_port_proxy_VelmoraAIAppPort_h proxy) const;
  // The char array is the caller's size bytes, marshalled without a copy.
  void SendBytes(rpc_port_proxy_VelmoraAIAppPort_h proxy, const char *bytes, int size) const;

 private:
  Request(const char *method, const char *app_id);

  BundlePtr bundle_;
};

}  // namespace client
}  // namespace velmora

#endif
