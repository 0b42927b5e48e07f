// The ASR client registry: the records behind velmora_ai_asr_h handles and the
// process-wide list that holds them. Internal; not installed.
#ifndef VELMORA_AI_ASR_CLIENT_H
#define VELMORA_AI_ASR_CLIENT_H

#include <stdbool.h>
#include <stdint.h>

#include <VelmoraAIAppProxy.h>
#include <velmora_ai_asr.h>

#include "velmora_ai_client_handle.h"

#define VELMORA_AI_ASR_TAG "VELMORA_AI_ASR"

#define VELMORA_AI_ASR_EXPORT VELMORA_AI_EXPORT

// What a velmora_ai_asr_h points to.
struct velmora_ai_asr_s : velmora::client::HandleFields {};

// Everything else the module keeps about a handle. Owned by the registry; owns
// app_id. Callbacks and user data are borrowed from the application.
struct velmora_ai_asr_client_s {
  velmora_ai_asr_h asr;
  char *app_id;  // may be NULL when the application id could not be found

  velmora_ai_asr_connection_status_changed_cb connection_status_changed_cb;
  void *connection_status_changed_user_data;
  velmora_ai_asr_recognition_result_cb recognition_result_cb;
  void *recognition_result_user_data;
  velmora_ai_asr_state_changed_cb state_changed_cb;
  void *state_changed_user_data;
  velmora_ai_asr_error_cb error_cb;
  void *error_user_data;
  velmora_ai_asr_supported_language_cb supported_language_cb;
  void *supported_language_user_data;

  int32_t mode;
  int32_t prev_state;
  int32_t curr_state;

  // The proxy whose connection ended: the disconnected event takes it out of
  // asr->rpc_h, so that no request goes to it, and deinitialize destroys it.
  // Not owned by the registry.
  rpc_port_proxy_VelmoraAIAppPort_h lost_rpc_h;

  // True while deinitialize runs for this client: a deinitialize called from
  // the state callback that deinitialize itself makes is refused.
  bool deinitializing;
};
typedef struct velmora_ai_asr_client_s velmora_ai_asr_client_s;

#ifdef __cplusplus
extern "C" {
#endif

// Registers a new client and hands its new handle out through *asr (which must
// be valid). 0, or VELMORA_AI_ASR_ERROR_OUT_OF_MEMORY (also when every client
// id is held by a live client).
VELMORA_AI_ASR_EXPORT int velmora_ai_asr_client_create(velmora_ai_asr_h *asr);
// Unregisters the client with asr's client id and releases the record, its
// app_id and asr. -22 for NULL, -1 when no client has that id (nothing released).
VELMORA_AI_ASR_EXPORT int velmora_ai_asr_client_destroy(velmora_ai_asr_h asr);
// The record whose handle has asr's client id, or NULL. Borrowed.
VELMORA_AI_ASR_EXPORT velmora_ai_asr_client_s *velmora_ai_asr_client_get(velmora_ai_asr_h asr);
// Number of registered clients.
VELMORA_AI_ASR_EXPORT int velmora_ai_asr_client_get_size(void);

// Like velmora_ai_asr_client_get, but silent when asr is NULL or unregistered:
// for callers that expect the client may be gone. Not exported.
velmora_ai_asr_client_s *velmora_ai_asr_client_find(velmora_ai_asr_h asr);
// Whether asr is the very handle of a registered client, compared by address:
// asr is not read, so a released handle is found unknown safely. Asked before
// anything of a handle from the application is read. Not exported.
bool velmora_ai_asr_client_knows(velmora_ai_asr_h asr);
// Whether client is still a record of the registry (compared by address; the
// record is not read). Lets a handler that called into the application check
// that the application did not deinitialize the handle meanwhile. Not exported.
bool velmora_ai_asr_client_is_registered(const velmora_ai_asr_client_s *client);

#ifdef __cplusplus
}
#endif

#endif
