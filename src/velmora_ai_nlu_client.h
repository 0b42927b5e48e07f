// The NLU client registry: the records behind velmora_ai_nlu_h handles and the
// process-wide list that holds them. Internal; not installed.
#ifndef VELMORA_AI_NLU_CLIENT_H
#define VELMORA_AI_NLU_CLIENT_H

#include <stdbool.h>
#include <stdint.h>

#include <Ecore.h>
#include <glib.h>

#include <VelmoraAIAppProxy.h>
#include <velmora_ai_nlu.h>

#include "velmora_ai_client_handle.h"

#define VELMORA_AI_NLU_TAG "VELMORA_AI_NLU"

#define VELMORA_AI_NLU_EXPORT VELMORA_AI_EXPORT

// What a velmora_ai_nlu_h points to.
struct velmora_ai_nlu_s : velmora::client::HandleFields {};

typedef struct velmora_ai_nlu_client_s velmora_ai_nlu_client_s;

// One armed one-shot notification timer of a client. Owned by the client's
// `timers` list until the timer runs or the client is destroyed.
typedef struct velmora_ai_nlu_timer_s {
  velmora_ai_nlu_client_s *client;  // the record whose list holds this entry
  velmora_ai_nlu_h nlu;             // handed to notify
  Ecore_Timer *timer;
  Eina_Bool (*notify)(void *nlu);  // __nlu_state_changed_cb or __nlu_connect_cb
} velmora_ai_nlu_timer_s;

// Everything else the module keeps about a handle. Owned by the registry; owns
// app_id and the entries of timers. Callbacks and user data are borrowed from
// the application.
struct velmora_ai_nlu_client_s {
  velmora_ai_nlu_h nlu;
  char *app_id;  // may be NULL when the application id could not be found

  velmora_ai_nlu_connection_status_changed_cb connection_status_changed_cb;
  void *connection_status_changed_user_data;
  velmora_ai_nlu_state_changed_cb state_changed_cb;
  void *state_changed_user_data;
  velmora_ai_nlu_supported_language_cb supported_language_cb;
  void *supported_language_user_data;
  velmora_ai_nlu_action_excution_cb action_excution_cb;
  void *action_excution_user_data;
  velmora_ai_nlu_error_cb error_cb;
  void *error_user_data;

  int32_t mode;
  int32_t prev_state;
  int32_t curr_state;

  // Notification timers armed for this client and not yet run
  // (velmora_ai_nlu_timer_s *). Destroying the client deletes them, so a
  // timer never runs for a released handle.
  GList *timers;

  // The proxy whose connection ended: the disconnected event takes it out of
  // nlu->rpc_h, so that no request goes to it, and deinitialize destroys it.
  // Not owned by the registry.
  rpc_port_proxy_VelmoraAIAppPort_h lost_rpc_h;

  // True while deinitialize runs for this client: a deinitialize called from
  // the state callback that deinitialize itself makes is refused.
  bool deinitializing;
};

#ifdef __cplusplus
extern "C" {
#endif

// Registers a new client and hands its new handle out through *nlu (which must
// be valid). 0, or VELMORA_AI_NLU_ERROR_OUT_OF_MEMORY (also when every client
// id is held by a live client).
VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_client_create(velmora_ai_nlu_h *nlu);
// Unregisters the client with nlu's client id, deletes its pending timers and
// releases the record, its app_id and nlu. -22 for NULL, -1 when no client has
// that id (nothing released).
VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_client_destroy(velmora_ai_nlu_h nlu);
// The record whose handle has nlu's client id, or NULL. Borrowed.
VELMORA_AI_NLU_EXPORT velmora_ai_nlu_client_s *velmora_ai_nlu_client_get(velmora_ai_nlu_h nlu);
// Number of registered clients.
VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_client_get_size(void);

// Like velmora_ai_nlu_client_get, but silent when nlu is NULL or unregistered:
// for callers that expect the client may be gone. Not exported.
velmora_ai_nlu_client_s *velmora_ai_nlu_client_find(velmora_ai_nlu_h nlu);
// Whether client is still a record of the registry (compared by address; the
// record is not read). Lets a handler that called into the application check
// that the application did not deinitialize the handle meanwhile. Not exported.
bool velmora_ai_nlu_client_is_registered(const velmora_ai_nlu_client_s *client);
// Whether nlu is the very handle of a registered client, compared by address:
// nlu is not read, so a released handle is found unknown safely. Asked before
// anything of a handle from the application is read. Not exported.
bool velmora_ai_nlu_client_knows(velmora_ai_nlu_h nlu);

#ifdef __cplusplus
}
#endif

#endif
