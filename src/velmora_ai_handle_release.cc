/*
 * Tears a handle down in one fixed order, either straight away or from a one-shot Ecore timer that
 * carries the same arguments in a heap record.
 */
#include "velmora_ai_handle_release.h"

#include <stdlib.h>

#include <Ecore.h>

namespace velmora {
namespace client {

namespace {

struct Pending {
  rpc_port_proxy_VelmoraAIAppPort_h rpc_h;
  rpc_port_proxy_VelmoraAIAppPort_h lost_rpc_h;
  void (*release)(void *handle);
  void *handle;
};

void Release(const Pending &p) {
  if (p.rpc_h != nullptr) rpc_port_proxy_VelmoraAIAppPort_destroy(p.rpc_h);
  if (p.lost_rpc_h != nullptr) rpc_port_proxy_VelmoraAIAppPort_destroy(p.lost_rpc_h);
  // Runs before the Ecore hold is given back, because releasing a client may still drop pending
  // timers.
  if (p.release != nullptr) p.release(p.handle);
  ecore_shutdown();  // the handle's hold on Ecore
}

Eina_Bool ReleaseLater(void *data) {
  auto *pending = static_cast<Pending *>(data);
  Release(*pending);
  free(pending);
  // Ends the timer; a renewed one would run again on the freed record.
  return ECORE_CALLBACK_CANCEL;
}

}  // namespace

bool ReleaseHandle(When when, rpc_port_proxy_VelmoraAIAppPort_h rpc_h, rpc_port_proxy_VelmoraAIAppPort_h lost_rpc_h,
                   void (*release)(void *handle), void *handle) {
  const Pending now = {rpc_h, lost_rpc_h, release, handle};
  if (when == When::kNow) {
    Release(now);
    return true;
  }
  // On the heap, since this stack frame is gone when the timer fires.
  auto *pending = static_cast<Pending *>(malloc(sizeof(Pending)));
  if (pending == nullptr) return false;
  *pending = now;
  if (ecore_timer_add(0.0, ReleaseLater, pending) == nullptr) {
    free(pending);
    return false;
  }
  return true;
}

}  // namespace client
}  // namespace velmora
