/**
 * @file velmora_ai_asr.h
 * @brief Speech recognition through the ASR agent.
 *
 * Include as `#include <velmora_ai_asr.h>` (the include folder is
 * `<prefix>/include/velmora-ai`, given by pkg-config's `velmora-ai` module
 * and by the `VelmoraAI::velmora-ai` CMake target). See @ref asr_page for
 * the lifecycle, the result events and the settings.
 *
 * Every function is called on the thread that runs the application's Ecore
 * main loop, and every callback runs on that loop, on a later turn: never
 * from inside the call that caused it. Strings handed to a callback belong
 * to the library and are valid during the callback only.
 */
#ifndef VELMORA_AI_ASR_H
#define VELMORA_AI_ASR_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/** @brief Result codes of the ASR functions and of the error callback. */
typedef enum {
  VELMORA_AI_ASR_ERROR_NONE = 0,                        /**< Success. */
  VELMORA_AI_ASR_ERROR_OUT_OF_MEMORY = -12,             /**< Memory ran out. */
  VELMORA_AI_ASR_ERROR_PERMISSION_DENIED = -13,         /**< The agent refused this application. */
  VELMORA_AI_ASR_ERROR_INVALID_PARAMETER = -22,         /**< A NULL or out-of-range argument, or an unknown handle. */
  VELMORA_AI_ASR_ERROR_TIMED_OUT = (int)0xC0000001,     /**< Named for completeness; no function returns it. */
  VELMORA_AI_ASR_ERROR_NOT_SUPPORTED = (int)0xC0000002, /**< The ASR agent is not installed, or the agent does not
                                                           support the language or audio format. */
  VELMORA_AI_ASR_ERROR_SERVICE_UNAVAILABLE = (int)0xBFFFFFFF, /**< The agent could not be reached. */
  VELMORA_AI_ASR_ERROR_NOT_CONNECTED = (int)0xBFFFFFFE,       /**< The handle is not connected (yet, or any more). */
  VELMORA_AI_ASR_ERROR_OPERATION_FAILED =
      (int)0xBFFFFFFD, /**< The request failed (no connection object, or the agent could not serve it). */
  VELMORA_AI_ASR_ERROR_INVALID_STATE =
      (int)0xBFFFFFFC /**< Not allowed in the current state (the volume outside recording). */
} velmora_ai_asr_error_e;

/** @brief Recognition state of a handle, as velmora_ai_asr_get_state() and the state callback report it. */
typedef enum {
  VELMORA_AI_ASR_STATE_NONE = 0,     /**< Not connected yet, or deinitialized. */
  VELMORA_AI_ASR_STATE_READY = 1,    /**< Connected and idle: a recognition can start. */
  VELMORA_AI_ASR_STATE_RECORDING = 2 /**< A recognition is running. */
} velmora_ai_asr_state_e;

/** @brief The status argument of the connection callback. */
typedef enum {
  VELMORA_AI_ASR_CONNECTION_CONNECTED = 0,    /**< Connected: requests can be made. */
  VELMORA_AI_ASR_CONNECTION_DISCONNECTED = 1, /**< The agent went away; the handle stays valid but serves nothing. */
  VELMORA_AI_ASR_CONNECTION_REJECTED = 2      /**< The agent refused the connection (error is PERMISSION_DENIED). */
} velmora_ai_asr_connection_status_e;

/** @brief The event argument of the recognition result callback. */
typedef enum {
  VELMORA_AI_ASR_RESULT_EVENT_FINAL = 0,  /**< The final hypothesis of the utterance; the handle is READY again. */
  VELMORA_AI_ASR_RESULT_EVENT_PARTIAL = 1 /**< A partial hypothesis: it may still change. */
} velmora_ai_asr_result_event_e;

/** @brief The event argument of velmora_ai_asr_send_audio_streaming(): where a block stands in the utterance. */
typedef enum {
  VELMORA_AI_ASR_STREAMING_EVENT_FAIL = -1,    /**< The application's recording failed: the utterance is dropped. */
  VELMORA_AI_ASR_STREAMING_EVENT_BLOCK = 0,    /**< A block without position. */
  VELMORA_AI_ASR_STREAMING_EVENT_FIRST = 1,    /**< The first block of the utterance. */
  VELMORA_AI_ASR_STREAMING_EVENT_CONTINUE = 2, /**< A following block. */
  VELMORA_AI_ASR_STREAMING_EVENT_LAST = 3      /**< The last block (its buffer may be NULL): the utterance ends. */
} velmora_ai_asr_streaming_event_e;

/** @brief A connection to the ASR agent, made by velmora_ai_asr_initialize(). */
typedef struct velmora_ai_asr_s *velmora_ai_asr_h;
/** @brief Settings for velmora_ai_asr_initialize(), made by velmora_ai_asr_info_create(). */
typedef struct velmora_ai_asr_info_s *velmora_ai_asr_info_h;

/**
 * @brief Reports the connection's progress: connected, disconnected or rejected.
 *
 * Runs on the main loop after velmora_ai_asr_initialize() returned, once
 * the agent accepted (status CONNECTED, error NONE) or refused the
 * connection (REJECTED, PERMISSION_DENIED, also when the agent could not be
 * started), and later when the agent goes away (DISCONNECTED, NONE). The
 * handle is usable for requests from inside the CONNECTED call.
 * @param asr the handle
 * @param error #VELMORA_AI_ASR_ERROR_NONE, or #VELMORA_AI_ASR_ERROR_PERMISSION_DENIED with REJECTED
 * @param status a #velmora_ai_asr_connection_status_e
 * @param user_data as given to velmora_ai_asr_initialize()
 */
typedef void (*velmora_ai_asr_connection_status_changed_cb)(velmora_ai_asr_h asr, int error, int status,
                                                            void *user_data);
/**
 * @brief Delivers a recognition result.
 * @param asr the handle
 * @param event 1 for a partial hypothesis (it may still change; sent when it
 *        changed while the utterance lasts), 0 for the final one, after which
 *        the state goes back to READY
 * @param result the recognised text (UTF-8; may be empty); the library's,
 *        valid during the call only
 * @param user_data as given to velmora_ai_asr_set_recognition_result_cb()
 */
typedef void (*velmora_ai_asr_recognition_result_cb)(velmora_ai_asr_h asr, int event, const char *result,
                                                     void *user_data);
/**
 * @brief Reports a change of the handle's #velmora_ai_asr_state_e.
 * @param asr the handle
 * @param previous the state before
 * @param current the state now
 * @param user_data as given to velmora_ai_asr_set_state_changed_cb()
 */
typedef void (*velmora_ai_asr_state_changed_cb)(velmora_ai_asr_h asr, int previous, int current, void *user_data);
/**
 * @brief Receives one supported language, after velmora_ai_asr_foreach_supported_languages().
 * @param asr the handle
 * @param language a language tag such as "en-US"; the library's, valid during the call only
 * @param user_data as given to velmora_ai_asr_foreach_supported_languages()
 * @return true to go on; the agent's list is sent as a whole, so the value does not stop it
 */
typedef bool (*velmora_ai_asr_supported_language_cb)(velmora_ai_asr_h asr, const char *language, void *user_data);
/**
 * @brief Reports an error of the agent: a refused start, bad audio, a failed recording.
 * @param asr the handle
 * @param error a #velmora_ai_asr_error_e
 * @param message English text for people; the library's, valid during the call only
 * @param user_data as given to velmora_ai_asr_set_error_cb()
 */
typedef void (*velmora_ai_asr_error_cb)(velmora_ai_asr_h asr, int error, const char *message, void *user_data);

/**
 * @brief Creates a handle and starts connecting it to the ASR agent.
 *
 * Returns at once; the agent is started on demand when it is not running.
 * The result of the connection arrives through @p callback on the main
 * loop. Requests fail with #VELMORA_AI_ASR_ERROR_NOT_CONNECTED until then.
 * @param[out] asr the new handle; set on success only (NULL after a failed connect)
 * @param info the settings (velmora_ai_asr_info_create()); required, only read,
 *        and may be destroyed as soon as this returns
 * @param callback the connection callback, or NULL
 * @param user_data passed to @p callback
 * @return #VELMORA_AI_ASR_ERROR_NONE;
 *         #VELMORA_AI_ASR_ERROR_NOT_SUPPORTED the agent is not installed;
 *         #VELMORA_AI_ASR_ERROR_INVALID_PARAMETER @p asr or @p info is NULL;
 *         #VELMORA_AI_ASR_ERROR_OUT_OF_MEMORY;
 *         #VELMORA_AI_ASR_ERROR_PERMISSION_DENIED or
 *         #VELMORA_AI_ASR_ERROR_SERVICE_UNAVAILABLE the connection could not be started
 */
int velmora_ai_asr_initialize(velmora_ai_asr_h *asr, velmora_ai_asr_info_h info,
                              velmora_ai_asr_connection_status_changed_cb callback, void *user_data);
/**
 * @brief Disconnects and frees a handle.
 *
 * A running recognition is dropped. The state callback reports NONE from
 * inside this call; no callback runs for the handle afterwards. Allowed from
 * inside the handle's own callbacks (the memory is then released on a later
 * loop turn).
 * @param asr the handle; invalid after this returns
 * @return #VELMORA_AI_ASR_ERROR_NONE; #VELMORA_AI_ASR_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_ASR_ERROR_INVALID_PARAMETER NULL, unknown, or already being deinitialized
 */
int velmora_ai_asr_deinitialize(velmora_ai_asr_h asr);
/**
 * @brief Creates the settings object for velmora_ai_asr_initialize() (mode 0).
 * @param[out] info the new object, which the caller destroys with velmora_ai_asr_info_destroy()
 * @return #VELMORA_AI_ASR_ERROR_NONE; #VELMORA_AI_ASR_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_ASR_ERROR_INVALID_PARAMETER; #VELMORA_AI_ASR_ERROR_OUT_OF_MEMORY
 */
int velmora_ai_asr_info_create(velmora_ai_asr_info_h *info);
/**
 * @brief Frees a settings object.
 * @param info the object; invalid after this returns
 * @return #VELMORA_AI_ASR_ERROR_NONE; #VELMORA_AI_ASR_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_ASR_ERROR_INVALID_PARAMETER @p info is NULL
 */
int velmora_ai_asr_info_destroy(velmora_ai_asr_info_h info);
/**
 * @brief Sets the mode the agent is told on connection.
 *
 * The reference agent keeps it per client and treats both modes alike.
 * @param info the settings object
 * @param mode 0 or 1
 * @return #VELMORA_AI_ASR_ERROR_NONE; #VELMORA_AI_ASR_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_ASR_ERROR_INVALID_PARAMETER @p info is NULL or @p mode is not 0 or 1
 */
int velmora_ai_asr_info_set_mode(velmora_ai_asr_info_h info, int mode);
/**
 * @brief Sets the callback that receives partial and final results (one per handle; replaces the last).
 * @param asr the handle
 * @param callback the callback; not NULL
 * @param user_data passed to @p callback
 * @return #VELMORA_AI_ASR_ERROR_NONE; #VELMORA_AI_ASR_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_ASR_ERROR_INVALID_PARAMETER NULL or unknown handle, NULL callback
 */
int velmora_ai_asr_set_recognition_result_cb(velmora_ai_asr_h asr, velmora_ai_asr_recognition_result_cb callback,
                                             void *user_data);
/**
 * @brief Removes the result callback; results are then dropped.
 * @param asr the handle
 * @return #VELMORA_AI_ASR_ERROR_NONE; #VELMORA_AI_ASR_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_ASR_ERROR_INVALID_PARAMETER NULL or unknown handle
 */
int velmora_ai_asr_unset_recognition_result_cb(velmora_ai_asr_h asr);
/**
 * @brief Sets the callback of state changes (one per handle; replaces the last).
 * @param asr the handle
 * @param callback the callback; not NULL
 * @param user_data passed to @p callback
 * @return #VELMORA_AI_ASR_ERROR_NONE; #VELMORA_AI_ASR_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_ASR_ERROR_INVALID_PARAMETER NULL or unknown handle, NULL callback
 */
int velmora_ai_asr_set_state_changed_cb(velmora_ai_asr_h asr, velmora_ai_asr_state_changed_cb callback,
                                        void *user_data);
/**
 * @brief Removes the state callback.
 * @param asr the handle
 * @return #VELMORA_AI_ASR_ERROR_NONE; #VELMORA_AI_ASR_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_ASR_ERROR_INVALID_PARAMETER NULL or unknown handle
 */
int velmora_ai_asr_unset_state_changed_cb(velmora_ai_asr_h asr);
/**
 * @brief Sets the callback of the agent's errors (one per handle; replaces the last).
 * @param asr the handle
 * @param callback the callback; not NULL
 * @param user_data passed to @p callback
 * @return #VELMORA_AI_ASR_ERROR_NONE; #VELMORA_AI_ASR_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_ASR_ERROR_INVALID_PARAMETER NULL or unknown handle, NULL callback
 */
int velmora_ai_asr_set_error_cb(velmora_ai_asr_h asr, velmora_ai_asr_error_cb callback, void *user_data);
/**
 * @brief Removes the error callback.
 * @param asr the handle
 * @return #VELMORA_AI_ASR_ERROR_NONE; #VELMORA_AI_ASR_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_ASR_ERROR_INVALID_PARAMETER NULL or unknown handle
 */
int velmora_ai_asr_unset_error_cb(velmora_ai_asr_h asr);
/**
 * @brief Asks the agent for its languages.
 *
 * The languages are not in the reply: @p callback runs once per language on later loop
 * turns. It stays registered for the handle until the next call.
 * @param asr a connected handle
 * @param callback receives each language; not NULL
 * @param user_data passed to @p callback
 * @return #VELMORA_AI_ASR_ERROR_NONE; #VELMORA_AI_ASR_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_ASR_ERROR_INVALID_PARAMETER; #VELMORA_AI_ASR_ERROR_NOT_CONNECTED;
 *         #VELMORA_AI_ASR_ERROR_OPERATION_FAILED no connection object;
 *         #VELMORA_AI_ASR_ERROR_OUT_OF_MEMORY
 */
int velmora_ai_asr_foreach_supported_languages(velmora_ai_asr_h asr, velmora_ai_asr_supported_language_cb callback,
                                               void *user_data);
/**
 * @brief Reads the handle's last known state (no request to the agent).
 * @param asr a connected handle
 * @param[out] state a #velmora_ai_asr_state_e
 * @return #VELMORA_AI_ASR_ERROR_NONE; #VELMORA_AI_ASR_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_ASR_ERROR_INVALID_PARAMETER; #VELMORA_AI_ASR_ERROR_NOT_CONNECTED;
 *         #VELMORA_AI_ASR_ERROR_OPERATION_FAILED
 */
int velmora_ai_asr_get_state(velmora_ai_asr_h asr, int *state);
/**
 * @brief Switches silence detection for the next recognitions.
 *
 * With it on, the agent ends the utterance by itself after 800 ms of silence
 * following speech. Sent one-way: a refusal arrives as an error event.
 * @param asr a connected handle
 * @param silence 1 on, 0 off
 * @return #VELMORA_AI_ASR_ERROR_NONE; #VELMORA_AI_ASR_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_ASR_ERROR_INVALID_PARAMETER @p silence not 0 or 1;
 *         #VELMORA_AI_ASR_ERROR_NOT_CONNECTED; #VELMORA_AI_ASR_ERROR_OPERATION_FAILED;
 *         #VELMORA_AI_ASR_ERROR_OUT_OF_MEMORY
 */
int velmora_ai_asr_set_silence_detection(velmora_ai_asr_h asr, int silence);
/**
 * @brief Gives the agent a named value for this client.
 *
 * The reference agent keeps up to 32 keys per client; the key "grammar"
 * with JSGF source text makes the next recognitions search that grammar
 * ("" goes back to dictation), and "audio_source" names what the agent
 * records for this client (`alsa:NAME` or a file path). Only the key and
 * the length are logged.
 * @param asr a connected handle
 * @param key 1-256 bytes; copied
 * @param data up to 64 KiB; copied
 * @return #VELMORA_AI_ASR_ERROR_NONE; #VELMORA_AI_ASR_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_ASR_ERROR_INVALID_PARAMETER; #VELMORA_AI_ASR_ERROR_NOT_CONNECTED;
 *         #VELMORA_AI_ASR_ERROR_OPERATION_FAILED; #VELMORA_AI_ASR_ERROR_OUT_OF_MEMORY
 */
int velmora_ai_asr_set_private_data(velmora_ai_asr_h asr, const char *key, const char *data);
/**
 * @brief Reads back a named value from the agent; waits for its reply.
 * @param asr a connected handle
 * @param key the name
 * @param[out] data a copy the caller frees with free(), or NULL when the agent has no value for @p key
 *        (set to NULL first, also on failure)
 * @return #VELMORA_AI_ASR_ERROR_NONE; #VELMORA_AI_ASR_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_ASR_ERROR_INVALID_PARAMETER; #VELMORA_AI_ASR_ERROR_NOT_CONNECTED;
 *         #VELMORA_AI_ASR_ERROR_OPERATION_FAILED no reply; #VELMORA_AI_ASR_ERROR_OUT_OF_MEMORY
 */
int velmora_ai_asr_get_private_data(velmora_ai_asr_h asr, const char *key, char **data);
/**
 * @brief Starts a recognition.
 *
 * Returns at once. The state callback reports RECORDING when the agent has
 * started; a refusal (language not installed, already recording, no audio
 * source) arrives through the error callback instead.
 * @param asr a connected handle
 * @param language a tag such as "en-US" (velmora_ai_asr_foreach_supported_languages()); copied
 * @param is_pcm 1: the application streams the audio with
 *        velmora_ai_asr_send_audio_streaming(); 0: the agent records from this
 *        client's source (private data "audio_source", else the application's
 *        VELMORA_ASR_AUDIO_SOURCE; see @ref settings_page)
 * @return #VELMORA_AI_ASR_ERROR_NONE; #VELMORA_AI_ASR_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_ASR_ERROR_INVALID_PARAMETER NULL language, @p is_pcm not 0 or 1;
 *         #VELMORA_AI_ASR_ERROR_NOT_CONNECTED; #VELMORA_AI_ASR_ERROR_OPERATION_FAILED;
 *         #VELMORA_AI_ASR_ERROR_OUT_OF_MEMORY
 */
int velmora_ai_asr_start(velmora_ai_asr_h asr, const char *language, int is_pcm);
/**
 * @brief Ends the utterance: the final result follows, then READY.
 * @param asr a connected handle
 * @return #VELMORA_AI_ASR_ERROR_NONE (also when nothing is recording: the agent ignores it);
 *         #VELMORA_AI_ASR_ERROR_NOT_SUPPORTED; #VELMORA_AI_ASR_ERROR_INVALID_PARAMETER;
 *         #VELMORA_AI_ASR_ERROR_NOT_CONNECTED; #VELMORA_AI_ASR_ERROR_OPERATION_FAILED;
 *         #VELMORA_AI_ASR_ERROR_OUT_OF_MEMORY
 */
int velmora_ai_asr_stop(velmora_ai_asr_h asr);
/**
 * @brief Drops the utterance: no result, then READY.
 * @param asr a connected handle
 * @return as velmora_ai_asr_stop()
 */
int velmora_ai_asr_cancel(velmora_ai_asr_h asr);
/**
 * @brief Reads the last recording volume the agent reported (no request).
 *
 * The agent reports the level every 100 ms of audio: 0.0 at -60 dBFS and
 * below, 1.0 at full scale, linear in dB. The value is shared by all
 * handles of the process (the last report of any of them).
 * @param asr a connected handle in state RECORDING
 * @param[out] volume 0.0 to 1.0; untouched on failure
 * @return #VELMORA_AI_ASR_ERROR_NONE; #VELMORA_AI_ASR_ERROR_INVALID_STATE not recording;
 *         #VELMORA_AI_ASR_ERROR_NOT_SUPPORTED; #VELMORA_AI_ASR_ERROR_INVALID_PARAMETER;
 *         #VELMORA_AI_ASR_ERROR_NOT_CONNECTED; #VELMORA_AI_ASR_ERROR_OPERATION_FAILED
 */
int velmora_ai_asr_get_recording_volume(velmora_ai_asr_h asr, float *volume);
/**
 * @brief Tells the agent the format of the audio this client streams (default 16000 Hz mono).
 *
 * Waits for the agent's answer.
 * @param asr a connected handle
 * @param audio_type 0: signed 16-bit little-endian PCM (the agent supports no other)
 * @param channel 1 or 2 (interleaved; mixed down by the agent)
 * @param sampling_rate in Hz; the reference agent takes 4000-48000 and resamples to 16 kHz
 * @return #VELMORA_AI_ASR_ERROR_NONE; #VELMORA_AI_ASR_ERROR_INVALID_PARAMETER
 *         @p audio_type above 1, @p channel not 1 or 2, @p sampling_rate above 48000;
 *         #VELMORA_AI_ASR_ERROR_NOT_SUPPORTED the agent refuses the format (or is not installed);
 *         #VELMORA_AI_ASR_ERROR_INVALID_STATE an utterance already has audio;
 *         #VELMORA_AI_ASR_ERROR_NOT_CONNECTED; #VELMORA_AI_ASR_ERROR_OPERATION_FAILED;
 *         another negative value when the request could not be sent
 */
int velmora_ai_asr_send_audio_format(velmora_ai_asr_h asr, unsigned int audio_type, int channel,
                                     unsigned int sampling_rate);
/**
 * @brief Sends one block of the utterance's audio, after velmora_ai_asr_start() with is_pcm 1.
 *
 * One-way: problems with the audio arrive as error events.
 * @param asr a connected handle
 * @param event 1 the first block, 2 a following one (0 a block without
 *        position), 3 the last block (its audio, if any, is decoded, then the
 *        final result follows), -1 the application's recording failed (the
 *        utterance is dropped)
 * @param buffer the samples; copied. NULL only with event 3 and no audio
 * @param length the number of 16-bit samples in @p buffer (all channels)
 * @return #VELMORA_AI_ASR_ERROR_NONE; #VELMORA_AI_ASR_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_ASR_ERROR_INVALID_PARAMETER bad event, NULL buffer, negative or huge length;
 *         #VELMORA_AI_ASR_ERROR_NOT_CONNECTED; #VELMORA_AI_ASR_ERROR_OPERATION_FAILED;
 *         #VELMORA_AI_ASR_ERROR_OUT_OF_MEMORY
 */
int velmora_ai_asr_send_audio_streaming(velmora_ai_asr_h asr, int event, const short *buffer, int length);

#ifdef __cplusplus
}
#endif

#endif
