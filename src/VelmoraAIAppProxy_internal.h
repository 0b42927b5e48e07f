// Records behind the proxy's opaque handles. Internal: the library and its
// tests include it; applications see only VelmoraAIAppProxy.h.
#ifndef VELMORA_AI_APP_PROXY_INTERNAL_H
#define VELMORA_AI_APP_PROXY_INTERNAL_H

#include <glib.h>
#include <stdbool.h>

#include <rpc_port.h>

#include "VelmoraAIAppProxy.h"

struct VelmoraAIAppPort_s {
  char *agent_appid;
  rpc_port_proxy_h proxy;
  rpc_port_h port;  // main port; null while not connected
  rpc_port_h callback_port;
  rpc_port_proxy_VelmoraAIAppPort_connected_cb connected;
  rpc_port_proxy_VelmoraAIAppPort_disconnected_cb disconnected;
  rpc_port_proxy_VelmoraAIAppPort_rejected_cb rejected;
  void *user_data;
  GList *delegates;  // of rpc_port_VelmoraAIAppPort_response_cb_h, owned
  GRecMutex mutex;
  // An application may destroy the handle from inside one of its callbacks.
  // While an rpc-port handler of this handle runs, destroy only marks the
  // handle, and the handler releases it once it no longer needs it.
  int handler_depth;
  bool destroy_pending;
};

struct VelmoraAIAppPort_response_cb_s {
  rpc_port_parcelable_t parcelable;
  int id;
  int seq_id;
  rpc_port_VelmoraAIAppPort_response_cb callback;
  bool once;
  void *user_data;
};

struct array_char_s {
  rpc_port_parcelable_t parcelable;
  char *array_chars;
  int array_chars_size;
};

// invoke_send_data with the caller's size bytes as the char array, which is
// marshalled straight from them, without the copy an array would hold: the
// same bytes on the wire. The bytes stay the caller's.
void rpc_port_proxy_VelmoraAIAppPort_invoke_send_bytes(rpc_port_proxy_VelmoraAIAppPort_h h, const char *bytes,
                                                       int size, bundle *data);

#endif
