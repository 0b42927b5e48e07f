/* Speech recognition through the ASR agent. */
#ifndef VELMORA_AI_ASR_H
#define VELMORA_AI_ASR_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    VELMORA_AI_ASR_ERROR_NONE = 0,
    VELMORA_AI_ASR_ERROR_OUT_OF_MEMORY = -12,
    VELMORA_AI_ASR_ERROR_PERMISSION_DENIED = -13,
    VELMORA_AI_ASR_ERROR_INVALID_PARAMETER = -22,
    VELMORA_AI_ASR_ERROR_TIMED_OUT = (int)0xC0000001,
    VELMORA_AI_ASR_ERROR_NOT_SUPPORTED = (int)0xC0000002,
    VELMORA_AI_ASR_ERROR_SERVICE_UNAVAILABLE = (int)0xBFFFFFFF,
    VELMORA_AI_ASR_ERROR_NOT_CONNECTED = (int)0xBFFFFFFE,
    VELMORA_AI_ASR_ERROR_OPERATION_FAILED = (int)0xBFFFFFFD,
    VELMORA_AI_ASR_ERROR_INVALID_STATE = (int)0xBFFFFFFC
} velmora_ai_asr_error_e;

typedef enum {
    VELMORA_AI_ASR_STATE_NONE = 0,
    VELMORA_AI_ASR_STATE_READY = 1,
    VELMORA_AI_ASR_STATE_RECORDING = 2
} velmora_ai_asr_state_e;

typedef enum {
    VELMORA_AI_ASR_CONNECTION_CONNECTED = 0,
    VELMORA_AI_ASR_CONNECTION_DISCONNECTED = 1,
    VELMORA_AI_ASR_CONNECTION_REJECTED = 2
} velmora_ai_asr_connection_status_e;

typedef struct velmora_ai_asr_s *velmora_ai_asr_h;
typedef struct velmora_ai_asr_info_s *velmora_ai_asr_info_h;
typedef void (*velmora_ai_asr_connection_status_changed_cb)(velmora_ai_asr_h asr, int error, int status, void *user_data);
typedef void (*velmora_ai_asr_recognition_result_cb)(velmora_ai_asr_h asr, int event, const char *result, void *user_data);
typedef void (*velmora_ai_asr_state_changed_cb)(velmora_ai_asr_h asr, int previous, int current, void *user_data);
typedef bool (*velmora_ai_asr_supported_language_cb)(velmora_ai_asr_h asr, const char *language, void *user_data);
typedef void (*velmora_ai_asr_error_cb)(velmora_ai_asr_h asr, int error, const char *message, void *user_data);

int velmora_ai_asr_initialize(velmora_ai_asr_h *asr, velmora_ai_asr_info_h info, velmora_ai_asr_connection_status_changed_cb callback, void *user_data);
int velmora_ai_asr_deinitialize(velmora_ai_asr_h asr);
int velmora_ai_asr_info_create(velmora_ai_asr_info_h *info);
int velmora_ai_asr_info_destroy(velmora_ai_asr_info_h info);
int velmora_ai_asr_info_set_mode(velmora_ai_asr_info_h info, int mode);
int velmora_ai_asr_set_recognition_result_cb(velmora_ai_asr_h asr, velmora_ai_asr_recognition_result_cb callback, void *user_data);
int velmora_ai_asr_unset_recognition_result_cb(velmora_ai_asr_h asr);
int velmora_ai_asr_set_state_changed_cb(velmora_ai_asr_h asr, velmora_ai_asr_state_changed_cb callback, void *user_data);
int velmora_ai_asr_unset_state_changed_cb(velmora_ai_asr_h asr);
int velmora_ai_asr_set_error_cb(velmora_ai_asr_h asr, velmora_ai_asr_error_cb callback, void *user_data);
int velmora_ai_asr_unset_error_cb(velmora_ai_asr_h asr);
int velmora_ai_asr_foreach_supported_languages(velmora_ai_asr_h asr, velmora_ai_asr_supported_language_cb callback, void *user_data);
int velmora_ai_asr_get_state(velmora_ai_asr_h asr, int *state);
int velmora_ai_asr_set_silence_detection(velmora_ai_asr_h asr, int silence);
int velmora_ai_asr_set_private_data(velmora_ai_asr_h asr, const char *key, const char *data);
/* *data: a copy the caller frees, or NULL. */
int velmora_ai_asr_get_private_data(velmora_ai_asr_h asr, const char *key, char **data);
int velmora_ai_asr_start(velmora_ai_asr_h asr, const char *language, int is_pcm);
int velmora_ai_asr_stop(velmora_ai_asr_h asr);
int velmora_ai_asr_cancel(velmora_ai_asr_h asr);
int velmora_ai_asr_get_recording_volume(velmora_ai_asr_h asr, float *volume);
int velmora_ai_asr_send_audio_format(velmora_ai_asr_h asr, unsigned int audio_type, int channel, unsigned int sampling_rate);
int velmora_ai_asr_send_audio_streaming(velmora_ai_asr_h asr, int event, const short *buffer, int length);

#ifdef __cplusplus
}
#endif

#endif
