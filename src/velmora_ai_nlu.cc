// The NLU client: connection lifecycle, event dispatch, callback registration
// and the requests to the NLU agent, over one agent-port proxy per handle.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <Ecore.h>
#include <bundle.h>

#include <VelmoraAIAppProxy.h>
#include <velmora_ai_nlu.h>

#include "velmora_ai_common.h"
#include "velmora_ai_ecore_hold.h"
#include "velmora_ai_handle_release.h"
#include "velmora_ai_request.h"
#include "velmora_ai_nlu_client.h"
#include "velmora_ai_nlu_internal.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

struct velmora_ai_nlu_info_s {
  int32_t mode;
};

#define NLU_LOG(prio, fmt, ...) VELMORA_AI_LOG(prio, VELMORA_AI_NLU_TAG, fmt, ##__VA_ARGS__)

#define MSG_NOT_INSTALLED VELMORA_AI_CRITICAL("[ERROR] Not supported. Agent is not installed.")
#define MSG_INVALID_PARAMETER VELMORA_AI_CRITICAL("[PROXY] Invalid parameter")
#define MSG_RPC_NULL VELMORA_AI_CRITICAL("[ERROR] rpc handle is NULL")
#define MSG_NOT_CONNECTED VELMORA_AI_CRITICAL("[ERROR] Not connected")
#define MSG_NO_HANDLE VELMORA_AI_CRITICAL("[ERROR] A handle is not available")

#define NLU_CHECK(expr, code, ...) VELMORA_AI_CHECK(expr, VELMORA_AI_NLU_TAG, code, __VA_ARGS__)

// The first check of every API function.
#define NLU_CHECK_INSTALLED() \
  NLU_CHECK(__is_nlu_agent_installed(), VELMORA_AI_NLU_ERROR_NOT_SUPPORTED, MSG_NOT_INSTALLED)

// An argument check logged in the "[%s] %s(0x%08x)" form.
#define NLU_CHECK_ARG(expr)                                                            \
  NLU_CHECK(expr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, "[%s] %s(0x%08x)", __func__, \
            "VELMORA_AI_NLU_ERROR_INVALID_PARAMETER", static_cast<unsigned>(VELMORA_AI_NLU_ERROR_INVALID_PARAMETER))

// A handle whose proxy is connected. Every public function taking a handle
// first finds it registered by its address (velmora_ai_nlu_client_knows),
// before anything of it is read: a released handle is unknown, never read.
#define NLU_CHECK_CONNECTED_HANDLE(nlu)                                                                 \
  do {                                                                                                  \
    NLU_CHECK((nlu) != nullptr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_INVALID_PARAMETER);         \
    NLU_CHECK(velmora_ai_nlu_client_knows(nlu), VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_NO_HANDLE); \
    NLU_CHECK((nlu)->rpc_h != nullptr, VELMORA_AI_NLU_ERROR_OPERATION_FAILED, MSG_RPC_NULL);            \
    NLU_CHECK((nlu)->connected, VELMORA_AI_NLU_ERROR_NOT_CONNECTED, MSG_NOT_CONNECTED);                 \
  } while (0)

// The record found for a handle.
#define NLU_CHECK_CLIENT(client) NLU_CHECK((client) != nullptr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_NO_HANDLE)

using velmora::client::BundlePtr;
using velmora::client::GetStr;
using velmora::client::Request;

namespace {

// -1 until the package manager has been asked, then 1 or 0 for good.
int g_installed = -1;

bool MethodIs(const char *method, const char *literal, size_t length) { return strncmp(method, literal, length) == 0; }

// Sends request R with its keys' values and returns the proxy's result.
template <class R, class... V>
int Send(velmora_ai_nlu_h nlu, const velmora_ai_nlu_client_s *client, const V &...values) {
  return Request::Of<R>(client->app_id, values...).Send(nlu->rpc_h);
}

// The release of a handle whose record the registry still holds.
void DestroyClient(void *nlu) { velmora_ai_nlu_client_destroy(static_cast<velmora_ai_nlu_h>(nlu)); }

// Runs one armed notification. The entry leaves the client's list before the
// notification runs, so the application may deinitialize from inside it.
Eina_Bool __nlu_notification_timer_cb(void *data) {
  auto *entry = static_cast<velmora_ai_nlu_timer_s *>(data);
  entry->client->timers = g_list_remove(entry->client->timers, entry);
  velmora_ai_nlu_h nlu = entry->nlu;
  Eina_Bool (*notify)(void *) = entry->notify;
  free(entry);
  notify(nlu);
  return ECORE_CALLBACK_CANCEL;
}

// Arms a one-shot 0.0 s timer that runs notify(client->nlu) on a later turn
// of the main loop, unless the client is destroyed first.
void ArmNotification(velmora_ai_nlu_client_s *client, Eina_Bool (*notify)(void *)) {
  auto *entry = static_cast<velmora_ai_nlu_timer_s *>(calloc(1, sizeof(velmora_ai_nlu_timer_s)));
  if (entry == nullptr) {
    NLU_LOG(DLOG_ERROR, "[ERROR] Fail to add a timer");
    return;
  }
  entry->client = client;
  entry->nlu = client->nlu;
  entry->notify = notify;
  entry->timer = ecore_timer_add(0.0, __nlu_notification_timer_cb, entry);
  if (entry->timer == nullptr) {
    NLU_LOG(DLOG_ERROR, "[ERROR] Fail to add a timer");
    free(entry);
    return;
  }
  client->timers = g_list_append(client->timers, entry);
}

// ---- proxy events; data is the NLU handle ----

void __on_connected(rpc_port_proxy_VelmoraAIAppPort_h h, void *user_data) {
  NLU_LOG(DLOG_DEBUG, "connected");
  auto nlu = static_cast<velmora_ai_nlu_h>(user_data);
  nlu->connected = true;
  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(nlu);
  if (client == nullptr) {
    NLU_LOG(DLOG_ERROR, MSG_NO_HANDLE);
    return;
  }

  // The delegate belongs to the proxy from here on, whatever set_cb returns.
  rpc_port_VelmoraAIAppPort_response_cb_h delegate =
      rpc_port_VelmoraAIAppPort_response_cb_create(__response_nlu_callback, false, nlu);
  if (rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb(nlu->rpc_h, delegate) != 0) {
    NLU_LOG(DLOG_ERROR, VELMORA_AI_CRITICAL("[ERROR] Fail to set response callback"));
    return;
  }

  client->prev_state = client->curr_state;
  client->curr_state = VELMORA_AI_NLU_STATE_READY;
  ArmNotification(client, __nlu_state_changed_cb);
  ArmNotification(client, __nlu_connect_cb);
  NLU_LOG(DLOG_DEBUG, "[PROXY] state_changed_cb and connect_cb will be called");
}

void __on_disconnected(rpc_port_proxy_VelmoraAIAppPort_h h, void *user_data) {
  NLU_LOG(DLOG_DEBUG, "disconnected");
  auto nlu = static_cast<velmora_ai_nlu_h>(user_data);
  nlu->connected = false;
  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(nlu);
  if (client == nullptr) {
    NLU_LOG(DLOG_ERROR, MSG_NO_HANDLE);
    return;
  }
  if (client->connection_status_changed_cb != nullptr) {
    client->connection_status_changed_cb(nlu, VELMORA_AI_NLU_ERROR_NONE, VELMORA_AI_NLU_CONNECTION_DISCONNECTED,
                                         client->connection_status_changed_user_data);
    if (!velmora_ai_nlu_client_is_registered(client)) return;  // deinitialized by the callback
  }
  // The proxy is inside its own event here; deinitialize destroys it.
  if (nlu->rpc_h != nullptr) client->lost_rpc_h = nlu->rpc_h;
  nlu->rpc_h = nullptr;
}

void __on_rejected(rpc_port_proxy_VelmoraAIAppPort_h h, void *user_data) {
  NLU_LOG(DLOG_DEBUG, "rejected");
  auto nlu = static_cast<velmora_ai_nlu_h>(user_data);
  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(nlu);
  if (client == nullptr) {
    NLU_LOG(DLOG_ERROR, MSG_NO_HANDLE);
    return;
  }
  if (client->connection_status_changed_cb != nullptr) {
    client->connection_status_changed_cb(nlu, VELMORA_AI_NLU_ERROR_PERMISSION_DENIED,
                                         VELMORA_AI_NLU_CONNECTION_REJECTED,
                                         client->connection_status_changed_user_data);
  }
}

const rpc_port_proxy_VelmoraAIAppPort_callback_s kProxyCallbacks = {__on_connected, __on_disconnected, __on_rejected};

}  // namespace

extern "C" {

// ---- installation check and error names ----

VELMORA_AI_NLU_EXPORT int __is_nlu_agent_installed(void) {
  if (g_installed != -1) return g_installed;
  g_installed = velmora_ai_package_installed(VELMORA_NLU_AGENT_ID);
  return g_installed;
}

VELMORA_AI_NLU_EXPORT const char *__error_to_string(int error) {
  switch (error) {
    case VELMORA_AI_NLU_ERROR_OUT_OF_MEMORY:
      return "Out of Memory";
    case VELMORA_AI_NLU_ERROR_PERMISSION_DENIED:
      return "Permission Denied";
    case VELMORA_AI_NLU_ERROR_INVALID_PARAMETER:
      return "Invalid Parameter";
    case VELMORA_AI_NLU_ERROR_TIMED_OUT:
      return "Time Out";
    case VELMORA_AI_NLU_ERROR_NOT_SUPPORTED:
      return "Not Supported";
    case VELMORA_AI_NLU_ERROR_SERVICE_UNAVAILABLE:
      return "Service Inavailable";
    case VELMORA_AI_NLU_ERROR_NOT_CONNECTED:
      return "Not Connected";
    case VELMORA_AI_NLU_ERROR_OPERATION_FAILED:
      return "Operation Failed";
    default:
      return "Unknown Error";
  }
}

// ---- lifecycle ----

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_initialize(velmora_ai_nlu_h *nlu, velmora_ai_nlu_info_h info,
                                                    velmora_ai_nlu_connection_status_changed_cb callback,
                                                    void *user_data) {
  NLU_CHECK_INSTALLED();
  NLU_CHECK_ARG(nlu != nullptr);
  NLU_CHECK_ARG(info != nullptr);
  NLU_CHECK_ARG(callback != nullptr);

  // Every handle holds Ecore up, as an EFL library does, so that an
  // application that did not call ecore_init() itself still works. Released
  // with the handle.
  velmora::client::HoldEcore();
  velmora_ai_nlu_h handle = nullptr;
  int ret = velmora_ai_nlu_client_create(&handle);
  if (ret != VELMORA_AI_NLU_ERROR_NONE) {
    NLU_LOG(DLOG_ERROR, VELMORA_AI_CRITICAL("[ERROR] Fail to create a new client(%d)"), ret);
    ecore_shutdown();
    return ret;
  }

  rpc_port_proxy_VelmoraAIAppPort_callback_s callbacks = kProxyCallbacks;
  ret = rpc_port_proxy_VelmoraAIAppPort_create(VELMORA_NLU_AGENT_ID, &callbacks, handle, &handle->rpc_h);
  if (ret != 0) {
    NLU_LOG(DLOG_WARN, "[ERROR] Failed to create rpc port. err = %d", ret);
    velmora::client::ReleaseHandle(velmora::client::When::kNow, nullptr, nullptr, DestroyClient, handle);
    return VELMORA_AI_NLU_ERROR_OUT_OF_MEMORY;
  }
  NLU_LOG(DLOG_DEBUG, "initializing rpc_h(%p)", static_cast<void *>(&handle->rpc_h));

  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(handle);
  if (client == nullptr) {
    NLU_LOG(DLOG_ERROR, MSG_NO_HANDLE);
    velmora::client::ReleaseHandle(velmora::client::When::kNow, handle->rpc_h, nullptr, free, handle);
    return VELMORA_AI_NLU_ERROR_INVALID_PARAMETER;
  }
  client->connection_status_changed_cb = callback;
  client->connection_status_changed_user_data = user_data;
  client->mode = info->mode;
  *nlu = handle;

  ret = rpc_port_proxy_VelmoraAIAppPort_connect(handle->rpc_h);
  if (ret == 0) {
    NLU_LOG(DLOG_DEBUG, "[PROXY] initialized");
    return VELMORA_AI_NLU_ERROR_NONE;
  }
  int result;
  if (ret == VELMORA_AI_NLU_ERROR_PERMISSION_DENIED) {
    NLU_LOG(DLOG_WARN, "[ERROR] permission error");
    result = VELMORA_AI_NLU_ERROR_PERMISSION_DENIED;
  } else {
    NLU_LOG(DLOG_WARN, "[ERROR] Failed to connect rpc port. err = %d", ret);
    result = VELMORA_AI_NLU_ERROR_SERVICE_UNAVAILABLE;
  }
  rpc_port_proxy_VelmoraAIAppPort_h rpc_h = handle->rpc_h;
  handle->rpc_h = nullptr;
  velmora::client::ReleaseHandle(velmora::client::When::kNow, rpc_h, nullptr, DestroyClient, handle);
  *nlu = nullptr;
  return result;
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_deinitialize(velmora_ai_nlu_h nlu) {
  NLU_CHECK_INSTALLED();
  NLU_CHECK(nlu != nullptr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_INVALID_PARAMETER);
  NLU_CHECK(velmora_ai_nlu_client_knows(nlu), VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_NO_HANDLE);

  // Also asked without a proxy (after a disconnection); the result does not matter.
  rpc_port_proxy_VelmoraAIAppPort_invoke_unset_cb(nlu->rpc_h);

  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(nlu);
  NLU_CHECK_CLIENT(client);

  client->prev_state = client->curr_state;
  client->curr_state = VELMORA_AI_NLU_STATE_NONE;
  if (client->state_changed_cb != nullptr) {
    client->state_changed_cb(nlu, client->prev_state, VELMORA_AI_NLU_STATE_NONE, client->state_changed_user_data);
    // Deinitialized again from inside the callback: nothing is left to do.
    if (!velmora_ai_nlu_client_is_registered(client)) return VELMORA_AI_NLU_ERROR_NONE;
  }
  client->connection_status_changed_cb = nullptr;
  client->connection_status_changed_user_data = nullptr;

  NLU_LOG(DLOG_DEBUG, "deinitializing rpc_h(%p)", static_cast<void *>(nlu->rpc_h));
  rpc_port_proxy_VelmoraAIAppPort_h rpc_h = nlu->rpc_h;
  rpc_port_proxy_VelmoraAIAppPort_h lost_rpc_h = client->lost_rpc_h;
  nlu->rpc_h = nullptr;
  client->lost_rpc_h = nullptr;
  // Destroying the client also drops the notifications still pending for it.
  // An NLU handle ends at once, also from inside a proxy event: the proxy
  // defers its own release until its handler returns.
  velmora::client::ReleaseHandle(velmora::client::When::kNow, rpc_h, lost_rpc_h, DestroyClient, nlu);
  NLU_LOG(DLOG_DEBUG, "[PROXY] deinitialized");
  return VELMORA_AI_NLU_ERROR_NONE;
}

VELMORA_AI_NLU_EXPORT Eina_Bool __nlu_state_changed_cb(void *data) {
  NLU_LOG(DLOG_DEBUG, "[ENTER] __state_changed_cb");
  auto nlu = static_cast<velmora_ai_nlu_h>(data);
  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(nlu);
  if (client == nullptr) {
    NLU_LOG(DLOG_ERROR, MSG_NO_HANDLE);
    return EINA_FALSE;
  }
  if (client->state_changed_cb != nullptr) {
    client->state_changed_cb(nlu, client->prev_state, client->curr_state, client->state_changed_user_data);
  }
  NLU_LOG(DLOG_DEBUG, "[SUCCESS] state_changed_cb is called");
  return EINA_FALSE;
}

VELMORA_AI_NLU_EXPORT Eina_Bool __nlu_connect_cb(void *data) {
  NLU_LOG(DLOG_DEBUG, "[ENTER] __connect_cb");
  auto nlu = static_cast<velmora_ai_nlu_h>(data);
  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(nlu);
  if (client == nullptr) {
    NLU_LOG(DLOG_ERROR, MSG_NO_HANDLE);
    return EINA_FALSE;
  }
  if (client->connection_status_changed_cb != nullptr) {
    client->connection_status_changed_cb(nlu, VELMORA_AI_NLU_ERROR_NONE, VELMORA_AI_NLU_CONNECTION_CONNECTED,
                                         client->connection_status_changed_user_data);
  }
  NLU_LOG(DLOG_DEBUG, "[SUCCESS] connect_cb is called");
  return EINA_FALSE;
}

// ---- info object ----

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_info_create(velmora_ai_nlu_info_h *info) {
  NLU_CHECK_INSTALLED();
  NLU_CHECK_ARG(info != nullptr);
  auto *object = static_cast<velmora_ai_nlu_info_s *>(calloc(1, sizeof(velmora_ai_nlu_info_s)));
  NLU_CHECK(object != nullptr, VELMORA_AI_NLU_ERROR_OUT_OF_MEMORY,
            VELMORA_AI_CRITICAL("[PROXY] fail to allocate memory"));
  *info = object;
  return VELMORA_AI_NLU_ERROR_NONE;
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_info_destroy(velmora_ai_nlu_info_h info) {
  NLU_LOG(DLOG_DEBUG, "[PROXY] destroy velmora_ai_nlu_info");
  NLU_CHECK_INSTALLED();
  NLU_CHECK(info != nullptr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_INVALID_PARAMETER);
  free(info);
  return VELMORA_AI_NLU_ERROR_NONE;
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_info_set_mode(velmora_ai_nlu_info_h info, int mode) {
  NLU_CHECK_INSTALLED();
  NLU_CHECK(info != nullptr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_INVALID_PARAMETER);
  NLU_CHECK(static_cast<unsigned>(mode) <= 1u, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER,
            VELMORA_AI_CRITICAL("[PROXY] mode invalid parameter"));
  info->mode = mode;
  return VELMORA_AI_NLU_ERROR_NONE;
}

// ---- events ----

VELMORA_AI_NLU_EXPORT void __response_nlu_callback(void *user_data, const char *text, bundle *data) {
  const char *method = GetStr(data, proto::kKeyMethod);
  NLU_LOG(DLOG_DEBUG, "[PROXY] response callback is invoked. appID(%s)", velmora_ai_or_null(text));
  void (*handler)(void *, const char *, bundle *) = nullptr;
  if (method == nullptr) {
    handler = nullptr;
  } else if (MethodIs(method, proto::nlu::kForeachSupportedLanguages,
                      sizeof(proto::nlu::kForeachSupportedLanguages) - 1)) {
    handler = __nlu_supported_language_cb;
  } else if (MethodIs(method, proto::nlu::kHandleUttResponse, sizeof(proto::nlu::kHandleUttResponse) - 1)) {
    handler = __nlu_utt_response_cb;
  } else if (MethodIs(method, proto::nlu::kSendSetState, sizeof(proto::nlu::kSendSetState) - 1)) {
    handler = __set_nlu_state_cb;
  } else if (MethodIs(method, proto::nlu::kSendError, sizeof(proto::nlu::kSendError) - 1)) {
    handler = __nlu_error_cb;
  }
  if (handler == nullptr) {
    NLU_LOG(DLOG_ERROR, "Invalid msg");
    return;
  }
  handler(user_data, text, data);
}

VELMORA_AI_NLU_EXPORT void __nlu_supported_language_cb(void *user_data, const char *text, bundle *data) {
  const char *lang1 = GetStr(data, proto::nlu::kKeyLanguage1);
  const char *lang2 = GetStr(data, proto::nlu::kKeyLanguage2);
  auto nlu = static_cast<velmora_ai_nlu_h>(user_data);
  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(nlu);
  if (client == nullptr) {
    NLU_LOG(DLOG_ERROR, MSG_NO_HANDLE);
    return;
  }
  velmora_ai_nlu_supported_language_cb callback = client->supported_language_cb;
  void *callback_data = client->supported_language_user_data;
  if (callback == nullptr) return;
  callback(nlu, lang1, callback_data);
  // The second language still goes out unless the first call deinitialized the handle.
  if (!velmora_ai_nlu_client_is_registered(client)) return;
  callback(nlu, lang2, callback_data);
}

VELMORA_AI_NLU_EXPORT void __nlu_utt_response_cb(void *user_data, const char *text, bundle *data) {
  const char *result = GetStr(data, proto::nlu::kKeyUttResult);
  auto nlu = static_cast<velmora_ai_nlu_h>(user_data);
  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(nlu);
  if (client == nullptr) {
    NLU_LOG(DLOG_ERROR, MSG_NO_HANDLE);
    return;
  }
  NLU_LOG(DLOG_DEBUG, "[PROXY] Utt response cb, appID(%s), data(%s)", velmora_ai_or_null(text),
          velmora_ai_or_null(result));
  if (client->action_excution_cb != nullptr) {
    // The copy is the application's to free.
    client->action_excution_cb(nlu, result != nullptr ? strdup(result) : nullptr, client->action_excution_user_data);
  }
}

VELMORA_AI_NLU_EXPORT void __nlu_error_cb(void *user_data, const char *text, bundle *data) {
  const char *message = GetStr(data, proto::nlu::kKeyUttResult);
  auto nlu = static_cast<velmora_ai_nlu_h>(user_data);
  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(nlu);
  if (client == nullptr) {
    NLU_LOG(DLOG_ERROR, MSG_NO_HANDLE);
    return;
  }
  NLU_LOG(DLOG_DEBUG, "[PROXY] error cb, appID(%s), data(%s)", velmora_ai_or_null(text), velmora_ai_or_null(message));
  if (client->action_excution_cb != nullptr) {
    client->action_excution_cb(nlu, message != nullptr ? strdup(message) : nullptr, client->action_excution_user_data);
    if (!velmora_ai_nlu_client_is_registered(client)) return;  // deinitialized by the callback
  }
  if (client->error_cb != nullptr) {
    client->error_cb(nlu, VELMORA_AI_NLU_ERROR_OPERATION_FAILED, message, client->error_user_data);
  }
}

VELMORA_AI_NLU_EXPORT void __set_nlu_state_cb(void *user_data, const char *text, bundle *data) {
  auto nlu = static_cast<velmora_ai_nlu_h>(user_data);
  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(nlu);
  if (client == nullptr) {
    NLU_LOG(DLOG_ERROR, MSG_NO_HANDLE);
    return;
  }
  const char *state = GetStr(data, proto::kKeyCurrState);
  if (state == nullptr) {
    NLU_LOG(DLOG_ERROR, "[ERROR] No curr_state in the event; dropped");
    return;
  }
  NLU_LOG(DLOG_DEBUG, "[PROXY] set state(%s)", state);
  client->prev_state = client->curr_state;
  client->curr_state = static_cast<int32_t>(strtol(state, nullptr, 10));
  NLU_LOG(DLOG_ERROR, "[PROXY] state changed. prev(%d), curr(%d)", client->prev_state, client->curr_state);
  if (client->state_changed_cb != nullptr) {
    ArmNotification(client, __nlu_state_changed_cb);
    NLU_LOG(DLOG_ERROR, "state changed callback invoke");
  } else {
    NLU_LOG(DLOG_ERROR, "[PROXY] state changed callback is null");
  }
}

// ---- callback registration ----

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_set_state_changed_cb(velmora_ai_nlu_h nlu,
                                                              velmora_ai_nlu_state_changed_cb callback,
                                                              void *user_data) {
  NLU_CHECK_INSTALLED();
  NLU_CHECK_ARG(nlu != nullptr);
  NLU_CHECK(velmora_ai_nlu_client_knows(nlu), VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_NO_HANDLE);
  NLU_CHECK_ARG(callback != nullptr);
  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(nlu);
  NLU_CHECK_CLIENT(client);
  client->state_changed_cb = callback;
  client->state_changed_user_data = user_data;
  NLU_LOG(DLOG_ERROR, "[PROXY] set state changed callback : %p %p", static_cast<void *>(client),
          reinterpret_cast<void *>(callback));
  return VELMORA_AI_NLU_ERROR_NONE;
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_unset_state_changed_cb(velmora_ai_nlu_h nlu) {
  NLU_CHECK_INSTALLED();
  NLU_CHECK_ARG(nlu != nullptr);
  NLU_CHECK(velmora_ai_nlu_client_knows(nlu), VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_NO_HANDLE);
  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(nlu);
  NLU_CHECK_CLIENT(client);
  client->state_changed_cb = nullptr;
  client->state_changed_user_data = nullptr;
  NLU_LOG(DLOG_DEBUG, "[PROXY] unset state changed callback");
  return VELMORA_AI_NLU_ERROR_NONE;
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_set_action_excution_cb(velmora_ai_nlu_h nlu,
                                                                velmora_ai_nlu_action_excution_cb callback,
                                                                void *user_data) {
  NLU_CHECK_INSTALLED();
  NLU_CHECK(nlu != nullptr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_INVALID_PARAMETER);
  NLU_CHECK(velmora_ai_nlu_client_knows(nlu), VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_NO_HANDLE);
  NLU_CHECK(nlu->rpc_h != nullptr, VELMORA_AI_NLU_ERROR_OPERATION_FAILED, MSG_RPC_NULL);
  NLU_CHECK(callback != nullptr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_INVALID_PARAMETER);
  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(nlu);
  NLU_CHECK_CLIENT(client);
  client->action_excution_cb = callback;
  client->action_excution_user_data = user_data;
  return VELMORA_AI_NLU_ERROR_NONE;
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_unset_action_excution_cb(velmora_ai_nlu_h nlu) {
  NLU_CHECK_INSTALLED();
  NLU_CHECK(nlu != nullptr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_INVALID_PARAMETER);
  NLU_CHECK(velmora_ai_nlu_client_knows(nlu), VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_NO_HANDLE);
  NLU_CHECK(nlu->rpc_h != nullptr, VELMORA_AI_NLU_ERROR_OPERATION_FAILED, MSG_RPC_NULL);
  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(nlu);
  NLU_CHECK_CLIENT(client);
  client->action_excution_cb = nullptr;
  client->action_excution_user_data = nullptr;
  return VELMORA_AI_NLU_ERROR_NONE;
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_set_error_cb(velmora_ai_nlu_h nlu, velmora_ai_nlu_error_cb callback,
                                                      void *user_data) {
  NLU_CHECK_INSTALLED();
  NLU_CHECK(nlu != nullptr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_INVALID_PARAMETER);
  NLU_CHECK(velmora_ai_nlu_client_knows(nlu), VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_NO_HANDLE);
  NLU_CHECK(callback != nullptr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_INVALID_PARAMETER);
  NLU_LOG(DLOG_DEBUG, "[PROXY] set error callback");
  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(nlu);
  NLU_CHECK_CLIENT(client);
  client->error_cb = callback;
  client->error_user_data = user_data;
  return VELMORA_AI_NLU_ERROR_NONE;
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_unset_error_cb(velmora_ai_nlu_h nlu) {
  NLU_CHECK_INSTALLED();
  NLU_LOG(DLOG_DEBUG, "[PROXY] unset error callback");
  NLU_CHECK(nlu != nullptr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_INVALID_PARAMETER);
  NLU_CHECK(velmora_ai_nlu_client_knows(nlu), VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_NO_HANDLE);
  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(nlu);
  NLU_CHECK_CLIENT(client);
  client->error_cb = nullptr;
  client->error_user_data = nullptr;
  return VELMORA_AI_NLU_ERROR_NONE;
}

// ---- requests ----

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_set_locale(velmora_ai_nlu_h nlu, const char *locale) {
  NLU_CHECK_INSTALLED();
  NLU_CHECK_CONNECTED_HANDLE(nlu);
  NLU_CHECK(locale != nullptr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_INVALID_PARAMETER);
  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(nlu);
  NLU_CHECK_CLIENT(client);

  const int sent = Send<proto::nlu::RequestSetCulture>(nlu, client, locale);
  NLU_CHECK(sent == 0, VELMORA_AI_NLU_ERROR_OPERATION_FAILED, "[PROXY] Failed to send parcel");
  NLU_LOG(DLOG_DEBUG, "[PROXY] set locale");
  return VELMORA_AI_NLU_ERROR_NONE;
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_set_model_path(velmora_ai_nlu_h nlu, const char *path) {
  NLU_CHECK_INSTALLED();
  NLU_CHECK_CONNECTED_HANDLE(nlu);
  NLU_CHECK(path != nullptr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_INVALID_PARAMETER);
  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(nlu);
  NLU_CHECK_CLIENT(client);

  const int sent = Send<proto::nlu::RequestSetDataRootPath>(nlu, client, path);
  NLU_CHECK(sent == 0, VELMORA_AI_NLU_ERROR_OPERATION_FAILED, "[PROXY] Failed to send parcel");
  NLU_LOG(DLOG_DEBUG, "[PROXY] set data root path");
  return VELMORA_AI_NLU_ERROR_NONE;
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_set_dialog_mode(velmora_ai_nlu_h nlu, int mode) {
  NLU_CHECK_INSTALLED();
  NLU_CHECK_CONNECTED_HANDLE(nlu);
  NLU_CHECK(mode >= 0, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_INVALID_PARAMETER);
  NLU_CHECK(mode <= 1, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_INVALID_PARAMETER);
  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(nlu);
  NLU_CHECK_CLIENT(client);

  const int sent = Send<proto::nlu::RequestSetDialogMode>(nlu, client, mode);
  NLU_CHECK(sent == 0, VELMORA_AI_NLU_ERROR_OPERATION_FAILED, "[PROXY] Failed to send parcel");
  NLU_LOG(DLOG_DEBUG, "[PROXY] set dialog mode : %d", mode);
  return VELMORA_AI_NLU_ERROR_NONE;
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_get_intent(velmora_ai_nlu_h nlu, const char *utterance, char **intent) {
  NLU_CHECK_INSTALLED();
  NLU_CHECK(nlu != nullptr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_INVALID_PARAMETER);
  NLU_CHECK(velmora_ai_nlu_client_knows(nlu), VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_NO_HANDLE);
  NLU_CHECK(nlu->connected, VELMORA_AI_NLU_ERROR_NOT_CONNECTED, MSG_NOT_CONNECTED);
  NLU_CHECK(utterance != nullptr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_INVALID_PARAMETER);
  NLU_CHECK(intent != nullptr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_INVALID_PARAMETER);
  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(nlu);
  NLU_CHECK_CLIENT(client);

  BundlePtr reply;
  const int ret =
      Request::Of<proto::nlu::RequestGetIntent>(client->app_id, utterance).Get(nlu->rpc_h, &reply);
  NLU_CHECK(ret == 0, velmora_ai_agent_result_code(ret, VELMORA_AI_NLU_ERROR_OPERATION_FAILED),
            "[PROXY] Fail to get intent(%d)", ret);
  const char *result = GetStr(reply.get(), proto::nlu::kKeyResult);
  *intent = result != nullptr ? strdup(result) : nullptr;
  return VELMORA_AI_NLU_ERROR_NONE;
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_request_action_excution(velmora_ai_nlu_h nlu, const char *utterance) {
  NLU_CHECK_INSTALLED();
  NLU_CHECK(nlu != nullptr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_INVALID_PARAMETER);
  NLU_CHECK(velmora_ai_nlu_client_knows(nlu), VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_NO_HANDLE);
  NLU_CHECK(nlu->connected, VELMORA_AI_NLU_ERROR_NOT_CONNECTED, MSG_NOT_CONNECTED);
  NLU_CHECK(utterance != nullptr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_INVALID_PARAMETER);
  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(nlu);
  NLU_CHECK_CLIENT(client);

  Request request = Request::Of<proto::nlu::RequestHandleUttRequest>(client->app_id, utterance);
  NLU_LOG(DLOG_DEBUG, "[PROXY] Request action excution, appid(%s), utt(%s)", velmora_ai_or_null(client->app_id),
          utterance);
  const int ret = request.Send(nlu->rpc_h);
  NLU_CHECK(ret == 0, VELMORA_AI_NLU_ERROR_OPERATION_FAILED, "[PROXY] Failed to send parcel");
  NLU_LOG(DLOG_DEBUG, "[PROXY] Request action excution, appid(%s), utt(%s)", velmora_ai_or_null(client->app_id),
          utterance);
  return VELMORA_AI_NLU_ERROR_NONE;
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_complete_action_excution(velmora_ai_nlu_h nlu, const char *text) {
  NLU_CHECK_INSTALLED();
  NLU_CHECK(nlu != nullptr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_INVALID_PARAMETER);
  NLU_CHECK(velmora_ai_nlu_client_knows(nlu), VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_NO_HANDLE);
  NLU_CHECK(nlu->connected, VELMORA_AI_NLU_ERROR_NOT_CONNECTED, MSG_NOT_CONNECTED);
  NLU_CHECK(text != nullptr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_INVALID_PARAMETER);
  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(nlu);
  NLU_CHECK_CLIENT(client);

  const int sent = Send<proto::nlu::RequestHandleServiceCallRequest>(nlu, client, text);
  NLU_CHECK(sent == 0, VELMORA_AI_NLU_ERROR_OPERATION_FAILED, "[PROXY] Failed to send parcel");
  NLU_LOG(DLOG_DEBUG, "[PROXY] Complete action excution");
  return VELMORA_AI_NLU_ERROR_NONE;
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_foreach_supported_languages(velmora_ai_nlu_h nlu,
                                                                     velmora_ai_nlu_supported_language_cb callback,
                                                                     void *user_data) {
  NLU_CHECK_INSTALLED();
  NLU_CHECK_CONNECTED_HANDLE(nlu);
  NLU_CHECK(callback != nullptr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_INVALID_PARAMETER);
  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(nlu);
  NLU_CHECK_CLIENT(client);

  // The languages arrive later as an event, to the callback stored now.
  client->supported_language_cb = callback;
  client->supported_language_user_data = user_data;
  const int sent = Send<proto::nlu::RequestForeachSupportedLanguages>(nlu, client);
  NLU_CHECK(sent == 0, VELMORA_AI_NLU_ERROR_OPERATION_FAILED, "[PROXY] Failed to send parcel");
  NLU_LOG(DLOG_DEBUG, "[PROXY] foreach supported languages");
  return VELMORA_AI_NLU_ERROR_NONE;
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_get_state(velmora_ai_nlu_h nlu, int *state) {
  NLU_CHECK_INSTALLED();
  NLU_LOG(DLOG_DEBUG, "[PROXY] get state");
  NLU_CHECK_CONNECTED_HANDLE(nlu);
  NLU_CHECK(state != nullptr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_INVALID_PARAMETER);
  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(nlu);
  NLU_CHECK_CLIENT(client);

  BundlePtr reply;
  const int ret = Request::Of<proto::nlu::RequestGetState>(client->app_id).Get(nlu->rpc_h, &reply);
  const char *value = ret == 0 ? GetStr(reply.get(), proto::nlu::kKeyGetState) : nullptr;
  // A failed call, or an answer without a state: nothing to hand back.
  NLU_CHECK(value != nullptr, VELMORA_AI_NLU_ERROR_OPERATION_FAILED, "[PROXY] Fail to get state");
  *state = static_cast<int>(strtol(value, nullptr, 10));
  return VELMORA_AI_NLU_ERROR_NONE;
}

}  // extern "C"
