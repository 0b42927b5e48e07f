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

#include "velmora_ai_client_core.h"
#include "velmora_ai_common.h"
#include "velmora_ai_request.h"
#include "velmora_ai_nlu_client.h"
#include "velmora_ai_nlu_internal.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

struct velmora_ai_nlu_info_s {
  int32_t mode;
};

#define NLU_LOG(prio, fmt, ...) VELMORA_AI_LOG(prio, VELMORA_AI_NLU_TAG, fmt, ##__VA_ARGS__)

#define MSG_INVALID_PARAMETER VELMORA_AI_CRITICAL("[PROXY] Invalid parameter")

#define NLU_CHECK(expr, code, ...) VELMORA_AI_CHECK(expr, VELMORA_AI_NLU_TAG, code, __VA_ARGS__)

#define HERE VELMORA_AI_LOG_SITE(VELMORA_AI_NLU_TAG)

using velmora::client::BundlePtr;
using velmora::client::GetStr;
using velmora::client::Request;

namespace {

// NLU applications get connection callbacks from the main loop, never inside
// the call that connects: state first, then connection.
void Connected(const velmora::client::LogSite &site, velmora_ai_nlu_h nlu, velmora_ai_nlu_client_s *client);

// What the NLU client is to the client core. Its lines and levels are
// deliberately its own, the routine state change at error level included
// (docs/client-contract.md).
const velmora::client::Module<velmora_ai_nlu_h, velmora_ai_nlu_client_s> kNlu = {
    velmora::client::Agent::kNlu,
    VELMORA_NLU_AGENT_ID,
    MSG_INVALID_PARAMETER,
    "VELMORA_AI_NLU_ERROR_INVALID_PARAMETER",
    __response_nlu_callback,
    Connected,
    {velmora_ai_nlu_client_create, velmora_ai_nlu_client_destroy, velmora_ai_nlu_client_get, velmora_ai_nlu_client_find,
     velmora_ai_nlu_client_knows, velmora_ai_nlu_client_is_registered},
    {
        VELMORA_AI_CRITICAL("[ERROR] Fail to set response callback"),  // set_cb_failed
        {DLOG_DEBUG, "connected"},                                     // connected
        {DLOG_DEBUG, nullptr},                                         // mode
        {DLOG_DEBUG, "initializing rpc_h"},                            // proxy_created
        {DLOG_DEBUG, "[PROXY] initialized"},                           // initialized
        {DLOG_DEBUG, "deinitializing rpc_h"},                          // releasing
        {DLOG_DEBUG, "[PROXY] deinitialized"},                         // released
        DLOG_ERROR,                                                    // state_changed
        {DLOG_ERROR, "[ERROR] No curr_state in the event; dropped"},   // state_event_without_state
    },
};

using Core = velmora::client::Core<velmora_ai_nlu_h, velmora_ai_nlu_client_s, kNlu>;

VELMORA_AI_PROXY_CALLBACKS(Core, HERE);

// Sends request R with its keys' values and returns the proxy's result.
template <class R, class... V>
int Send(velmora_ai_nlu_h nlu, const velmora_ai_nlu_client_s *client, const V &...values) {
  return Request::Of<R>(client->app_id, values...).Send(nlu->rpc_h);
}

// Runs one armed notification. The entry leaves the client's list before the
// notification runs, so the application may deinitialize from inside it.
Eina_Bool __nlu_notification_timer_cb(void *data) {
  auto *entry = static_cast<velmora_ai_nlu_timer_s *>(data);
  entry->client->timers = g_list_remove(entry->client->timers, entry);
  // Handle and function are copied out because the entry is freed before notify runs, and notify
  // may end up releasing the client that the entry points to.
  velmora_ai_nlu_h nlu = entry->nlu;
  Eina_Bool (*notify)(void *) = entry->notify;
  free(entry);
  notify(nlu);
  // Stops the timer, which would otherwise fire again with the freed entry. What notify returned
  // plays no part in this.
  return ECORE_CALLBACK_CANCEL;
}

// Arms a one-shot 0.0 s timer that runs notify(client->nlu) on a later turn
// of the main loop, unless the client is destroyed first.
void ArmNotification(velmora_ai_nlu_client_s *client, Eina_Bool (*notify)(void *)) {
  // A failure here or at the timer below is logged and the notification is dropped. The caller is
  // not told, and the states it stored in the client stay as they are.
  auto *entry = static_cast<velmora_ai_nlu_timer_s *>(calloc(1, sizeof(velmora_ai_nlu_timer_s)));
  if (entry == nullptr) {
    NLU_LOG(DLOG_ERROR, "[ERROR] Fail to add a timer");
    return;
  }
  entry->client = client;
  entry->nlu = client->nlu;
  entry->notify = notify;
  // Adding the timer does not run it. It fires from the main loop, so the entry is on the client's
  // list before the timer callback looks for it there.
  entry->timer = ecore_timer_add(0.0, __nlu_notification_timer_cb, entry);
  if (entry->timer == nullptr) {
    NLU_LOG(DLOG_ERROR, "[ERROR] Fail to add a timer");
    free(entry);
    return;
  }
  // The list is what ties pending timers to the client's lifetime. An entry missing from it would
  // outlive the client and fire with a dangling pointer.
  client->timers = g_list_append(client->timers, entry);
}

void Connected(const velmora::client::LogSite &site, velmora_ai_nlu_h nlu, velmora_ai_nlu_client_s *client) {
  client->prev_state = client->curr_state;
  client->curr_state = VELMORA_AI_NLU_STATE_READY;
  ArmNotification(client, __nlu_state_changed_cb);
  ArmNotification(client, __nlu_connect_cb);
  VELMORA_AI_LOG_AT(site, DLOG_DEBUG, "[PROXY] state_changed_cb and connect_cb will be called");
}

}  // namespace

// The first check of every API function.
#define NLU_CHECK_INSTALLED() \
  NLU_CHECK(Core::Installed(), VELMORA_AI_NLU_ERROR_NOT_SUPPORTED, VELMORA_AI_MSG_NOT_INSTALLED)

// An argument check logged in the "[%s] %s(0x%08x)" form.
#define NLU_CHECK_ARG(expr)                                                            \
  NLU_CHECK(expr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, "[%s] %s(0x%08x)", __func__, \
            "VELMORA_AI_NLU_ERROR_INVALID_PARAMETER", static_cast<unsigned>(VELMORA_AI_NLU_ERROR_INVALID_PARAMETER))

// A handle of a registered client, found by its address before anything of
// it is read: a released handle is unknown, never read.
#define NLU_CHECK_HANDLE(nlu) VELMORA_AI_RETURN_IF_FAILED(Core::CheckHandle(HERE, nlu, MSG_INVALID_PARAMETER))
// ... whose proxy is connected.
#define NLU_CHECK_CONNECTED_HANDLE(nlu) \
  VELMORA_AI_RETURN_IF_FAILED(Core::CheckConnected(HERE, nlu, MSG_INVALID_PARAMETER))
// ... that is connected; the intent and action requests do not look at the
// proxy first.
#define NLU_CHECK_CONNECTED(nlu) \
  NLU_CHECK((nlu)->connected, VELMORA_AI_NLU_ERROR_NOT_CONNECTED, VELMORA_AI_MSG_NOT_CONNECTED)

// The record found for a handle.
#define NLU_CHECK_CLIENT(client) \
  NLU_CHECK((client) != nullptr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, VELMORA_AI_MSG_NO_HANDLE)

extern "C" {

// ---- installation check and error names ----

VELMORA_AI_NLU_EXPORT int __is_nlu_agent_installed(void) { return velmora::client::AgentInstalled(kNlu.agent); }

// Returns string literals, which the caller must not free. VELMORA_AI_NLU_ERROR_NONE has no case
// of its own, so it comes out as "Unknown Error" like any unlisted code.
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
  return Core::Initialize(HERE, kProxyCallbacks, nlu, info->mode, callback, user_data);
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_deinitialize(velmora_ai_nlu_h nlu) {
  NLU_CHECK_INSTALLED();
  NLU_CHECK_HANDLE(nlu);
  // Destroying the client also drops the notifications still pending for it.
  return Core::Deinitialize(HERE, nlu);
}

VELMORA_AI_NLU_EXPORT Eina_Bool __nlu_state_changed_cb(void *data) {
  NLU_LOG(DLOG_DEBUG, "[ENTER] __state_changed_cb");
  auto nlu = static_cast<velmora_ai_nlu_h>(data);
  velmora_ai_nlu_client_s *client = Core::RecordOf(HERE, nlu);
  if (client == nullptr) return EINA_FALSE;
  if (client->state_changed_cb != nullptr) {
    client->state_changed_cb(nlu, client->prev_state, client->curr_state, client->state_changed_user_data);
  }
  NLU_LOG(DLOG_DEBUG, "[SUCCESS] state_changed_cb is called");
  return EINA_FALSE;
}

VELMORA_AI_NLU_EXPORT Eina_Bool __nlu_connect_cb(void *data) {
  NLU_LOG(DLOG_DEBUG, "[ENTER] __connect_cb");
  auto nlu = static_cast<velmora_ai_nlu_h>(data);
  velmora_ai_nlu_client_s *client = Core::RecordOf(HERE, nlu);
  if (client == nullptr) return EINA_FALSE;
  Core::TellConnection(nlu, client, VELMORA_AI_NLU_ERROR_NONE, VELMORA_AI_NLU_CONNECTION_CONNECTED);
  NLU_LOG(DLOG_DEBUG, "[SUCCESS] connect_cb is called");
  return EINA_FALSE;
}

// ---- info object ----

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_info_create(velmora_ai_nlu_info_h *info) {
  NLU_CHECK_INSTALLED();
  NLU_CHECK_ARG(info != nullptr);
  // calloc leaves mode at 0, a value velmora_ai_nlu_info_set_mode accepts too, so a fresh object
  // can be used without setting anything.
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
  // Handles initialized from this object are not affected, as they hold their own copy of the
  // mode.
  free(info);
  return VELMORA_AI_NLU_ERROR_NONE;
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_info_set_mode(velmora_ai_nlu_info_h info, int mode) {
  NLU_CHECK_INSTALLED();
  NLU_CHECK(info != nullptr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_INVALID_PARAMETER);
  // The cast lets one comparison cover both bounds: -1 becomes 4294967295 and is refused just like
  // 2, which leaves 0 and 1.
  NLU_CHECK(static_cast<unsigned>(mode) <= 1u, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER,
            VELMORA_AI_CRITICAL("[PROXY] mode invalid parameter"));
  info->mode = mode;
  return VELMORA_AI_NLU_ERROR_NONE;
}

// ---- events ----

namespace {

using NluHandler = void (*)(void *user_data, const char *text, bundle *data);

// Matched in this order; a method matches a row when it begins with its text.
const velmora::client::Route<NluHandler> kRoutes[] = {
    {proto::nlu::kForeachSupportedLanguages, __nlu_supported_language_cb},
    {proto::nlu::kHandleUttResponse, __nlu_utt_response_cb},
    {proto::nlu::kSendSetState, __set_nlu_state_cb},
    {proto::nlu::kSendError, __nlu_error_cb},
};

}  // namespace

VELMORA_AI_NLU_EXPORT void __response_nlu_callback(void *user_data, const char *text, bundle *data) {
  const char *method = GetStr(data, proto::kKeyMethod);
  NLU_LOG(DLOG_DEBUG, "[PROXY] response callback is invoked. appID(%s)", velmora_ai_or_null(text));
  NluHandler handler = velmora::client::FindRoute(kRoutes, method);
  if (handler == nullptr) {
    // Unlike ASR's, an event no row routes is logged at error level.
    NLU_LOG(DLOG_ERROR, "Invalid msg");
    return;
  }
  handler(user_data, text, data);
}

VELMORA_AI_NLU_EXPORT void __nlu_supported_language_cb(void *user_data, const char *text, bundle *data) {
  const char *lang1 = GetStr(data, proto::nlu::kKeyLanguage1);
  const char *lang2 = GetStr(data, proto::nlu::kKeyLanguage2);
  auto nlu = static_cast<velmora_ai_nlu_h>(user_data);
  velmora_ai_nlu_client_s *client = Core::RecordOf(HERE, nlu);
  if (client == nullptr) return;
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
  velmora_ai_nlu_client_s *client = Core::RecordOf(HERE, nlu);
  if (client == nullptr) return;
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
  velmora_ai_nlu_client_s *client = Core::RecordOf(HERE, nlu);
  if (client == nullptr) return;
  NLU_LOG(DLOG_DEBUG, "[PROXY] error cb, appID(%s), data(%s)", velmora_ai_or_null(text), velmora_ai_or_null(message));
  // An NLU error goes to the action callback first, then to the error callback.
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
  velmora_ai_nlu_client_s *client = Core::TakeState(HERE, nlu, GetStr(data, proto::kKeyCurrState));
  if (client == nullptr) return;
  // NLU applications hear of a new state from the main loop, never inside
  // the agent's event; these lines are logged at error level.
  if (client->state_changed_cb != nullptr) {
    ArmNotification(client, __nlu_state_changed_cb);
    NLU_LOG(DLOG_ERROR, "state changed callback invoke");
  } else {
    NLU_LOG(DLOG_ERROR, "[PROXY] state changed callback is null");
  }
}

// ---- callback registration ----

namespace {

using velmora::client::LogAt;
using velmora::client::NullText;
using velmora::client::Registration;
using Client = velmora_ai_nlu_client_s;

// Deliberately, each NLU set and unset function checks and logs in an order
// of its own.
constexpr Registration kSetState = {
    "[PROXY] set state changed callback", LogAt::kLast, DLOG_ERROR, NullText::kErrorName, false, true};
constexpr Registration kUnsetState = {
    "[PROXY] unset state changed callback", LogAt::kLast, DLOG_DEBUG, NullText::kErrorName, false, false};
// The action callbacks are refused for a handle without a proxy.
constexpr Registration kAction = {nullptr, LogAt::kLast, DLOG_DEBUG, NullText::kModule, true, false};
constexpr Registration kSetError = {
    "[PROXY] set error callback", LogAt::kAfterChecks, DLOG_DEBUG, NullText::kModule, false, false};
constexpr Registration kUnsetError = {
    "[PROXY] unset error callback", LogAt::kFirst, DLOG_DEBUG, NullText::kModule, false, false};

}  // namespace

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_set_state_changed_cb(velmora_ai_nlu_h nlu,
                                                              velmora_ai_nlu_state_changed_cb callback,
                                                              void *user_data) {
  return Core::Register(HERE, kSetState, nlu, &Client::state_changed_cb, &Client::state_changed_user_data, callback,
                        user_data, true);
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_unset_state_changed_cb(velmora_ai_nlu_h nlu) {
  return Core::Register(HERE, kUnsetState, nlu, &Client::state_changed_cb, &Client::state_changed_user_data,
                        velmora_ai_nlu_state_changed_cb{}, nullptr, false);
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_set_action_excution_cb(velmora_ai_nlu_h nlu,
                                                                velmora_ai_nlu_action_excution_cb callback,
                                                                void *user_data) {
  return Core::Register(HERE, kAction, nlu, &Client::action_excution_cb, &Client::action_excution_user_data, callback,
                        user_data, true);
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_unset_action_excution_cb(velmora_ai_nlu_h nlu) {
  return Core::Register(HERE, kAction, nlu, &Client::action_excution_cb, &Client::action_excution_user_data,
                        velmora_ai_nlu_action_excution_cb{}, nullptr, false);
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_set_error_cb(velmora_ai_nlu_h nlu, velmora_ai_nlu_error_cb callback,
                                                      void *user_data) {
  return Core::Register(HERE, kSetError, nlu, &Client::error_cb, &Client::error_user_data, callback, user_data, true);
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_unset_error_cb(velmora_ai_nlu_h nlu) {
  return Core::Register(HERE, kUnsetError, nlu, &Client::error_cb, &Client::error_user_data, velmora_ai_nlu_error_cb{},
                        nullptr, false);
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
  NLU_CHECK_HANDLE(nlu);
  NLU_CHECK_CONNECTED(nlu);
  NLU_CHECK(utterance != nullptr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_INVALID_PARAMETER);
  NLU_CHECK(intent != nullptr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, MSG_INVALID_PARAMETER);
  velmora_ai_nlu_client_s *client = velmora_ai_nlu_client_get(nlu);
  NLU_CHECK_CLIENT(client);

  BundlePtr reply;
  const int ret = Request::Of<proto::nlu::RequestGetIntent>(client->app_id, utterance).Get(nlu->rpc_h, &reply);
  NLU_CHECK(ret == 0, velmora_ai_agent_result_code(ret, VELMORA_AI_NLU_ERROR_OPERATION_FAILED),
            "[PROXY] Fail to get intent(%d)", ret);
  const char *result = GetStr(reply.get(), proto::nlu::kKeyResult);
  *intent = result != nullptr ? strdup(result) : nullptr;
  return VELMORA_AI_NLU_ERROR_NONE;
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_request_action_excution(velmora_ai_nlu_h nlu, const char *utterance) {
  NLU_CHECK_INSTALLED();
  NLU_CHECK_HANDLE(nlu);
  NLU_CHECK_CONNECTED(nlu);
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
  NLU_CHECK_HANDLE(nlu);
  NLU_CHECK_CONNECTED(nlu);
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

// Deliberately asks the agent; the ASR client answers from its cache.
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
