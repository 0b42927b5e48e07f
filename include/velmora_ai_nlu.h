/* Natural-language understanding through the NLU agent. */
#ifndef VELMORA_AI_NLU_H
#define VELMORA_AI_NLU_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VELMORA_AI_NLU_ERROR_NONE = 0,
    VELMORA_AI_NLU_ERROR_OUT_OF_MEMORY = -12,
    VELMORA_AI_NLU_ERROR_PERMISSION_DENIED = -13,
    VELMORA_AI_NLU_ERROR_INVALID_PARAMETER = -22,
    VELMORA_AI_NLU_ERROR_TIMED_OUT = (int)0xC0000001,
    VELMORA_AI_NLU_ERROR_NOT_SUPPORTED = (int)0xC0000002,
    VELMORA_AI_NLU_ERROR_SERVICE_UNAVAILABLE = (int)0xBFFFFFFF,
    VELMORA_AI_NLU_ERROR_NOT_CONNECTED = (int)0xBFFFFFFE,
    VELMORA_AI_NLU_ERROR_OPERATION_FAILED = (int)0xBFFFFFFD,
    VELMORA_AI_NLU_ERROR_INVALID_STATE = (int)0xBFFFFFFC
} velmora_ai_nlu_error_e;

typedef enum {
    VELMORA_AI_NLU_CONNECTION_CONNECTED = 0,
    VELMORA_AI_NLU_CONNECTION_DISCONNECTED = 1,
    VELMORA_AI_NLU_CONNECTION_REJECTED = 2
} velmora_ai_nlu_connection_status_e;

typedef struct velmora_ai_nlu_s *velmora_ai_nlu_h;
typedef struct velmora_ai_nlu_info_s *velmora_ai_nlu_info_h;
typedef void (*velmora_ai_nlu_connection_status_changed_cb)(velmora_ai_nlu_h nlu, int error, int status, void *user_data);
typedef void (*velmora_ai_nlu_state_changed_cb)(velmora_ai_nlu_h nlu, int previous, int current, void *user_data);
typedef bool (*velmora_ai_nlu_supported_language_cb)(velmora_ai_nlu_h nlu, const char *language, void *user_data);
/* result: the application's copy. */
typedef void (*velmora_ai_nlu_action_excution_cb)(velmora_ai_nlu_h nlu, char *result, void *user_data);
typedef void (*velmora_ai_nlu_error_cb)(velmora_ai_nlu_h nlu, int error, const char *message, void *user_data);

int velmora_ai_nlu_initialize(velmora_ai_nlu_h *nlu, velmora_ai_nlu_info_h info, velmora_ai_nlu_connection_status_changed_cb callback, void *user_data);
int velmora_ai_nlu_deinitialize(velmora_ai_nlu_h nlu);
int velmora_ai_nlu_info_create(velmora_ai_nlu_info_h *info);
int velmora_ai_nlu_info_destroy(velmora_ai_nlu_info_h info);
int velmora_ai_nlu_info_set_mode(velmora_ai_nlu_info_h info, int mode);
int velmora_ai_nlu_set_state_changed_cb(velmora_ai_nlu_h nlu, velmora_ai_nlu_state_changed_cb callback, void *user_data);
int velmora_ai_nlu_unset_state_changed_cb(velmora_ai_nlu_h nlu);
int velmora_ai_nlu_set_action_excution_cb(velmora_ai_nlu_h nlu, velmora_ai_nlu_action_excution_cb callback, void *user_data);
int velmora_ai_nlu_unset_action_excution_cb(velmora_ai_nlu_h nlu);
int velmora_ai_nlu_set_error_cb(velmora_ai_nlu_h nlu, velmora_ai_nlu_error_cb callback, void *user_data);
int velmora_ai_nlu_unset_error_cb(velmora_ai_nlu_h nlu);
int velmora_ai_nlu_set_locale(velmora_ai_nlu_h nlu, const char *locale);
int velmora_ai_nlu_set_model_path(velmora_ai_nlu_h nlu, const char *path);
int velmora_ai_nlu_set_dialog_mode(velmora_ai_nlu_h nlu, int mode);
/* *intent: a copy the caller frees. */
int velmora_ai_nlu_get_intent(velmora_ai_nlu_h nlu, const char *utterance, char **intent);
int velmora_ai_nlu_request_action_excution(velmora_ai_nlu_h nlu, const char *utterance);
int velmora_ai_nlu_complete_action_excution(velmora_ai_nlu_h nlu, const char *text);
int velmora_ai_nlu_foreach_supported_languages(velmora_ai_nlu_h nlu, velmora_ai_nlu_supported_language_cb callback, void *user_data);
int velmora_ai_nlu_get_state(velmora_ai_nlu_h nlu, int *state);
const char *__error_to_string(int error);
int __is_nlu_agent_installed(void);

#ifdef __cplusplus
}
#endif

#endif
