/**
 * @file velmora_ai_voicetyping.h
 * @brief Voice typing: one process-wide dictation client over ASR and NLU.
 *
 * Include as `#include <velmora_ai_voicetyping.h>`. See @ref voicetyping_page
 * for the lifecycle and the results.
 *
 * The process has at most one voice-typing client, so the functions take no
 * handle. Every function is called on the thread of the application's Ecore
 * main loop; callbacks run on that loop, on later turns. Strings handed to a
 * callback belong to the library and are valid during the callback only.
 */
#ifndef VELMORA_AI_VOICETYPING_H
#define VELMORA_AI_VOICETYPING_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/** @brief Result codes of the voice-typing functions (the ASR values, as velmora_ai_asr_error_e). */
typedef enum {
  VELMORA_AI_VOICETYPING_ERROR_NONE = 0,                        /**< Success. */
  VELMORA_AI_VOICETYPING_ERROR_OUT_OF_MEMORY = -12,             /**< Memory ran out. */
  VELMORA_AI_VOICETYPING_ERROR_PERMISSION_DENIED = -13,         /**< An agent refused this application. */
  VELMORA_AI_VOICETYPING_ERROR_INVALID_PARAMETER = -22,         /**< A NULL or out-of-range argument. */
  VELMORA_AI_VOICETYPING_ERROR_TIMED_OUT = (int)0xC0000001,     /**< Named for completeness; no function returns it. */
  VELMORA_AI_VOICETYPING_ERROR_NOT_SUPPORTED = (int)0xC0000002, /**< The ASR or the NLU agent is not installed. */
  VELMORA_AI_VOICETYPING_ERROR_SERVICE_UNAVAILABLE = (int)0xBFFFFFFF, /**< An agent could not be reached. */
  VELMORA_AI_VOICETYPING_ERROR_NOT_CONNECTED = (int)0xBFFFFFFE,       /**< No client, or the client is not ready yet. */
  VELMORA_AI_VOICETYPING_ERROR_OPERATION_FAILED =
      (int)0xBFFFFFFD, /**< The request failed, or a client already exists. */
  VELMORA_AI_VOICETYPING_ERROR_INVALID_STATE =
      (int)0xBFFFFFFC /**< Named for completeness; no voice-typing function returns it. */
} velmora_ai_voicetyping_error_e;

/**
 * @brief Reports the client's connection: ready, disconnected or rejected.
 *
 * Called with status 0 (connected) once both agents are connected and the
 * NLU agent is set up; the client already counts as connected then, so
 * the commands may be given from inside this callback. The state callback
 * reports 0 to 1 (ready) right after it returns. Status 1 (disconnected,
 * error 0) or 2 (rejected, error -13) when an agent goes away or refuses.
 * @param error 0, or #VELMORA_AI_VOICETYPING_ERROR_PERMISSION_DENIED with status 2
 * @param status 0 connected, 1 disconnected, 2 rejected
 * @param user_data as given to velmora_ai_voicetyping_initialize()
 */
typedef void (*velmora_ai_voicetyping_connection_status_changed_cb)(int error, int status, void *user_data);
/**
 * @brief Reports a change of the client's state.
 * @param previous the state before
 * @param current 1 ready, 2 recording (the values of velmora_ai_asr_state_e);
 *        the first call, 0 to 1, comes when the client is ready
 * @param user_data as given to velmora_ai_voicetyping_set_state_changed_cb()
 */
typedef void (*velmora_ai_voicetyping_state_changed_cb)(int previous, int current, void *user_data);
/**
 * @brief Delivers the result of one utterance.
 *
 * Runs once per utterance, after the final recognition result has been
 * given to the NLU agent (velmora_ai_nlu_get_intent()) and after the state
 * callback reported READY.
 * @param asr_result the recognised text (may be empty)
 * @param nlu_result the command's JSON object when the NLU agent took the
 *        text for a command (see @ref nlu_page), NULL for plain dictation
 * @param user_data as given to velmora_ai_voicetyping_set_result_cb()
 */
typedef void (*velmora_ai_voicetyping_result_cb)(const char *asr_result, const char *nlu_result, void *user_data);
/**
 * @brief Receives a language both agents support, after velmora_ai_voicetyping_foreach_supported_languages().
 * @param language a tag such as "en-US"
 * @param user_data as given to velmora_ai_voicetyping_foreach_supported_languages()
 * @return ignored
 */
typedef bool (*velmora_ai_voicetyping_supported_language_cb)(const char *language, void *user_data);
/**
 * @brief Reports an error of the ASR or the NLU agent.
 * @param error the agent's code (a velmora_ai_asr_error_e or velmora_ai_nlu_error_e)
 * @param message English text for people
 * @param user_data as given to velmora_ai_voicetyping_set_error_cb()
 */
typedef void (*velmora_ai_voicetyping_error_cb)(int error, const char *message, void *user_data);

/**
 * @brief Creates the process's voice-typing client and starts connecting both agents.
 *
 * Returns at once; @p callback reports the connection later. The other
 * functions can be called as soon as this succeeded; the commands (start,
 * stop, cancel, silence detection, languages) need the client ready. The
 * NLU agent is asked in the locale "ko-KR"; the recognition language
 * starts as "ko-KR" too: choose it with velmora_ai_voicetyping_set_locale().
 * @param callback the connection callback; required
 * @param user_data passed to @p callback
 * @return #VELMORA_AI_VOICETYPING_ERROR_NONE;
 *         #VELMORA_AI_VOICETYPING_ERROR_NOT_SUPPORTED an agent is not installed;
 *         #VELMORA_AI_VOICETYPING_ERROR_INVALID_PARAMETER @p callback is NULL;
 *         #VELMORA_AI_VOICETYPING_ERROR_OPERATION_FAILED a client already exists;
 *         #VELMORA_AI_VOICETYPING_ERROR_OUT_OF_MEMORY; or the code of the failed
 *         velmora_ai_asr_initialize() or velmora_ai_nlu_initialize()
 */
int velmora_ai_voicetyping_initialize(velmora_ai_voicetyping_connection_status_changed_cb callback, void *user_data);
/**
 * @brief Disconnects both agents and frees the client; no callback runs afterwards.
 * @return #VELMORA_AI_VOICETYPING_ERROR_NONE; #VELMORA_AI_VOICETYPING_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_VOICETYPING_ERROR_NOT_CONNECTED there is no client
 */
int velmora_ai_voicetyping_deinitialize(void);
/**
 * @brief Reads the client's state (see #velmora_ai_voicetyping_state_changed_cb).
 * @param[out] state 0 not ready yet, 1 ready, 2 recording
 * @return #VELMORA_AI_VOICETYPING_ERROR_NONE; #VELMORA_AI_VOICETYPING_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_VOICETYPING_ERROR_NOT_CONNECTED no client;
 *         #VELMORA_AI_VOICETYPING_ERROR_INVALID_PARAMETER @p state is NULL
 */
int velmora_ai_voicetyping_get_state(int *state);
/**
 * @brief Asks both agents for their languages; @p callback receives each language both support.
 *
 * The languages arrive on later loop turns.
 * @param callback receives the languages; not NULL
 * @param user_data passed to @p callback
 * @return #VELMORA_AI_VOICETYPING_ERROR_NONE; #VELMORA_AI_VOICETYPING_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_VOICETYPING_ERROR_INVALID_PARAMETER; #VELMORA_AI_VOICETYPING_ERROR_NOT_CONNECTED;
 *         or the NLU request's code
 */
int velmora_ai_voicetyping_foreach_supported_languages(velmora_ai_voicetyping_supported_language_cb callback,
                                                       void *user_data);
/**
 * @brief Switches silence detection: the utterance ends by itself when the speaker stops.
 * @param silence 1 on, 0 off
 * @return #VELMORA_AI_VOICETYPING_ERROR_NONE; #VELMORA_AI_VOICETYPING_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_VOICETYPING_ERROR_INVALID_PARAMETER; #VELMORA_AI_VOICETYPING_ERROR_NOT_CONNECTED;
 *         #VELMORA_AI_VOICETYPING_ERROR_OPERATION_FAILED
 */
int velmora_ai_voicetyping_set_silence_detection(int silence);
/**
 * @brief Sets the recognition language of the next start (default "ko-KR").
 *
 * Only kept by the library; the NLU agent's locale does not change.
 * @param language a tag such as "en-US"; copied
 * @return #VELMORA_AI_VOICETYPING_ERROR_NONE; #VELMORA_AI_VOICETYPING_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_VOICETYPING_ERROR_INVALID_PARAMETER; #VELMORA_AI_VOICETYPING_ERROR_NOT_CONNECTED
 *         no client; #VELMORA_AI_VOICETYPING_ERROR_OUT_OF_MEMORY
 */
int velmora_ai_voicetyping_set_locale(const char *language);
/**
 * @brief Starts an utterance recorded by the ASR agent (from its audio source, see @ref asr_page).
 *
 * The state callback reports 2 when recording began; the result callback
 * follows when the utterance ends (stop, silence detection, end of a file
 * source).
 * @return #VELMORA_AI_VOICETYPING_ERROR_NONE; #VELMORA_AI_VOICETYPING_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_VOICETYPING_ERROR_NOT_CONNECTED; #VELMORA_AI_VOICETYPING_ERROR_OPERATION_FAILED
 */
int velmora_ai_voicetyping_start(void);
/**
 * @brief Ends the utterance: its result follows.
 * @return as velmora_ai_voicetyping_start()
 */
int velmora_ai_voicetyping_stop(void);
/**
 * @brief Drops the utterance: no result.
 * @return as velmora_ai_voicetyping_start()
 */
int velmora_ai_voicetyping_cancel(void);
/**
 * @brief Sets the state callback (replaces the last).
 * @param callback the callback; not NULL
 * @param user_data passed to @p callback
 * @return #VELMORA_AI_VOICETYPING_ERROR_NONE; #VELMORA_AI_VOICETYPING_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_VOICETYPING_ERROR_NOT_CONNECTED no client;
 *         #VELMORA_AI_VOICETYPING_ERROR_INVALID_PARAMETER
 */
int velmora_ai_voicetyping_set_state_changed_cb(velmora_ai_voicetyping_state_changed_cb callback, void *user_data);
/**
 * @brief Removes the state callback.
 * @return #VELMORA_AI_VOICETYPING_ERROR_NONE; #VELMORA_AI_VOICETYPING_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_VOICETYPING_ERROR_NOT_CONNECTED no client
 */
int velmora_ai_voicetyping_unset_state_changed_cb(void);
/**
 * @brief Sets the result callback (replaces the last).
 * @param callback the callback; not NULL
 * @param user_data passed to @p callback
 * @return as velmora_ai_voicetyping_set_state_changed_cb()
 */
int velmora_ai_voicetyping_set_result_cb(velmora_ai_voicetyping_result_cb callback, void *user_data);
/**
 * @brief Removes the result callback.
 * @return as velmora_ai_voicetyping_unset_state_changed_cb()
 */
int velmora_ai_voicetyping_unset_result_cb(void);
/**
 * @brief Sets the error callback (replaces the last).
 * @param callback the callback; not NULL
 * @param user_data passed to @p callback
 * @return as velmora_ai_voicetyping_set_state_changed_cb()
 */
int velmora_ai_voicetyping_set_error_cb(velmora_ai_voicetyping_error_cb callback, void *user_data);
/**
 * @brief Removes the error callback.
 * @return as velmora_ai_voicetyping_unset_state_changed_cb()
 */
int velmora_ai_voicetyping_unset_error_cb(void);

#ifdef __cplusplus
}
#endif

#endif
