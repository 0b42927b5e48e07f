// Exported internals of the ASR module: the agent-installed check, the event
// dispatcher and its handlers. Internal; not installed.
#ifndef VELMORA_AI_ASR_INTERNAL_H
#define VELMORA_AI_ASR_INTERNAL_H

#include <bundle.h>
#include <velmora_ai_asr.h>

#include "velmora_ai_asr_client.h"

#ifdef __cplusplus
extern "C" {
#endif

// 1 when the ASR agent's package is installed, else 0. The package manager is
// asked once per process; the answer is kept for good.
VELMORA_AI_ASR_EXPORT int __is_agent_installed(void);

// The response delegate's callback: user_data is the ASR handle, text the
// sender's application id, data the event bundle (all borrowed, valid during
// the call). Routes the event by the prefix of its "method" value.
VELMORA_AI_ASR_EXPORT void __response_callback(void *user_data, const char *text, bundle *data);

// Event handlers, with the arguments of the dispatcher (handle first).
VELMORA_AI_ASR_EXPORT void __result_cb(velmora_ai_asr_h asr, const char *appid, bundle *msg);
VELMORA_AI_ASR_EXPORT void __error_cb(velmora_ai_asr_h asr, const char *appid, bundle *msg);
VELMORA_AI_ASR_EXPORT void __speech_status_cb(velmora_ai_asr_h asr, const char *appid, bundle *msg);
VELMORA_AI_ASR_EXPORT void __set_state_cb(velmora_ai_asr_h asr, const char *appid, bundle *msg);
VELMORA_AI_ASR_EXPORT void __set_volume_cb(velmora_ai_asr_h asr, const char *appid, bundle *msg);
VELMORA_AI_ASR_EXPORT void __language_changed_cb(velmora_ai_asr_h asr, const char *appid, bundle *msg);
VELMORA_AI_ASR_EXPORT void __supported_language_cb(velmora_ai_asr_h asr, const char *appid, bundle *msg);
// Takes both "prev_state" and "curr_state" from the event; no method routes here.
VELMORA_AI_ASR_EXPORT void __state_changed_cb(velmora_ai_asr_h asr, const char *appid, bundle *msg);

#ifdef __cplusplus
}
#endif

#endif
