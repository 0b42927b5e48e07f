// Voice typing: one process-wide dictation client that drives an ASR handle
// and an NLU handle through their public APIs, folds their connection
// reports into one status, turns every final ASR result into one result for
// the application and reports the languages both agents support.
//
// Everything here runs on the application's main-loop thread, on which the
// ASR and NLU clients deliver their reports; the client record and the
// connection flags are therefore not locked. The language lock guards the
// three language lists while one report is merged into them.

#include "velmora_ai_voicetyping_internal.h"

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include <app_common.h>
#include <dlog.h>

#include "velmora_ai_asr.h"
#include "velmora_ai_client_core.h"
#include "velmora_ai_common.h"
#include "velmora_ai_nlu.h"
#include "velmora_ai_voicetyping.h"

#define VT_TAG "VELMORA_AI_VOICETYPING_CLIENT"
#define VT_LOG(prio, fmt, ...) VELMORA_AI_LOG(prio, VT_TAG, fmt, ##__VA_ARGS__)
#define VT_EXPORT __attribute__((visibility("default")))

// The checks every exported function starts with. A macro, so that the log
// line names the exported function that failed.
#define VT_CHECK(expr, code, ...) VELMORA_AI_CHECK(expr, VT_TAG, code, __VA_ARGS__)

#define HERE VELMORA_AI_LOG_SITE(VT_TAG)

// Voice typing checks both agents first, the ASR agent before the NLU agent.
static int __check_agents(const velmora::client::LogSite &site) {
  if (velmora::client::AgentInstalled(velmora::client::Agent::kAsr) == 0) {
    VELMORA_AI_LOG_AT(site, DLOG_ERROR, VELMORA_AI_CRITICAL("[ERROR] ASR agent is not installed"));
    return VELMORA_AI_VOICETYPING_ERROR_NOT_SUPPORTED;
  }
  if (velmora::client::AgentInstalled(velmora::client::Agent::kNlu) == 0) {
    VELMORA_AI_LOG_AT(site, DLOG_ERROR, VELMORA_AI_CRITICAL("[ERROR] NLU agent is not installed"));
    return VELMORA_AI_VOICETYPING_ERROR_NOT_SUPPORTED;
  }
  return VELMORA_AI_VOICETYPING_ERROR_NONE;
}

#define VT_CHECK_AGENTS()                        \
  do {                                           \
    if (const int ret_ = __check_agents(HERE)) { \
      return ret_;                               \
    }                                            \
  } while (0)

namespace {

// Locale and model path given to the NLU agent on every connection.
constexpr char kNluLocale[] = "ko-KR";
constexpr char kNluModelPath[] = "/opt/usr/globalapps/" VELMORA_NLU_AGENT_ID "/shared/OnDeviceNLUData";
// Recognition language of a new client.
constexpr char kDefaultLocale[] = "ko-KR";

const char *Printable(const char *text) { return text != nullptr ? text : "(null)"; }

}  // namespace

// The voice-typing client. Allocated zero-filled; owns app_id and locale.
struct velmora_ai_voicetyping_client_s {
  bool connected;  // both agents connected and the NLU agent set up
  char *app_id;
  char *locale;  // recognition language passed to the next start
  velmora_ai_asr_h asr;
  velmora_ai_nlu_h nlu;
  velmora_ai_voicetyping_connection_status_changed_cb connection_status_changed_cb;
  void *connection_status_changed_user_data;
  velmora_ai_voicetyping_supported_language_cb supported_language_cb;
  void *supported_language_user_data;
  velmora_ai_voicetyping_state_changed_cb state_changed_cb;
  void *state_changed_user_data;
  velmora_ai_voicetyping_result_cb result_cb;
  void *result_user_data;
  velmora_ai_voicetyping_error_cb error_cb;
  void *error_user_data;
  int32_t prev_state;
  int32_t curr_state;
};

static velmora_ai_voicetyping_client_s *s_client = nullptr;
// True once the current client's initialize has returned NONE; such a client
// is only ever released by deinitialize.
static bool s_client_initialized = false;
static bool s_asr_connected = false;
static bool s_nlu_connected = false;

static pthread_mutex_t s_language_lock;
static bool s_language_lock_ready = false;
// Owned copies (g_strdup) of the languages each side reported, and of those
// handed to the application, since the last enumeration started.
static GSList *s_asr_languages = nullptr;
static GSList *s_nlu_languages = nullptr;
static GSList *s_common_languages = nullptr;
// Depth of language walks in progress (the application's language callback
// runs inside one) and whether a clear requested meanwhile is still due.
static int s_language_walks = 0;
static bool s_language_clear_pending = false;

// ---- agent-installed checks ----

// The same answers the ASR and NLU clients get.
extern "C" VT_EXPORT int __asr_agent_installed(void) {
  return velmora::client::AgentInstalled(velmora::client::Agent::kAsr);
}

extern "C" VT_EXPORT int __nlu_agent_installed(void) {
  return velmora::client::AgentInstalled(velmora::client::Agent::kNlu);
}

// ---- language lists ----

static void __free_language_lists(void) {
  g_slist_free_full(s_asr_languages, g_free);
  g_slist_free_full(s_nlu_languages, g_free);
  g_slist_free_full(s_common_languages, g_free);
  s_asr_languages = nullptr;
  s_nlu_languages = nullptr;
  s_common_languages = nullptr;
}

// Empties the three lists. Called from inside a walk (the application's
// language callback started a new enumeration or deinitialized), the lists
// are emptied when the walk ends, so that the walk never reads a freed
// element and the lock, which the walk holds, is not taken twice.
static void __clear_language_lists(void) {
  if (s_language_walks > 0) {
    s_language_clear_pending = true;
    return;
  }
  const bool locked = s_language_lock_ready && pthread_mutex_lock(&s_language_lock) == 0;
  __free_language_lists();
  if (locked) pthread_mutex_unlock(&s_language_lock);
}

// Appends language to own, then reports it once for every entry of other
// that begins with it.
static void __merge_language(GSList **own, GSList *const *other, const char *language) {
  const bool locked = s_language_lock_ready && pthread_mutex_lock(&s_language_lock) == 0;
  *own = g_slist_append(*own, g_strdup(language));
  const size_t length = strlen(language);
  ++s_language_walks;
  for (GSList *it = g_slist_nth(*other, 0); it != nullptr && !s_language_clear_pending; it = it->next) {
    const char *entry = static_cast<const char *>(it->data);
    if (entry == nullptr || strncmp(language, entry, length) != 0) continue;
    // The application's text lives in the common list until the next
    // enumeration or deinitialize.
    char *copy = g_strdup(language);
    s_common_languages = g_slist_append(s_common_languages, copy);
    velmora_ai_voicetyping_client_s *client = s_client;
    if (client != nullptr && client->supported_language_cb != nullptr)
      client->supported_language_cb(copy, client->supported_language_user_data);
  }
  --s_language_walks;
  if (s_language_walks == 0 && s_language_clear_pending) {
    s_language_clear_pending = false;
    __free_language_lists();
  }
  if (locked) pthread_mutex_unlock(&s_language_lock);
}

static bool __asr_supported_languages_cb(velmora_ai_asr_h asr, const char *language, void *user_data) {
  if (language == nullptr || user_data == nullptr) {
    VT_LOG(DLOG_ERROR, "[ERROR] language is NULL");
    return false;
  }
  VT_LOG(DLOG_DEBUG, "[ASR] supported lang(%s)", language);
  __merge_language(&s_asr_languages, &s_nlu_languages, language);
  return true;
}

static bool __nlu_supported_languages_cb(velmora_ai_nlu_h nlu, const char *language, void *user_data) {
  if (language == nullptr || user_data == nullptr) {
    VT_LOG(DLOG_ERROR, "[ERROR] language is NULL");
    return false;
  }
  VT_LOG(DLOG_DEBUG, "[NLU] supported lang(%s)", language);
  __merge_language(&s_nlu_languages, &s_asr_languages, language);
  return true;
}

// ---- connection reports ----

// Both sides are connected: tell the application, then enter READY. The
// client counts as connected before the application hears it, so that the
// commands it gives from its connection callback are carried out.
static void __client_ready(velmora_ai_voicetyping_client_s *client) {
  client->connected = true;
  VT_LOG(DLOG_DEBUG, "[DEBUG] call connection status cb");
  if (client->connection_status_changed_cb != nullptr) {
    VT_LOG(DLOG_DEBUG, "[DEBUG] invoke connection cb");
    client->connection_status_changed_cb(VELMORA_AI_ASR_ERROR_NONE, VELMORA_AI_ASR_CONNECTION_CONNECTED,
                                         client->connection_status_changed_user_data);
  }
  // The application may have deinitialized from its callback.
  if (s_client != client) return;
  client->curr_state = VELMORA_AI_ASR_STATE_READY;
  VT_LOG(DLOG_DEBUG, "[DEBUG] state changed (%d)->(%d)", client->prev_state, VELMORA_AI_ASR_STATE_READY);
  if (client->state_changed_cb != nullptr) {
    VT_LOG(DLOG_DEBUG, "[DEBUG] invoke state changed cb");
    client->state_changed_cb(client->prev_state, client->curr_state, client->state_changed_user_data);
  } else {
    VT_LOG(DLOG_WARN, "[INFO] state changed cb is not registered.");
  }
}

static void __asr_connection_status_changed_cb(velmora_ai_asr_h asr, int error, int status, void *user_data) {
  velmora_ai_voicetyping_client_s *client = s_client;
  if (client == nullptr) {
    VT_LOG(DLOG_ERROR, "[ERROR] client is NULL");
    return;
  }
  if (error == VELMORA_AI_ASR_ERROR_NONE && status == VELMORA_AI_ASR_CONNECTION_CONNECTED) {
    s_asr_connected = true;
    if (s_nlu_connected) __client_ready(client);
  } else if (error == VELMORA_AI_ASR_ERROR_NONE && status == VELMORA_AI_ASR_CONNECTION_DISCONNECTED) {
    s_asr_connected = false;
    if (client->connection_status_changed_cb != nullptr) {
      VT_LOG(DLOG_DEBUG, "[DEBUG] call disconnected status cb");
      client->connection_status_changed_cb(VELMORA_AI_ASR_ERROR_NONE, VELMORA_AI_ASR_CONNECTION_DISCONNECTED,
                                           client->connection_status_changed_user_data);
    }
    if (s_client == client) client->connected = false;
  } else if (error == VELMORA_AI_ASR_ERROR_PERMISSION_DENIED && status == VELMORA_AI_ASR_CONNECTION_REJECTED) {
    s_asr_connected = false;
    client->connected = false;
    if (client->connection_status_changed_cb != nullptr) {
      VT_LOG(DLOG_DEBUG, "[DEBUG] call rejected status cb");
      client->connection_status_changed_cb(VELMORA_AI_ASR_ERROR_PERMISSION_DENIED, VELMORA_AI_ASR_CONNECTION_REJECTED,
                                           client->connection_status_changed_user_data);
    }
  }
}

static void __on_nlu_connected(void) {
  VT_LOG(DLOG_DEBUG, "[NLU] connected");
  velmora_ai_voicetyping_client_s *client = s_client;
  if (client == nullptr) {
    VT_LOG(DLOG_ERROR, "[ERROR] client is NULL");
    return;
  }
  int ret = velmora_ai_nlu_set_locale(client->nlu, kNluLocale);
  if (ret != VELMORA_AI_NLU_ERROR_NONE) VT_LOG(DLOG_ERROR, "[ERROR] Failed to set locale(%d)", ret);
  ret = velmora_ai_nlu_set_model_path(client->nlu, kNluModelPath);
  if (ret != VELMORA_AI_NLU_ERROR_NONE) {
    // Without its model the NLU agent cannot serve: the client stays connecting.
    VT_LOG(DLOG_ERROR, "[ERROR] Failed to set NLU model path(%d)", ret);
    return;
  }
  s_nlu_connected = true;
  if (s_asr_connected) __client_ready(client);
}

static void __on_nlu_lost(int error, int status) {
  velmora_ai_voicetyping_client_s *client = s_client;
  if (client == nullptr) {
    VT_LOG(DLOG_ERROR, "[ERROR] client is NULL");
    return;
  }
  if (client->connection_status_changed_cb != nullptr) {
    VT_LOG(DLOG_DEBUG, "[DEBUG] invoke connection cb");
    client->connection_status_changed_cb(error, status, client->connection_status_changed_user_data);
  }
  if (s_client == client) client->connected = false;
}

static void __on_nlu_disconnected(void) {
  VT_LOG(DLOG_DEBUG, "[NLU] disconnected");
  __on_nlu_lost(VELMORA_AI_NLU_ERROR_NONE, VELMORA_AI_NLU_CONNECTION_DISCONNECTED);
}

static void __on_nlu_rejected(void) {
  VT_LOG(DLOG_DEBUG, "[NLU] rejected");
  __on_nlu_lost(VELMORA_AI_NLU_ERROR_PERMISSION_DENIED, VELMORA_AI_NLU_CONNECTION_REJECTED);
}

static void __nlu_connection_status_changed_cb(velmora_ai_nlu_h nlu, int error, int status, void *user_data) {
  if (error == VELMORA_AI_NLU_ERROR_NONE && status == VELMORA_AI_NLU_CONNECTION_CONNECTED) {
    __on_nlu_connected();
  } else if (error == VELMORA_AI_NLU_ERROR_NONE && status == VELMORA_AI_NLU_CONNECTION_DISCONNECTED) {
    s_nlu_connected = false;
    __on_nlu_disconnected();
  } else if (error == VELMORA_AI_NLU_ERROR_PERMISSION_DENIED && status == VELMORA_AI_NLU_CONNECTION_REJECTED) {
    s_nlu_connected = false;
    __on_nlu_rejected();
  }
}

// ---- ASR state, results and errors ----

static void __asr_state_changed_cb(velmora_ai_asr_h asr, int previous, int current, void *user_data) {
  VT_LOG(DLOG_DEBUG, "[ASR] state changed. previous(%d), current(%d)", previous, current);
  velmora_ai_voicetyping_client_s *client = s_client;
  if (client == nullptr) {
    VT_LOG(DLOG_ERROR, "[ERROR] client is NULL");
    return;
  }
  const int32_t old_state = client->curr_state;
  client->prev_state = old_state;
  client->curr_state = current;
  // Changes before the client was first ready (such as the ASR client's own
  // READY on connection) and repeats are tracked but not reported.
  if (old_state == VELMORA_AI_ASR_STATE_NONE || old_state == current || client->state_changed_cb == nullptr) return;
  VT_LOG(DLOG_DEBUG, "[DEBUG] invoke state changed cb");
  client->state_changed_cb(client->prev_state, client->curr_state, client->state_changed_user_data);
}

static void __asr_result_cb(velmora_ai_asr_h asr, int event, const char *result, void *user_data) {
  VT_LOG(DLOG_DEBUG, "[ASR] result_cb. event(%d), result(%s)", event, Printable(result));
  velmora_ai_voicetyping_client_s *client = s_client;
  if (client == nullptr) {
    VT_LOG(DLOG_ERROR, "[ERROR] client is NULL");
    return;
  }
  if (client->nlu == nullptr) {
    VT_LOG(DLOG_ERROR, "[ERROR] NLU handle is not available");
    return;
  }
  if (event != VELMORA_AI_ASR_RESULT_EVENT_FINAL) return;
  VT_LOG(DLOG_DEBUG, "[ASR] Final result(%s)", Printable(result));

  // Blocks until the NLU agent answers. The answer is this module's copy;
  // without one (a failed request, or a reply without intent) the result is
  // dictation.
  char *answer = nullptr;
  const int ret = velmora_ai_nlu_get_intent(client->nlu, result, &answer);
  if (ret != VELMORA_AI_NLU_ERROR_NONE) {
    VT_LOG(DLOG_WARN, "[WARNING] Failed to get intent(%d)", ret);
    free(answer);
    answer = nullptr;
  }
  VT_LOG(DLOG_DEBUG, "[NLU] NLU result(%s)", Printable(answer));

  client->prev_state = client->curr_state;
  client->curr_state = VELMORA_AI_ASR_STATE_READY;
  if (client->state_changed_cb != nullptr) {
    VT_LOG(DLOG_DEBUG, "[DEBUG] invoke state changed cb");
    client->state_changed_cb(client->prev_state, client->curr_state, client->state_changed_user_data);
  } else {
    VT_LOG(DLOG_WARN, "[INFO] state changed cb is not registered.");
  }

  // The application may have deinitialized or unset its result callback
  // from its state callback.
  if (s_client == client && client->result_cb != nullptr) {
    if (answer != nullptr && answer[0] == '{') {
      VT_LOG(DLOG_DEBUG, "[RESULT] simple command. use ASR and NLU result");
      client->result_cb(result, answer, client->result_user_data);
    } else {
      VT_LOG(DLOG_DEBUG, "[RESULT] alphabet result. use ASR result");
      client->result_cb(result, nullptr, client->result_user_data);
    }
  }
  // Like the ASR text, the answer is valid only during the callback.
  free(answer);
}

static void __forward_error(int error, const char *message) {
  velmora_ai_voicetyping_client_s *client = s_client;
  if (client == nullptr || client->error_cb == nullptr) return;
  client->error_cb(error, message, client->error_user_data);
}

static void __on_asr_error(velmora_ai_asr_h asr, int error, const char *message, void *user_data) {
  VT_LOG(DLOG_DEBUG, "[ASR] error(%d), message(%s)", error, Printable(message));
  __forward_error(error, message);
}

static void __on_nlu_error(velmora_ai_nlu_h nlu, int error, const char *message, void *user_data) {
  VT_LOG(DLOG_DEBUG, "[NLU] error(%d), message(%s)", error, Printable(message));
  __forward_error(error, message);
}

// ---- lifecycle ----

// Releases the current client with whatever it holds and returns the module
// to its unloaded state. A failed client call is only logged. skip_missing:
// leave out the calls for a handle the client never got.
static void __release_client(bool skip_missing) {
  velmora_ai_voicetyping_client_s *client = s_client;
  client->connection_status_changed_cb = nullptr;
  client->connection_status_changed_user_data = nullptr;

  __clear_language_lists();
  if (s_language_lock_ready) {
    if (pthread_mutex_destroy(&s_language_lock) != 0) VT_LOG(DLOG_ERROR, "[ERROR] Failed to destroy mutex");
    s_language_lock_ready = false;
  }

  int ret;
  if (client->asr != nullptr || !skip_missing) {
    ret = velmora_ai_asr_unset_recognition_result_cb(client->asr);
    if (ret != VELMORA_AI_ASR_ERROR_NONE)
      VT_LOG(DLOG_WARN, "[WARNING] Fail to unset recognition result callback (%d)", ret);
    ret = velmora_ai_asr_unset_state_changed_cb(client->asr);
    if (ret != VELMORA_AI_ASR_ERROR_NONE) VT_LOG(DLOG_WARN, "[WARNING] Fail to unset state changed callback (%d)", ret);
    ret = velmora_ai_asr_unset_error_cb(client->asr);
    if (ret != VELMORA_AI_ASR_ERROR_NONE) VT_LOG(DLOG_WARN, "[WARNING] Fail to unset error callback (%d)", ret);
    ret = velmora_ai_asr_deinitialize(client->asr);
    if (ret != VELMORA_AI_ASR_ERROR_NONE) VT_LOG(DLOG_WARN, "[WARNING] Fail to deinitialize (%d)", ret);
    client->asr = nullptr;
  }
  if (client->nlu != nullptr || !skip_missing) {
    ret = velmora_ai_nlu_unset_error_cb(client->nlu);
    if (ret != VELMORA_AI_NLU_ERROR_NONE) VT_LOG(DLOG_WARN, "[WARNING] Fail to unset error callback (%d)", ret);
    ret = velmora_ai_nlu_deinitialize(client->nlu);
    if (ret != VELMORA_AI_NLU_ERROR_NONE) VT_LOG(DLOG_WARN, "[WARNING] Fail to deinitialize (%d)", ret);
    client->nlu = nullptr;
  }

  s_asr_connected = false;
  s_nlu_connected = false;
  free(client->app_id);
  free(client->locale);
  free(client);
  s_client = nullptr;
  s_client_initialized = false;
}

// A new ASR or NLU info object in mode 1, or null when it could not be made
// (logged, nothing left allocated).
template <typename Info>
static Info __info_in_mode_1(const velmora::client::LogSite &site, int (*create)(Info *info),
                             int (*set_mode)(Info info, int mode), int (*destroy)(Info info)) {
  Info info = nullptr;
  int ret = create(&info);
  if (ret != 0 || info == nullptr) {
    VELMORA_AI_LOG_AT(site, DLOG_ERROR, "[ERROR] Failed to create info handle");
    return nullptr;
  }
  ret = set_mode(info, 1);
  if (ret != 0) {
    VELMORA_AI_LOG_AT(site, DLOG_ERROR, "[ERROR] Failed to set mode into info handle(%d)", ret);
    destroy(info);
    return nullptr;
  }
  return info;
}

extern "C" VT_EXPORT int velmora_ai_voicetyping_initialize(velmora_ai_voicetyping_connection_status_changed_cb callback,
                                                           void *user_data) {
  VT_CHECK_AGENTS();
  VT_LOG(DLOG_DEBUG, "[PROXY] initialize");

  if (s_client != nullptr) {
    VT_CHECK(!s_client_initialized, VELMORA_AI_VOICETYPING_ERROR_OPERATION_FAILED,
             "[ERROR] voice typing client already exists");
    VT_LOG(DLOG_DEBUG, "[CLIENT] release the client of a failed initialize");
    __release_client(true);
  }

  s_client = static_cast<velmora_ai_voicetyping_client_s *>(calloc(1, sizeof(velmora_ai_voicetyping_client_s)));
  VT_CHECK(s_client != nullptr, VELMORA_AI_VOICETYPING_ERROR_OUT_OF_MEMORY, "[CLIENT] Fail to allocate memory");
  velmora_ai_voicetyping_client_s *client = s_client;
  VT_CHECK(callback != nullptr, VELMORA_AI_VOICETYPING_ERROR_INVALID_PARAMETER, "[ERROR] parameter is NULL");

  app_get_id(&client->app_id);
  VT_LOG(DLOG_DEBUG, "[CLIENT] app_id(%s)", Printable(client->app_id));
  client->locale = strdup(kDefaultLocale);
  client->connection_status_changed_cb = callback;
  client->connection_status_changed_user_data = user_data;

  if (pthread_mutex_init(&s_language_lock, nullptr) != 0)
    VT_LOG(DLOG_WARN, "[WARNING] Failed to initialize pthread mutex");
  else
    s_language_lock_ready = true;

  velmora_ai_asr_info_h asr_info =
      __info_in_mode_1(HERE, velmora_ai_asr_info_create, velmora_ai_asr_info_set_mode, velmora_ai_asr_info_destroy);
  if (asr_info == nullptr) return VELMORA_AI_VOICETYPING_ERROR_OPERATION_FAILED;
  // The record takes the handle only when initialize succeeded: a failed
  // initialize leaves no usable handle behind.
  velmora_ai_asr_h asr = nullptr;
  int ret = velmora_ai_asr_initialize(&asr, asr_info, __asr_connection_status_changed_cb, nullptr);
  if (ret != VELMORA_AI_ASR_ERROR_NONE) {
    VT_LOG(DLOG_ERROR, "[ERROR] Failed to initialize ASR(%d)", ret);
    velmora_ai_asr_info_destroy(asr_info);
    return ret;
  }
  client->asr = asr;
  ret = velmora_ai_asr_set_recognition_result_cb(client->asr, __asr_result_cb, nullptr);
  if (ret != VELMORA_AI_ASR_ERROR_NONE)
    VT_LOG(DLOG_WARN, "[WARNING] Failed to set recognition result callback(%d)", ret);
  ret = velmora_ai_asr_set_state_changed_cb(client->asr, __asr_state_changed_cb, nullptr);
  if (ret != VELMORA_AI_ASR_ERROR_NONE)
    VT_LOG(DLOG_WARN, "[WARNING] Failed to set recognition state changed callback(%d)", ret);
  ret = velmora_ai_asr_set_error_cb(client->asr, __on_asr_error, nullptr);
  if (ret != VELMORA_AI_ASR_ERROR_NONE) VT_LOG(DLOG_WARN, "[WARNING] Failed to set error callback(%d)", ret);
  velmora_ai_asr_info_destroy(asr_info);

  velmora_ai_nlu_info_h nlu_info =
      __info_in_mode_1(HERE, velmora_ai_nlu_info_create, velmora_ai_nlu_info_set_mode, velmora_ai_nlu_info_destroy);
  if (nlu_info == nullptr) return VELMORA_AI_VOICETYPING_ERROR_OPERATION_FAILED;
  velmora_ai_nlu_h nlu = nullptr;
  ret = velmora_ai_nlu_initialize(&nlu, nlu_info, __nlu_connection_status_changed_cb, client);
  if (ret != VELMORA_AI_NLU_ERROR_NONE) {
    VT_LOG(DLOG_ERROR, "[ERROR] Failed to initialize NLU(%d)", ret);
  } else {
    client->nlu = nlu;
    const int err = velmora_ai_nlu_set_error_cb(client->nlu, __on_nlu_error, nullptr);
    if (err != VELMORA_AI_NLU_ERROR_NONE) VT_LOG(DLOG_WARN, "[WARNING] Failed to set error callback(%d)", err);
    s_client_initialized = true;
  }
  velmora_ai_nlu_info_destroy(nlu_info);
  return ret;
}

extern "C" VT_EXPORT int velmora_ai_voicetyping_deinitialize(void) {
  VT_CHECK_AGENTS();
  VT_LOG(DLOG_DEBUG, "voice typing client destroy");
  VT_CHECK(s_client != nullptr, VELMORA_AI_VOICETYPING_ERROR_NOT_CONNECTED, "[ERROR] client is NULL");
  __release_client(false);
  return VELMORA_AI_VOICETYPING_ERROR_NONE;
}

extern "C" VT_EXPORT int velmora_ai_voicetyping_get_state(int *state) {
  VT_CHECK_AGENTS();
  velmora_ai_voicetyping_client_s *client = s_client;
  VT_CHECK(client != nullptr, VELMORA_AI_VOICETYPING_ERROR_NOT_CONNECTED, "[ERROR] client is NULL");
  VT_CHECK(state != nullptr, VELMORA_AI_VOICETYPING_ERROR_INVALID_PARAMETER, "[ERROR] parameter is NULL");
  VT_CHECK(client->connected, VELMORA_AI_VOICETYPING_ERROR_NOT_CONNECTED, VELMORA_AI_CRITICAL("[ERROR] Not connected"));
  VT_LOG(DLOG_DEBUG, "[VT] get state");
  *state = client->curr_state;
  return VELMORA_AI_VOICETYPING_ERROR_NONE;
}

// ---- supported languages ----

extern "C" VT_EXPORT int velmora_ai_voicetyping_foreach_supported_languages(
    velmora_ai_voicetyping_supported_language_cb callback, void *user_data) {
  VT_CHECK_AGENTS();
  velmora_ai_voicetyping_client_s *client = s_client;
  VT_CHECK(client != nullptr, VELMORA_AI_VOICETYPING_ERROR_NOT_CONNECTED, "[ERROR] client is NULL");
  VT_CHECK(callback != nullptr, VELMORA_AI_VOICETYPING_ERROR_INVALID_PARAMETER, "[ERROR] parameter is NULL");
  VT_CHECK(client->asr != nullptr && client->nlu != nullptr, VELMORA_AI_VOICETYPING_ERROR_NOT_CONNECTED,
           "[ERROR] ASR and NLU handles are not available");
  VT_CHECK(client->connected, VELMORA_AI_VOICETYPING_ERROR_NOT_CONNECTED, VELMORA_AI_CRITICAL("[ERROR] Not connected"));
  VT_LOG(DLOG_DEBUG, "[VT] foreach supported languages");

  // Each enumeration starts afresh: languages of an earlier one must not
  // match the new answers.
  __clear_language_lists();
  client->supported_language_cb = callback;
  client->supported_language_user_data = user_data;

  int ret = velmora_ai_asr_foreach_supported_languages(client->asr, __asr_supported_languages_cb, client);
  if (ret != VELMORA_AI_ASR_ERROR_NONE) VT_LOG(DLOG_WARN, "[WARNING] Failed to get supported languages(%d)", ret);
  ret = velmora_ai_nlu_foreach_supported_languages(client->nlu, __nlu_supported_languages_cb, client);
  if (ret != VELMORA_AI_NLU_ERROR_NONE) VT_LOG(DLOG_WARN, "[WARNING] Failed to get supported languages(%d)", ret);
  return ret;
}

// ---- commands ----

extern "C" VT_EXPORT int velmora_ai_voicetyping_set_silence_detection(int silence) {
  VT_CHECK_AGENTS();
  velmora_ai_voicetyping_client_s *client = s_client;
  VT_CHECK(client != nullptr, VELMORA_AI_VOICETYPING_ERROR_NOT_CONNECTED, "[ERROR] client is NULL");
  VT_CHECK(client->asr != nullptr, VELMORA_AI_VOICETYPING_ERROR_NOT_CONNECTED, "[ERROR] ASR handle is not available");
  VT_CHECK(static_cast<unsigned int>(silence) <= 1u, VELMORA_AI_VOICETYPING_ERROR_INVALID_PARAMETER,
           "[ERROR] silence is invalide parameter");
  VT_CHECK(client->connected, VELMORA_AI_VOICETYPING_ERROR_NOT_CONNECTED, VELMORA_AI_CRITICAL("[ERROR] Not connected"));
  VT_LOG(DLOG_DEBUG, "[VT] set silence detection (%d)", silence);
  const int ret = velmora_ai_asr_set_silence_detection(client->asr, silence);
  VT_CHECK(ret == VELMORA_AI_ASR_ERROR_NONE, VELMORA_AI_VOICETYPING_ERROR_OPERATION_FAILED,
           "[ERROR] Failed to set silence detection(%d)", ret);
  return VELMORA_AI_VOICETYPING_ERROR_NONE;
}

// A plausible language tag, as the ASR agent takes one ("en_US", "en-US",
// "ko"): 2 to 35 letters, digits, '-' or '_'. Anything else is refused here
// rather than kept and sent with every start.
static bool __is_language_tag(const char *text) {
  size_t length = 0;
  for (; text[length] != '\0'; ++length) {
    if (length == 35) return false;
    const char c = text[length];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  }
  return length >= 2;
}

extern "C" VT_EXPORT int velmora_ai_voicetyping_set_locale(const char *language) {
  VT_CHECK_AGENTS();
  velmora_ai_voicetyping_client_s *client = s_client;
  VT_CHECK(client != nullptr, VELMORA_AI_VOICETYPING_ERROR_NOT_CONNECTED, "[ERROR] client is NULL");
  VT_CHECK(language != nullptr, VELMORA_AI_VOICETYPING_ERROR_INVALID_PARAMETER, "[ERROR] parameter is NULL");
  VT_CHECK(__is_language_tag(language), VELMORA_AI_VOICETYPING_ERROR_INVALID_PARAMETER,
           "[ERROR] Not a language tag (%zu bytes)", strnlen(language, 4096));
  VT_CHECK(client->nlu != nullptr, VELMORA_AI_VOICETYPING_ERROR_NOT_CONNECTED, "[ERROR] NLU handle is not available");
  VT_LOG(DLOG_DEBUG, "[VT] set locale (%s)", language);
  // Copy first, so that a failed copy keeps the earlier language.
  char *copy = strdup(language);
  VT_CHECK(copy != nullptr, VELMORA_AI_VOICETYPING_ERROR_OUT_OF_MEMORY, "[ERROR] Fail to allocate memory");
  free(client->locale);
  client->locale = copy;
  return VELMORA_AI_VOICETYPING_ERROR_NONE;
}

// Checks shared by start, stop and cancel; VELMORA_AI_VOICETYPING_ERROR_NONE
// when the recording command may go out.
#define VT_CHECK_RECORDING_COMMAND(client)                                                               \
  do {                                                                                                   \
    VT_CHECK((client) != nullptr, VELMORA_AI_VOICETYPING_ERROR_NOT_CONNECTED, "[ERROR] client is NULL"); \
    VT_CHECK((client)->asr != nullptr, VELMORA_AI_VOICETYPING_ERROR_NOT_CONNECTED,                       \
             "[ERROR] ASR handle is not available");                                                     \
    VT_CHECK((client)->connected, VELMORA_AI_VOICETYPING_ERROR_NOT_CONNECTED,                            \
             VELMORA_AI_CRITICAL("[ERROR] Not connected"));                                              \
  } while (0)

extern "C" VT_EXPORT int velmora_ai_voicetyping_start(void) {
  VT_CHECK_AGENTS();
  velmora_ai_voicetyping_client_s *client = s_client;
  VT_CHECK_RECORDING_COMMAND(client);
  VT_LOG(DLOG_DEBUG, "[VT] Start recording");
  const int ret = velmora_ai_asr_start(client->asr, client->locale, 0);
  VT_CHECK(ret == VELMORA_AI_ASR_ERROR_NONE, VELMORA_AI_VOICETYPING_ERROR_OPERATION_FAILED,
           "[ERROR] Failed to start recording(%d)", ret);
  return VELMORA_AI_VOICETYPING_ERROR_NONE;
}

extern "C" VT_EXPORT int velmora_ai_voicetyping_stop(void) {
  VT_CHECK_AGENTS();
  velmora_ai_voicetyping_client_s *client = s_client;
  VT_CHECK_RECORDING_COMMAND(client);
  VT_LOG(DLOG_DEBUG, "[VT] Stop recording");
  const int ret = velmora_ai_asr_stop(client->asr);
  VT_CHECK(ret == VELMORA_AI_ASR_ERROR_NONE, VELMORA_AI_VOICETYPING_ERROR_OPERATION_FAILED,
           "[ERROR] Failed to stop recording(%d)", ret);
  return VELMORA_AI_VOICETYPING_ERROR_NONE;
}

extern "C" VT_EXPORT int velmora_ai_voicetyping_cancel(void) {
  VT_CHECK_AGENTS();
  velmora_ai_voicetyping_client_s *client = s_client;
  VT_CHECK_RECORDING_COMMAND(client);
  VT_LOG(DLOG_DEBUG, "[VT] Cancel recording");
  const int ret = velmora_ai_asr_cancel(client->asr);
  VT_CHECK(ret == VELMORA_AI_ASR_ERROR_NONE, VELMORA_AI_VOICETYPING_ERROR_OPERATION_FAILED,
           "[ERROR] Failed to cancel recording(%d)", ret);
  return VELMORA_AI_VOICETYPING_ERROR_NONE;
}

// ---- callback registration ----

// Stores callback and user_data in the (cb, ud) slot of the current client,
// or clears the slot (unset: is_set false). Voice typing has no handle: the
// client is the process's one, and a missing one is NOT_CONNECTED.
template <typename Callback>
static int __register(const velmora::client::LogSite &site, const char *text,
                      Callback velmora_ai_voicetyping_client_s::*cb, void *velmora_ai_voicetyping_client_s::*ud,
                      Callback callback, void *user_data, bool is_set) {
  if (const int ret = __check_agents(site)) return ret;
  VELMORA_AI_LOG_AT(site, DLOG_DEBUG, "%s", text);
  if (s_client == nullptr) {
    VELMORA_AI_LOG_AT(site, DLOG_ERROR, "[ERROR] client is NULL");
    return VELMORA_AI_VOICETYPING_ERROR_NOT_CONNECTED;
  }
  if (is_set && callback == nullptr) {
    VELMORA_AI_LOG_AT(site, DLOG_ERROR, "[ERROR] parameter is NULL");
    return VELMORA_AI_VOICETYPING_ERROR_INVALID_PARAMETER;
  }
  s_client->*cb = is_set ? callback : nullptr;
  s_client->*ud = is_set ? user_data : nullptr;
  return VELMORA_AI_VOICETYPING_ERROR_NONE;
}

using Client = velmora_ai_voicetyping_client_s;

extern "C" VT_EXPORT int velmora_ai_voicetyping_set_state_changed_cb(velmora_ai_voicetyping_state_changed_cb callback,
                                                                     void *user_data) {
  return __register(HERE, "[VT] set state changed callback", &Client::state_changed_cb,
                    &Client::state_changed_user_data, callback, user_data, true);
}

extern "C" VT_EXPORT int velmora_ai_voicetyping_unset_state_changed_cb(void) {
  return __register(HERE, "[VT] unset state changed callback", &Client::state_changed_cb,
                    &Client::state_changed_user_data, velmora_ai_voicetyping_state_changed_cb{}, nullptr, false);
}

extern "C" VT_EXPORT int velmora_ai_voicetyping_set_result_cb(velmora_ai_voicetyping_result_cb callback,
                                                              void *user_data) {
  return __register(HERE, "[VT] set result callback", &Client::result_cb, &Client::result_user_data, callback,
                    user_data, true);
}

extern "C" VT_EXPORT int velmora_ai_voicetyping_unset_result_cb(void) {
  return __register(HERE, "[VT] unset result callback", &Client::result_cb, &Client::result_user_data,
                    velmora_ai_voicetyping_result_cb{}, nullptr, false);
}

extern "C" VT_EXPORT int velmora_ai_voicetyping_set_error_cb(velmora_ai_voicetyping_error_cb callback,
                                                             void *user_data) {
  return __register(HERE, "[VT] set error callback", &Client::error_cb, &Client::error_user_data, callback, user_data,
                    true);
}

extern "C" VT_EXPORT int velmora_ai_voicetyping_unset_error_cb(void) {
  return __register(HERE, "[VT] unset error callback", &Client::error_cb, &Client::error_user_data,
                    velmora_ai_voicetyping_error_cb{}, nullptr, false);
}
