// What every ASR and NLU handle holds, and the mark of the functions the
// client modules export. Internal; not installed.
#ifndef VELMORA_AI_CLIENT_HANDLE_H
#define VELMORA_AI_CLIENT_HANDLE_H

#include <stdbool.h>
#include <stdint.h>

#include <VelmoraAIAppProxy.h>

// Marks a function as part of the library's exported surface (the library
// is built with -fvisibility=hidden).
#define VELMORA_AI_EXPORT __attribute__((visibility("default")))

namespace velmora {
namespace client {

// The part of velmora_ai_asr_s and velmora_ai_nlu_s that the client core
// reads. Allocated by the module's client_create, released by its
// client_destroy.
struct HandleFields {
  int32_t client_id;                        // key of every registry lookup; never changes
  rpc_port_proxy_VelmoraAIAppPort_h rpc_h;  // this handle's proxy, or NULL
  bool connected;                           // between the proxy's connected and disconnected events
};

}  // namespace client
}  // namespace velmora

#endif
