// The end of an ASR or NLU handle: its proxies destroyed, its records
// released and its hold on Ecore given back, either at once or, for a handle
// deinitialized from inside one of its proxy's own events (a proxy cannot be
// destroyed there), on the next turn of the main loop. Internal; not
// installed.
#ifndef VELMORA_AI_HANDLE_RELEASE_H
#define VELMORA_AI_HANDLE_RELEASE_H

#include <VelmoraAIAppProxy.h>

namespace velmora {
namespace client {

enum class When { kNow, kNextTurn };

// Destroys rpc_h and lost_rpc_h (either may be null), then runs
// release(handle), then calls ecore_shutdown() once for the handle's
// ecore_init(). kNextTurn does it all from a 0 s timer; false when that
// timer cannot be armed (out of memory), in which case nothing was done.
bool ReleaseHandle(When when, rpc_port_proxy_VelmoraAIAppPort_h rpc_h, rpc_port_proxy_VelmoraAIAppPort_h lost_rpc_h,
                   void (*release)(void *handle), void *handle);

}  // namespace client
}  // namespace velmora

#endif
