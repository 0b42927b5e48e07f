// Exported internals of the NLU module: the notification timer callbacks and
// the handlers of the agent's events. Not installed.
#ifndef VELMORA_AI_NLU_INTERNAL_H
#define VELMORA_AI_NLU_INTERNAL_H

#include <Eina.h>
#include <bundle.h>

#include "velmora_ai_nlu_client.h"

#ifdef __cplusplus
extern "C" {
#endif

// One-shot notifications, data = the NLU handle. They report the client's
// cached state (prev_state, curr_state) and the connected status as they are
// when they run. Both return EINA_FALSE (run once).
VELMORA_AI_NLU_EXPORT Eina_Bool __nlu_state_changed_cb(void *data);
VELMORA_AI_NLU_EXPORT Eina_Bool __nlu_connect_cb(void *data);

// The response-callback delegate of every NLU handle: user_data is the NLU
// handle, text the application id that came with the event, data the event
// bundle. text and data stay the caller's. Routes by the "method" prefix to
// the four handlers below, which take the same arguments.
VELMORA_AI_NLU_EXPORT void __response_nlu_callback(void *user_data, const char *text, bundle *data);
VELMORA_AI_NLU_EXPORT void __nlu_supported_language_cb(void *user_data, const char *text, bundle *data);
VELMORA_AI_NLU_EXPORT void __nlu_utt_response_cb(void *user_data, const char *text, bundle *data);
VELMORA_AI_NLU_EXPORT void __set_nlu_state_cb(void *user_data, const char *text, bundle *data);
VELMORA_AI_NLU_EXPORT void __nlu_error_cb(void *user_data, const char *text, bundle *data);

#ifdef __cplusplus
}
#endif

#endif
