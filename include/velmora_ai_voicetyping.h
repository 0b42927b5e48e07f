/* Voice typing: one process-wide dictation client over ASR and NLU. */
#ifndef VELMORA_AI_VOICETYPING_H
#define VELMORA_AI_VOICETYPING_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VELMORA_AI_VOICETYPING_ERROR_NONE = 0,
    VELMORA_AI_VOICETYPING_ERROR_OUT_OF_MEMORY = -12,
    VELMORA_AI_VOICETYPING_ERROR_PERMISSION_DENIED = -13,
    VELMORA_AI_VOICETYPING_ERROR_INVALID_PARAMETER = -22,
    VELMORA_AI_VOICETYPING_ERROR_TIMED_OUT = (int)0xC0000001,
    VELMORA_AI_VOICETYPING_ERROR_NOT_SUPPORTED = (int)0xC0000002,
    VELMORA_AI_VOICETYPING_ERROR_SERVICE_UNAVAILABLE = (int)0xBFFFFFFF,
    VELMORA_AI_VOICETYPING_ERROR_NOT_CONNECTED = (int)0xBFFFFFFE,
    VELMORA_AI_VOICETYPING_ERROR_OPERATION_FAILED = (int)0xBFFFFFFD,
    VELMORA_AI_VOICETYPING_ERROR_INVALID_STATE = (int)0xBFFFFFFC
} velmora_ai_voicetyping_error_e;

typedef void (*velmora_ai_voicetyping_connection_status_changed_cb)(int error, int status, void *user_data);
typedef void (*velmora_ai_voicetyping_state_changed_cb)(int previous, int current, void *user_data);
typedef void (*velmora_ai_voicetyping_result_cb)(const char *asr_result, const char *nlu_result, void *user_data);
typedef bool (*velmora_ai_voicetyping_supported_language_cb)(const char *language, void *user_data);
typedef void (*velmora_ai_voicetyping_error_cb)(int error, const char *message, void *user_data);

int velmora_ai_voicetyping_initialize(velmora_ai_voicetyping_connection_status_changed_cb callback, void *user_data);
int velmora_ai_voicetyping_deinitialize(void);
int velmora_ai_voicetyping_get_state(int *state);
int velmora_ai_voicetyping_foreach_supported_languages(velmora_ai_voicetyping_supported_language_cb callback, void *user_data);
int velmora_ai_voicetyping_set_silence_detection(int silence);
int velmora_ai_voicetyping_set_locale(const char *language);
int velmora_ai_voicetyping_start(void);
int velmora_ai_voicetyping_stop(void);
int velmora_ai_voicetyping_cancel(void);
int velmora_ai_voicetyping_set_state_changed_cb(velmora_ai_voicetyping_state_changed_cb callback, void *user_data);
int velmora_ai_voicetyping_unset_state_changed_cb(void);
int velmora_ai_voicetyping_set_result_cb(velmora_ai_voicetyping_result_cb callback, void *user_data);
int velmora_ai_voicetyping_unset_result_cb(void);
int velmora_ai_voicetyping_set_error_cb(velmora_ai_voicetyping_error_cb callback, void *user_data);
int velmora_ai_voicetyping_unset_error_cb(void);

#ifdef __cplusplus
}
#endif

#endif
