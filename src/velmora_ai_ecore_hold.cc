#include "velmora_ai_ecore_hold.h"

#include <Ecore.h>

namespace velmora {
namespace client {

void HoldEcore() {
  // Ecore has no "is initialised" query; its loop time is 0 until the first
  // ecore_init() and the monotonic clock (> 0) from then on.
  if (ecore_loop_time_get() <= 0.0) ecore_app_no_system_modules();
  ecore_init();
}

}  // namespace client
}  // namespace velmora
