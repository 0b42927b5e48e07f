#include "velmora_ai_handle_release.h"

#include <Ecore.h>

namespace velmora {
namespace client {

void ReleaseHandle(rpc_port_proxy_VelmoraAIAppPort_h rpc_h, rpc_port_proxy_VelmoraAIAppPort_h lost_rpc_h,
                   void (*release)(void *handle), void *handle) {
  if (rpc_h != nullptr) rpc_port_proxy_VelmoraAIAppPort_destroy(rpc_h);
  if (lost_rpc_h != nullptr) rpc_port_proxy_VelmoraAIAppPort_destroy(lost_rpc_h);
  if (release != nullptr) release(handle);
  ecore_shutdown();  // the handle's hold on Ecore
}

}  // namespace client
}  // namespace velmora
