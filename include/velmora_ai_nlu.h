/**
 * @file velmora_ai_nlu.h
 * @brief Natural-language understanding through the NLU agent.
 *
 * Include as `#include <velmora_ai_nlu.h>`. See @ref nlu_page for the
 * lifecycle, the answer formats and the settings.
 *
 * Every function is called on the thread that runs the application's Ecore
 * main loop. Callbacks run on that loop on a later turn, never from inside
 * the call that caused them. The requests wait for the agent's reply (at
 * most VELMORA_RPC_REPLY_TIMEOUT_MS) except where a function says otherwise.
 */
#ifndef VELMORA_AI_NLU_H
#define VELMORA_AI_NLU_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/** @brief Result codes of the NLU functions. */
typedef enum {
  VELMORA_AI_NLU_ERROR_NONE = 0,                        /**< Success. */
  VELMORA_AI_NLU_ERROR_OUT_OF_MEMORY = -12,             /**< Memory ran out. */
  VELMORA_AI_NLU_ERROR_PERMISSION_DENIED = -13,         /**< The agent refused this application. */
  VELMORA_AI_NLU_ERROR_INVALID_PARAMETER = -22,         /**< A NULL or out-of-range argument, or an unknown handle. */
  VELMORA_AI_NLU_ERROR_TIMED_OUT = (int)0xC0000001,     /**< Named for completeness; no function returns it. */
  VELMORA_AI_NLU_ERROR_NOT_SUPPORTED = (int)0xC0000002, /**< The NLU agent is not installed. */
  VELMORA_AI_NLU_ERROR_SERVICE_UNAVAILABLE = (int)0xBFFFFFFF, /**< The agent could not be reached. */
  VELMORA_AI_NLU_ERROR_NOT_CONNECTED = (int)0xBFFFFFFE,       /**< The handle is not connected (yet, or any more). */
  VELMORA_AI_NLU_ERROR_OPERATION_FAILED = (int)0xBFFFFFFD,    /**< The agent refused the request, or it got no reply. */
  VELMORA_AI_NLU_ERROR_INVALID_STATE = (int)0xBFFFFFFC /**< Named for completeness; no NLU function returns it. */
} velmora_ai_nlu_error_e;

/** @brief The status argument of the connection callback. */
typedef enum {
  VELMORA_AI_NLU_CONNECTION_CONNECTED = 0,    /**< Connected: requests can be made. */
  VELMORA_AI_NLU_CONNECTION_DISCONNECTED = 1, /**< The agent went away; the handle stays valid but serves nothing. */
  VELMORA_AI_NLU_CONNECTION_REJECTED = 2      /**< The agent refused the connection (error is PERMISSION_DENIED). */
} velmora_ai_nlu_connection_status_e;

/** @brief The client's NLU state, as the state callback and velmora_ai_nlu_get_state() report it. */
typedef enum {
  VELMORA_AI_NLU_STATE_NONE = 0,            /**< Not connected yet, or deinitialized. */
  VELMORA_AI_NLU_STATE_READY = 1,           /**< Connected and idle. */
  VELMORA_AI_NLU_STATE_BUSY = 2,            /**< The agent is understanding an action request. */
  VELMORA_AI_NLU_STATE_AWAITING_SERVICE = 3 /**< Dialog mode 1: the agent waits for the action's completion. */
} velmora_ai_nlu_state_e;

/** @brief A connection to the NLU agent, made by velmora_ai_nlu_initialize(). */
typedef struct velmora_ai_nlu_s *velmora_ai_nlu_h;
/** @brief Settings for velmora_ai_nlu_initialize(), made by velmora_ai_nlu_info_create(). */
typedef struct velmora_ai_nlu_info_s *velmora_ai_nlu_info_h;

/**
 * @brief Reports the connection's progress: connected, disconnected or rejected.
 *
 * Runs on the main loop after velmora_ai_nlu_initialize() returned. The
 * handle serves requests from inside the CONNECTED call.
 * @param nlu the handle
 * @param error #VELMORA_AI_NLU_ERROR_NONE, or #VELMORA_AI_NLU_ERROR_PERMISSION_DENIED with REJECTED
 * @param status a #velmora_ai_nlu_connection_status_e
 * @param user_data as given to velmora_ai_nlu_initialize()
 */
typedef void (*velmora_ai_nlu_connection_status_changed_cb)(velmora_ai_nlu_h nlu, int error, int status,
                                                            void *user_data);
/**
 * @brief Reports a change of the client's NLU state in the agent.
 * @param nlu the handle
 * @param previous the state before
 * @param current the state now: 1 ready, 2 understanding an action
 *        request, 3 waiting for velmora_ai_nlu_complete_action_excution()
 *        (dialog mode 1), 0 after velmora_ai_nlu_deinitialize()
 * @param user_data as given to velmora_ai_nlu_set_state_changed_cb()
 */
typedef void (*velmora_ai_nlu_state_changed_cb)(velmora_ai_nlu_h nlu, int previous, int current, void *user_data);
/**
 * @brief Receives a supported locale, after velmora_ai_nlu_foreach_supported_languages().
 * @param nlu the handle
 * @param language a locale such as "en-US", or NULL when the agent has fewer
 *        than two; the library's, valid during the call only
 * @param user_data as given to velmora_ai_nlu_foreach_supported_languages()
 * @return ignored: the callback runs for the first two locales of the agent's list
 */
typedef bool (*velmora_ai_nlu_supported_language_cb)(velmora_ai_nlu_h nlu, const char *language, void *user_data);
/**
 * @brief Delivers the answer to velmora_ai_nlu_request_action_excution().
 * @param nlu the handle
 * @param result the command's JSON object (see @ref nlu_page), or, when the
 *        utterance was not understood, the agent's error object
 *        (`{"error":"not_understood",...}`); may be NULL. The application's
 *        copy: free it with free()
 * @param user_data as given to velmora_ai_nlu_set_action_excution_cb()
 */
typedef void (*velmora_ai_nlu_action_excution_cb)(velmora_ai_nlu_h nlu, char *result, void *user_data);
/**
 * @brief Reports that the agent could not serve an action request.
 *
 * Runs after the action callback has received the error object.
 * @param nlu the handle
 * @param error #VELMORA_AI_NLU_ERROR_OPERATION_FAILED
 * @param message the agent's error object as text; the library's, valid during the call only
 * @param user_data as given to velmora_ai_nlu_set_error_cb()
 */
typedef void (*velmora_ai_nlu_error_cb)(velmora_ai_nlu_h nlu, int error, const char *message, void *user_data);

/**
 * @brief Creates a handle and starts connecting it to the NLU agent.
 *
 * Returns at once; the agent is started on demand. @p callback reports the
 * connection on a later loop turn; requests fail with
 * #VELMORA_AI_NLU_ERROR_NOT_CONNECTED until then. The agent's client state
 * starts with locale "en-US", the installed data and dialog mode 0.
 * @param[out] nlu the new handle; set on success only
 * @param info the settings (velmora_ai_nlu_info_create()); required, only read,
 *        and may be destroyed when this returns
 * @param callback the connection callback; required
 * @param user_data passed to @p callback
 * @return #VELMORA_AI_NLU_ERROR_NONE;
 *         #VELMORA_AI_NLU_ERROR_NOT_SUPPORTED the agent is not installed;
 *         #VELMORA_AI_NLU_ERROR_INVALID_PARAMETER @p nlu, @p info or @p callback is NULL;
 *         #VELMORA_AI_NLU_ERROR_OUT_OF_MEMORY;
 *         #VELMORA_AI_NLU_ERROR_PERMISSION_DENIED or
 *         #VELMORA_AI_NLU_ERROR_SERVICE_UNAVAILABLE the connection could not be started
 */
int velmora_ai_nlu_initialize(velmora_ai_nlu_h *nlu, velmora_ai_nlu_info_h info,
                              velmora_ai_nlu_connection_status_changed_cb callback, void *user_data);
/**
 * @brief Disconnects and frees a handle.
 *
 * The state callback, if set, reports state 0 from inside this call;
 * notifications still pending for the handle are dropped.
 * @param nlu the handle; invalid after this returns
 * @return #VELMORA_AI_NLU_ERROR_NONE; #VELMORA_AI_NLU_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_NLU_ERROR_INVALID_PARAMETER NULL or unknown handle
 */
int velmora_ai_nlu_deinitialize(velmora_ai_nlu_h nlu);
/**
 * @brief Creates the settings object for velmora_ai_nlu_initialize() (mode 0).
 * @param[out] info the new object, which the caller destroys with velmora_ai_nlu_info_destroy()
 * @return #VELMORA_AI_NLU_ERROR_NONE; #VELMORA_AI_NLU_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_NLU_ERROR_INVALID_PARAMETER; #VELMORA_AI_NLU_ERROR_OUT_OF_MEMORY
 */
int velmora_ai_nlu_info_create(velmora_ai_nlu_info_h *info);
/**
 * @brief Frees a settings object.
 * @param info the object; invalid after this returns
 * @return #VELMORA_AI_NLU_ERROR_NONE; #VELMORA_AI_NLU_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_NLU_ERROR_INVALID_PARAMETER @p info is NULL
 */
int velmora_ai_nlu_info_destroy(velmora_ai_nlu_info_h info);
/**
 * @brief Sets the handle's mode, kept by the library for the handle.
 * @param info the settings object
 * @param mode 0 or 1
 * @return #VELMORA_AI_NLU_ERROR_NONE; #VELMORA_AI_NLU_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_NLU_ERROR_INVALID_PARAMETER @p info is NULL or @p mode is not 0 or 1
 */
int velmora_ai_nlu_info_set_mode(velmora_ai_nlu_info_h info, int mode);
/**
 * @brief Sets the callback of NLU state changes (one per handle; replaces the last).
 * @param nlu the handle
 * @param callback the callback; not NULL
 * @param user_data passed to @p callback
 * @return #VELMORA_AI_NLU_ERROR_NONE; #VELMORA_AI_NLU_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_NLU_ERROR_INVALID_PARAMETER
 */
int velmora_ai_nlu_set_state_changed_cb(velmora_ai_nlu_h nlu, velmora_ai_nlu_state_changed_cb callback,
                                        void *user_data);
/**
 * @brief Removes the state callback.
 * @param nlu the handle
 * @return #VELMORA_AI_NLU_ERROR_NONE; #VELMORA_AI_NLU_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_NLU_ERROR_INVALID_PARAMETER
 */
int velmora_ai_nlu_unset_state_changed_cb(velmora_ai_nlu_h nlu);
/**
 * @brief Sets the callback of the answers to action requests (one per handle).
 * @param nlu the handle
 * @param callback the callback; not NULL
 * @param user_data passed to @p callback
 * @return #VELMORA_AI_NLU_ERROR_NONE; #VELMORA_AI_NLU_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_NLU_ERROR_INVALID_PARAMETER; #VELMORA_AI_NLU_ERROR_OPERATION_FAILED no connection object
 */
int velmora_ai_nlu_set_action_excution_cb(velmora_ai_nlu_h nlu, velmora_ai_nlu_action_excution_cb callback,
                                          void *user_data);
/**
 * @brief Removes the action callback.
 * @param nlu the handle
 * @return #VELMORA_AI_NLU_ERROR_NONE; #VELMORA_AI_NLU_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_NLU_ERROR_INVALID_PARAMETER; #VELMORA_AI_NLU_ERROR_OPERATION_FAILED no connection object
 */
int velmora_ai_nlu_unset_action_excution_cb(velmora_ai_nlu_h nlu);
/**
 * @brief Sets the callback of the agent's errors (one per handle; replaces the last).
 * @param nlu the handle
 * @param callback the callback; not NULL
 * @param user_data passed to @p callback
 * @return #VELMORA_AI_NLU_ERROR_NONE; #VELMORA_AI_NLU_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_NLU_ERROR_INVALID_PARAMETER
 */
int velmora_ai_nlu_set_error_cb(velmora_ai_nlu_h nlu, velmora_ai_nlu_error_cb callback, void *user_data);
/**
 * @brief Removes the error callback.
 * @param nlu the handle
 * @return #VELMORA_AI_NLU_ERROR_NONE; #VELMORA_AI_NLU_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_NLU_ERROR_INVALID_PARAMETER
 */
int velmora_ai_nlu_unset_error_cb(velmora_ai_nlu_h nlu);
/**
 * @brief Chooses the locale of this client's understanding (default "en-US").
 * @param nlu a connected handle
 * @param locale one of the agent's locales (velmora_ai_nlu_foreach_supported_languages()); copied
 * @return #VELMORA_AI_NLU_ERROR_NONE; #VELMORA_AI_NLU_ERROR_OPERATION_FAILED the agent has no
 *         such locale (the locale stays) or did not reply; #VELMORA_AI_NLU_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_NLU_ERROR_INVALID_PARAMETER; #VELMORA_AI_NLU_ERROR_NOT_CONNECTED
 */
int velmora_ai_nlu_set_locale(velmora_ai_nlu_h nlu, const char *locale);
/**
 * @brief Points the agent to a folder of model data for this client.
 *
 * A folder that does not exist or holds no locale file leaves the installed
 * data in use (see docs/agents.md of the source tree for the layout).
 * @param nlu a connected handle
 * @param path an absolute folder path; copied
 * @return #VELMORA_AI_NLU_ERROR_NONE; #VELMORA_AI_NLU_ERROR_OPERATION_FAILED the agent refused
 *         the data; #VELMORA_AI_NLU_ERROR_NOT_SUPPORTED; #VELMORA_AI_NLU_ERROR_INVALID_PARAMETER;
 *         #VELMORA_AI_NLU_ERROR_NOT_CONNECTED
 */
int velmora_ai_nlu_set_model_path(velmora_ai_nlu_h nlu, const char *path);
/**
 * @brief Chooses whether an understood action waits for its completion.
 * @param nlu a connected handle
 * @param mode 0: no (the default); 1: the state stays 3 until velmora_ai_nlu_complete_action_excution()
 * @return #VELMORA_AI_NLU_ERROR_NONE; #VELMORA_AI_NLU_ERROR_INVALID_PARAMETER @p mode not 0 or 1;
 *         #VELMORA_AI_NLU_ERROR_OPERATION_FAILED; #VELMORA_AI_NLU_ERROR_NOT_SUPPORTED;
 *         #VELMORA_AI_NLU_ERROR_NOT_CONNECTED
 */
int velmora_ai_nlu_set_dialog_mode(velmora_ai_nlu_h nlu, int mode);
/**
 * @brief Understands one utterance; blocks until the agent answers.
 *
 * The answer is the command's JSON object when the utterance is a command,
 * for example
 * `{"intent":"open_app","slots":{"app_name":"camera"},"confidence":0.92,"locale":"en-US"}`,
 * and otherwise the utterance itself: an answer that begins with `{` is a
 * command, and only a command begins with `{`. A text whose first character
 * after any spaces is `{` comes back with one more leading space (dictated
 * `{"intent":"x"}` answers ` {"intent":"x"}`); every other text comes back
 * unchanged.
 * @param nlu a connected handle
 * @param utterance the text (UTF-8, up to 64 KiB)
 * @param[out] intent the answer, a copy the caller frees with free(); NULL
 *        if the agent's reply held none
 * @return #VELMORA_AI_NLU_ERROR_NONE; #VELMORA_AI_NLU_ERROR_OPERATION_FAILED no reply;
 *         #VELMORA_AI_NLU_ERROR_NOT_SUPPORTED; #VELMORA_AI_NLU_ERROR_INVALID_PARAMETER;
 *         #VELMORA_AI_NLU_ERROR_NOT_CONNECTED
 */
int velmora_ai_nlu_get_intent(velmora_ai_nlu_h nlu, const char *utterance, char **intent);
/**
 * @brief Asks for the action of an utterance; the answer comes as an event.
 *
 * The agent's reply only accepts the request: the command JSON (or the
 * error object) reaches the action callback on a later loop turn, and the
 * state callback follows the state 1, 2, then 3 (dialog mode 1) or 1.
 * @param nlu a connected handle
 * @param utterance the text; copied
 * @return #VELMORA_AI_NLU_ERROR_NONE; #VELMORA_AI_NLU_ERROR_OPERATION_FAILED;
 *         #VELMORA_AI_NLU_ERROR_NOT_SUPPORTED; #VELMORA_AI_NLU_ERROR_INVALID_PARAMETER;
 *         #VELMORA_AI_NLU_ERROR_NOT_CONNECTED
 */
int velmora_ai_nlu_request_action_excution(velmora_ai_nlu_h nlu, const char *utterance);
/**
 * @brief Tells the agent the application has carried out the pending action.
 * @param nlu a connected handle
 * @param text the application's outcome, for the agent; copied
 * @return #VELMORA_AI_NLU_ERROR_NONE; #VELMORA_AI_NLU_ERROR_OPERATION_FAILED no action was pending;
 *         #VELMORA_AI_NLU_ERROR_NOT_SUPPORTED; #VELMORA_AI_NLU_ERROR_INVALID_PARAMETER;
 *         #VELMORA_AI_NLU_ERROR_NOT_CONNECTED
 */
int velmora_ai_nlu_complete_action_excution(velmora_ai_nlu_h nlu, const char *text);
/**
 * @brief Asks the agent for its locales.
 *
 * The locales are not in the reply: @p callback runs on a later loop turn,
 * twice (the first two locales, sorted; NULL for a missing one).
 * @param nlu a connected handle
 * @param callback receives the locales; not NULL
 * @param user_data passed to @p callback
 * @return #VELMORA_AI_NLU_ERROR_NONE; #VELMORA_AI_NLU_ERROR_OPERATION_FAILED;
 *         #VELMORA_AI_NLU_ERROR_NOT_SUPPORTED; #VELMORA_AI_NLU_ERROR_INVALID_PARAMETER;
 *         #VELMORA_AI_NLU_ERROR_NOT_CONNECTED
 */
int velmora_ai_nlu_foreach_supported_languages(velmora_ai_nlu_h nlu, velmora_ai_nlu_supported_language_cb callback,
                                               void *user_data);
/**
 * @brief Asks the agent for this client's NLU state (see #velmora_ai_nlu_state_changed_cb).
 * @param nlu a connected handle
 * @param[out] state the state; untouched on failure
 * @return #VELMORA_AI_NLU_ERROR_NONE; #VELMORA_AI_NLU_ERROR_OPERATION_FAILED;
 *         #VELMORA_AI_NLU_ERROR_NOT_SUPPORTED; #VELMORA_AI_NLU_ERROR_INVALID_PARAMETER;
 *         #VELMORA_AI_NLU_ERROR_NOT_CONNECTED
 */
int velmora_ai_nlu_get_state(velmora_ai_nlu_h nlu, int *state);
/**
 * @brief Names a result code of the NLU functions, in English.
 * @param error a #velmora_ai_nlu_error_e
 * @return a static string ("Invalid Parameter", ...; "Unknown Error" for other values); never NULL
 */
const char *__error_to_string(int error);
/**
 * @brief Tells whether the NLU agent's package is installed.
 *
 * Asked once per process; the answer is kept.
 * @return 1 installed, 0 not
 */
int __is_nlu_agent_installed(void);

#ifdef __cplusplus
}
#endif

#endif
