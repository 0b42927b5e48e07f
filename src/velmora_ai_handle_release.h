// The end of an ASR or NLU handle: its proxies destroyed, its records
// released and its hold on Ecore given back. A proxy destroyed from inside
// one of its own events releases itself when that event returns, so this is
// safe from inside any callback of the handle. Internal; not installed.
#ifndef VELMORA_AI_HANDLE_RELEASE_H
#define VELMORA_AI_HANDLE_RELEASE_H

#include <VelmoraAIAppProxy.h>

namespace velmora {
namespace client {

// Destroys rpc_h and lost_rpc_h (either may be null), then runs
// release(handle) (unless null), then calls ecore_shutdown() once for the
// handle's ecore_init().
void ReleaseHandle(rpc_port_proxy_VelmoraAIAppPort_h rpc_h, rpc_port_proxy_VelmoraAIAppPort_h lost_rpc_h,
                   void (*release)(void *handle), void *handle);

}  // namespace client
}  // namespace velmora

#endif
