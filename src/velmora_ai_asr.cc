// The ASR client: the velmora_ai_asr_ API over one agent-port proxy per handle,
// the proxy's connection events, and the dispatcher of the agent's events.
//
// Everything runs on the application's main-loop thread. Public functions
// check, in order: agent installed, handle (not null, and registered, found
// by its address before anything of it is read), proxy, connection, their own
// arguments, then the client record; each failure logs once and returns.
#include "velmora_ai_asr.h"

#include <float.h>
#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <Ecore.h>

#include <VelmoraAIAppProxy.h>
#include <bundle.h>
#include <dlog.h>

#include "velmora_ai_asr_client.h"
#include "velmora_ai_asr_internal.h"
#include "velmora_ai_client_core.h"
#include "velmora_ai_common.h"
#include "velmora_ai_request.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

#ifndef VELMORA_ASR_AGENT_ID
#error "VELMORA_ASR_AGENT_ID must be defined"
#endif

// What an application fills in before velmora_ai_asr_initialize, which reads mode from it.
// velmora_ai_asr_info_set_mode lets in 0 and 1 only.
struct velmora_ai_asr_info_s {
  int32_t mode;
};

// The ## drops the comma before an empty argument list, so a plain text without arguments can be
// logged too.
#define ASR_LOG(prio, fmt, ...) VELMORA_AI_LOG(prio, VELMORA_AI_ASR_TAG, fmt, ##__VA_ARGS__)

// Makes the enclosing function return code when expr is false, so it belongs only in functions
// with an int result.
#define ASR_CHECK(expr, code, text) VELMORA_AI_CHECK(expr, VELMORA_AI_ASR_TAG, code, text)

#define MSG_NULL VELMORA_AI_CRITICAL("[ERROR] parameter is NULL")
#define MSG_INVALID VELMORA_AI_CRITICAL("[ERROR] Invalid parameter")
#define MSG_PROXY_INVALID VELMORA_AI_CRITICAL("[PROXY] Invalid parameter")
#define MSG_NO_MEMORY VELMORA_AI_CRITICAL("[ERROR] Fail to allocate memory")

#define HERE VELMORA_AI_LOG_SITE(VELMORA_AI_ASR_TAG)

using velmora::client::BundlePtr;
using velmora::client::GetStr;
using velmora::client::Request;

namespace {

// ASR applications hear of the connection at once, from inside the proxy's
// connected event, and the agent gets the mode first.
void Connected(const velmora::client::LogSite &site, velmora_ai_asr_h asr, velmora_ai_asr_client_s *client);

// What the ASR client is to the client core. Its lines and levels are
// deliberately its own (docs/client-contract.md).
const velmora::client::Module<velmora_ai_asr_h, velmora_ai_asr_client_s> kAsr = {
    velmora::client::Agent::kAsr,
    VELMORA_ASR_AGENT_ID,
    MSG_NULL,
    "VELMORA_AI_ASR_ERROR_INVALID_PARAMETER",
    __response_callback,
    Connected,
    {velmora_ai_asr_client_create, velmora_ai_asr_client_destroy, velmora_ai_asr_client_get, velmora_ai_asr_client_find,
     velmora_ai_asr_client_knows, velmora_ai_asr_client_is_registered},
    {
        "[ERROR] Fail to set response callback",                             // set_cb_failed
        {DLOG_INFO, "connected"},                                            // connected
        {DLOG_DEBUG, "[STUB] mode"},                                         // mode
        {DLOG_DEBUG, "rpc_h"},                                               // proxy_created
        {DLOG_DEBUG, "Connected"},                                           // initialized
        {DLOG_DEBUG, nullptr},                                               // releasing
        {DLOG_DEBUG, nullptr},                                               // released
        DLOG_DEBUG,                                                          // state_changed
        {DLOG_WARN, "[ERROR] set state event without curr_state: dropped"},  // state_event_without_state
    },
};

using Core = velmora::client::Core<velmora_ai_asr_h, velmora_ai_asr_client_s, kAsr>;

VELMORA_AI_PROXY_CALLBACKS(Core, HERE);

// Has no result: a bundle that cannot be made is skipped and the outcome of Send is not looked at,
// so Connected goes on to tell the application in either case.
void SendMode(velmora_ai_asr_h asr, const velmora_ai_asr_client_s *client) {
  // The values after app_id stand in the order of the request's Keys in the protocol table; a
  // changed row there means a changed call here.
  Request set_mode = Request::Of<proto::asr::RequestSetMode>(client->app_id, client->mode);
  if (set_mode) set_mode.Send(asr->rpc_h);
}

void Connected(const velmora::client::LogSite &site, velmora_ai_asr_h asr, velmora_ai_asr_client_s *client) {
  VELMORA_AI_LOG_AT(site, DLOG_DEBUG, "[PROXY] mode(%d)", client->mode);
  SendMode(asr, client);
  // The order matters: the mode has gone out, then the application hears of the connection, then
  // the state becomes READY. A false result from either call ends the function before asr or
  // client is used again.
  if (!Core::TellConnection(asr, client, VELMORA_AI_ASR_ERROR_NONE, VELMORA_AI_ASR_CONNECTION_CONNECTED)) return;
  if (!Core::ChangeState(asr, client, VELMORA_AI_ASR_STATE_READY)) return;
  VELMORA_AI_LOG_AT(site, DLOG_DEBUG, "[PROXY] Success to connect");
}

// The last recording volume any handle's agent reported.
float g_recording_volume = 0.0f;

// text must not be null, so callers test it first. Reading stops at the first character that is no
// digit: "12ab" gives 12, and a text without a number gives 0.
int ToInt(const char *text) { return static_cast<int>(strtol(text, nullptr, 10)); }

}  // namespace

// The checks the public functions begin with. Macros, so that the log line
// names the public function.
#define ASR_CHECK_INSTALLED() \
  ASR_CHECK(Core::Installed(), VELMORA_AI_ASR_ERROR_NOT_SUPPORTED, VELMORA_AI_MSG_NOT_INSTALLED)
#define ASR_CHECK_NOT_NULL(ptr) ASR_CHECK((ptr) != nullptr, VELMORA_AI_ASR_ERROR_INVALID_PARAMETER, MSG_NULL)
// Returns the same code as the null check above; only the log line tells the two apart.
#define ASR_CHECK_VALID(expr) ASR_CHECK(expr, VELMORA_AI_ASR_ERROR_INVALID_PARAMETER, MSG_INVALID)
// A handle of a registered client, found by its address before anything of
// it is read, whose proxy is connected.
#define ASR_CHECK_CONNECTED_HANDLE(asr) VELMORA_AI_RETURN_IF_FAILED(Core::CheckConnected(HERE, asr, MSG_NULL))
// The record found for a handle.
#define ASR_CHECK_CLIENT(client) \
  ASR_CHECK((client) != nullptr, VELMORA_AI_ASR_ERROR_INVALID_PARAMETER, VELMORA_AI_MSG_NO_HANDLE)
// A request bundle that could be made.
#define ASR_CHECK_REQUEST(request) ASR_CHECK(request, VELMORA_AI_ASR_ERROR_OUT_OF_MEMORY, MSG_NO_MEMORY)

// ---- agent check, lifecycle, info object ----

VELMORA_AI_ASR_EXPORT int __is_agent_installed(void) { return velmora::client::AgentInstalled(kAsr.agent); }

VELMORA_AI_ASR_EXPORT int velmora_ai_asr_initialize(velmora_ai_asr_h *asr, velmora_ai_asr_info_h info,
                                                    velmora_ai_asr_connection_status_changed_cb callback,
                                                    void *user_data) {
  // Comes before the argument checks, so without the agent even null arguments give NOT_SUPPORTED.
  ASR_CHECK_INSTALLED();
  ASR_LOG(DLOG_DEBUG, "[PROXY] initialize");
  // Both pointers must be checked before info->mode is read below.
  ASR_CHECK(asr != nullptr && info != nullptr, VELMORA_AI_ASR_ERROR_INVALID_PARAMETER, MSG_INVALID);
  // The agent does not get the mode from this call but from SendMode, which takes it from the
  // client record once the proxy is connected.
  return Core::Initialize(HERE, kProxyCallbacks, asr, info->mode, callback, user_data);
}

VELMORA_AI_ASR_EXPORT int velmora_ai_asr_deinitialize(velmora_ai_asr_h asr) {
  ASR_CHECK_INSTALLED();
  // Only the address is printed. The handle has not been checked yet, so nothing it points to may
  // be read here.
  ASR_LOG(DLOG_DEBUG, "asr handle destroy: %p", static_cast<void *>(asr));
  // CheckHandle, where the requests use CheckConnected: that one also wants a connected proxy,
  // which releasing a handle must not depend on.
  VELMORA_AI_RETURN_IF_FAILED(Core::CheckHandle(HERE, asr, MSG_INVALID));
  return Core::Deinitialize(HERE, asr);
}

// On success the caller owns *info and releases it with velmora_ai_asr_info_destroy. On failure
// *info is left as it was.
VELMORA_AI_ASR_EXPORT int velmora_ai_asr_info_create(velmora_ai_asr_info_h *info) {
  ASR_CHECK_INSTALLED();
  ASR_CHECK(info != nullptr, VELMORA_AI_ASR_ERROR_INVALID_PARAMETER, MSG_PROXY_INVALID);
  ASR_LOG(DLOG_DEBUG, "[PROXY] create velmora_ai_asr_info");
  // calloc makes the mode 0 for an application that never sets one. The destroy function uses
  // free, so the two must change together.
  auto *created = static_cast<velmora_ai_asr_info_s *>(calloc(1, sizeof(velmora_ai_asr_info_s)));
  ASR_CHECK(created != nullptr, VELMORA_AI_ASR_ERROR_OUT_OF_MEMORY,
            VELMORA_AI_CRITICAL("[PROXY] Fail to allocate memory"));
  *info = created;
  return VELMORA_AI_ASR_ERROR_NONE;
}

VELMORA_AI_ASR_EXPORT int velmora_ai_asr_info_destroy(velmora_ai_asr_info_h info) {
  ASR_CHECK_INSTALLED();
  ASR_LOG(DLOG_DEBUG, "[PROXY] destroy velmora_ai_asr_info");
  ASR_CHECK(info != nullptr, VELMORA_AI_ASR_ERROR_INVALID_PARAMETER, MSG_PROXY_INVALID);
  // The caller's own pointer still holds the old address afterwards and must not be used again.
  free(info);
  return VELMORA_AI_ASR_ERROR_NONE;
}

VELMORA_AI_ASR_EXPORT int velmora_ai_asr_info_set_mode(velmora_ai_asr_info_h info, int mode) {
  ASR_CHECK_INSTALLED();
  ASR_LOG(DLOG_DEBUG, "[PROXY] set mode in velmora_ai_asr_info");
  // The cast folds both bounds into one comparison: -1 becomes the largest unsigned value and is
  // refused like 2, which leaves 0 and 1.
  ASR_CHECK(info != nullptr && static_cast<unsigned int>(mode) <= 1, VELMORA_AI_ASR_ERROR_INVALID_PARAMETER,
            MSG_PROXY_INVALID);
  info->mode = mode;
  return VELMORA_AI_ASR_ERROR_NONE;
}

// ---- event dispatch ----

namespace {

using AsrHandler = void (*)(velmora_ai_asr_h asr, const char *appid, bundle *msg);

// Matched in this order; a method matches a row when it begins with its text.
const velmora::client::Route<AsrHandler> kRoutes[] = {
    {proto::asr::kSendResult, __result_cb},
    {proto::asr::kSendError, __error_cb},
    {proto::asr::kSendSpeechStatus, __speech_status_cb},
    {proto::asr::kSendSetState, __set_state_cb},
    {proto::asr::kSendSetVolume, __set_volume_cb},
    {proto::asr::kSendLanguageChanged, __language_changed_cb},
    {proto::asr::kSendSupportedLanguages, __supported_language_cb},
};

// The application's state callback with the record's states, or a line
// saying there is none.
void ReportState(velmora_ai_asr_h asr, velmora_ai_asr_client_s *client) {
  // Reads the states from the record, so callers must store the new ones first. Callers also use
  // client for nothing afterwards, because the application may deinitialize the handle from inside
  // this callback.
  if (client->state_changed_cb != nullptr)
    client->state_changed_cb(asr, client->prev_state, client->curr_state, client->state_changed_user_data);
  else
    ASR_LOG(DLOG_INFO, "[PROXY] state changed callback is null");
}

}  // namespace

// The entry point for the agent's events, given to the client core through kAsr. user_data is the
// handle and text the application id. It picks a handler by the event's method; handlers that need
// the client record look it up themselves.
VELMORA_AI_ASR_EXPORT void __response_callback(void *user_data, const char *text, bundle *data) {
  auto asr = static_cast<velmora_ai_asr_h>(user_data);
  ASR_LOG(DLOG_DEBUG, "[PROXY] response callback is invoked. appID(%s)", velmora_ai_or_null(text));

  // Null when the event carries no method, hence the guard in the log line below.
  const char *method = GetStr(data, proto::kKeyMethod);
  ASR_LOG(DLOG_DEBUG, "[PROXY] method(%s)", velmora_ai_or_null(method));
  // An event no row routes is dropped without a word, unlike NLU's.
  AsrHandler handler = velmora::client::FindRoute(kRoutes, method);
  if (handler != nullptr) handler(asr, text, data);
}

// Hands a recognition result to the application, then updates the state. The text belongs to msg,
// so an application that wants to keep it must copy it during the callback.
VELMORA_AI_ASR_EXPORT void __result_cb(velmora_ai_asr_h asr, const char *appid, bundle *msg) {
  const char *event_text = GetStr(msg, proto::asr::kKeyEvent);
  const char *result = GetStr(msg, proto::asr::kKeyData);
  // A result without an event counts as final, so it also ends in READY below. A partial result
  // leaves the state alone.
  int event = event_text != nullptr ? ToInt(event_text) : VELMORA_AI_ASR_RESULT_EVENT_FINAL;
  ASR_LOG(DLOG_DEBUG, "[PROXY] send result. data(%s), event(%d)", velmora_ai_or_null(result), event);

  velmora_ai_asr_client_s *client = Core::RecordOf(HERE, asr);
  if (client == nullptr) return;
  if (client->recognition_result_cb != nullptr) {
    // result is null when the event has no data and is passed on like that, so the application's
    // callback must expect null.
    client->recognition_result_cb(asr, event, result, client->recognition_result_user_data);
    if (!velmora_ai_asr_client_is_registered(client)) return;  // the callback deinitialized the handle
  }
  // A final result brings the handle back to READY.
  if (event == VELMORA_AI_ASR_RESULT_EVENT_FINAL) Core::ChangeState(asr, client, VELMORA_AI_ASR_STATE_READY);
}

VELMORA_AI_ASR_EXPORT void __error_cb(velmora_ai_asr_h asr, const char *appid, bundle *msg) {
  ASR_LOG(DLOG_DEBUG, "[PROXY] error callback is invoked");

  velmora_ai_asr_client_s *client = Core::RecordOf(HERE, asr);
  // An error for an application without an error callback ends here, with only the line above in
  // the log.
  if (client == nullptr || client->error_cb == nullptr) return;
  const char *error_text = GetStr(msg, proto::asr::kKeyError);
  // An event without a code still reaches the application, as OPERATION_FAILED. The message below
  // may be null in the same way.
  int error = error_text != nullptr ? ToInt(error_text) : VELMORA_AI_ASR_ERROR_OPERATION_FAILED;
  // Nothing touches client after this call, so the check for a deinitialized handle that
  // __result_cb makes is not needed here.
  client->error_cb(asr, error, GetStr(msg, proto::asr::kKeyMessage), client->error_user_data);
}

VELMORA_AI_ASR_EXPORT void __speech_status_cb(velmora_ai_asr_h asr, const char *appid, bundle *msg) {
  ASR_LOG(DLOG_DEBUG, "[PROXY] speech status callback is invoked");

  // The record itself is not used; the lookup only makes sure that asr still has one. The status
  // is logged below and goes to no application callback.
  if (Core::RecordOf(HERE, asr) == nullptr) return;
  const char *status = GetStr(msg, proto::asr::kKeySpeechStatus);
  if (status == nullptr) {
    ASR_LOG(DLOG_WARN, "[ERROR] speech status event without speech_status");
    return;
  }
  ASR_LOG(DLOG_DEBUG, "[PROXY] speech status(%s, %d)", status, ToInt(status));
}

VELMORA_AI_ASR_EXPORT void __set_state_cb(velmora_ai_asr_h asr, const char *appid, bundle *msg) {
  // Passes the text on even when it is null; the line for that case is the last one in kAsr. A
  // null client means that there is nothing to report.
  velmora_ai_asr_client_s *client = Core::TakeState(HERE, asr, GetStr(msg, proto::kKeyCurrState));
  // ASR applications hear of the new state at once.
  if (client != nullptr) ReportState(asr, client);
}

VELMORA_AI_ASR_EXPORT void __state_changed_cb(velmora_ai_asr_h asr, const char *appid, bundle *msg) {
  const char *prev_text = GetStr(msg, proto::kKeyPrevState);
  const char *curr_text = GetStr(msg, proto::kKeyCurrState);
  // The record's two states are replaced as a pair. An event with only one of them would leave a
  // transition that never took place, so it changes nothing.
  if (prev_text == nullptr || curr_text == nullptr) {
    ASR_LOG(DLOG_WARN, "[ERROR] state changed event without prev_state or curr_state: dropped");
    return;
  }
  int prev = ToInt(prev_text);
  int curr = ToInt(curr_text);
  ASR_LOG(DLOG_DEBUG, "[PROXY] state changed. prev(%d), curr(%d)", prev, curr);

  velmora_ai_asr_client_s *client = Core::RecordOf(HERE, asr);
  if (client == nullptr) return;
  // prev is taken from the event, not from the record's old curr_state. Both must be stored before
  // ReportState, which reads them back from the record.
  client->prev_state = prev;
  client->curr_state = curr;
  ReportState(asr, client);
}

// Keeps the volume for velmora_ai_asr_get_recording_volume. The value is one global for all
// handles, so asr is only checked for a record and the volume is not stored there.
VELMORA_AI_ASR_EXPORT void __set_volume_cb(velmora_ai_asr_h asr, const char *appid, bundle *msg) {
  if (Core::RecordOf(HERE, asr) == nullptr) return;
  const char *volume = GetStr(msg, proto::asr::kKeyVolume);
  if (volume == nullptr) {
    ASR_LOG(DLOG_WARN, "[ERROR] set volume event without volume: dropped");
    return;
  }
  ASR_LOG(DLOG_DEBUG, "[PROXY] set volume(%s)", volume);
  // Values beyond the float range saturate instead of overflowing the cast.
  double value = strtod(volume, nullptr);
  // Converting a double that float cannot hold is undefined in C++. "1e39" is above FLT_MAX, about
  // 3.4e38, and becomes infinity; "0.5" takes the plain cast. A NaN fails both comparisons and
  // also reaches the cast, which keeps it a NaN.
  if (value > FLT_MAX)
    g_recording_volume = HUGE_VALF;
  else if (value < -FLT_MAX)
    g_recording_volume = -HUGE_VALF;
  else
    g_recording_volume = static_cast<float>(value);
}

// Only logs. It reads neither the handle nor the bundle, so it needs no record.
VELMORA_AI_ASR_EXPORT void __language_changed_cb(velmora_ai_asr_h asr, const char *appid, bundle *msg) {
  ASR_LOG(DLOG_DEBUG, "[PROXY] language changed callback is invoked");
}

// Delivers one language per event to the callback that velmora_ai_asr_foreach_supported_languages
// stored. The callback is not cleared afterwards, so it serves every further event of this kind
// until another call replaces it.
VELMORA_AI_ASR_EXPORT void __supported_language_cb(velmora_ai_asr_h asr, const char *appid, bundle *msg) {
  velmora_ai_asr_client_s *client = Core::RecordOf(HERE, asr);
  if (client == nullptr) return;
  ASR_LOG(DLOG_DEBUG, "[PROXY] supported language callback is invoked");
  // Null when the event names no language; the callback then gets null. The text belongs to msg
  // and has to be copied to outlive the callback.
  const char *language = GetStr(msg, proto::asr::kKeyLanguage);
  ASR_LOG(DLOG_DEBUG, "[PROXY] lang(%s)", velmora_ai_or_null(language));
  if (client->supported_language_cb != nullptr)
    client->supported_language_cb(asr, language, client->supported_language_user_data);
  else
    ASR_LOG(DLOG_INFO, "[PROXY] supported language callback is null");
}

// ---- callback registration ----

namespace {

// Deliberately, every ASR set and unset function logs its line first and
// checks in the same order.
constexpr velmora::client::Registration Logged(const char *text) {
  // Only the text differs between the six functions below; a change to the other fields changes
  // the checks or logging of all of them.
  return {text, velmora::client::LogAt::kFirst, DLOG_DEBUG, velmora::client::NullText::kModule, false, false};
}

using Client = velmora_ai_asr_client_s;

}  // namespace

// The two member pointers tell Register which callback and user data of the record to fill, and
// they must be a matching pair. The last argument is true for a set and false for an unset.
VELMORA_AI_ASR_EXPORT int velmora_ai_asr_set_recognition_result_cb(velmora_ai_asr_h asr,
                                                                   velmora_ai_asr_recognition_result_cb callback,
                                                                   void *user_data) {
  return Core::Register(HERE, Logged("[PROXY] set recognition result callback"), asr, &Client::recognition_result_cb,
                        &Client::recognition_result_user_data, callback, user_data, true);
}

// The empty braces make a null pointer that keeps the callback's type, which a bare nullptr would
// not. With the field null, __result_cb skips the application but still returns to READY on a
// final result.
VELMORA_AI_ASR_EXPORT int velmora_ai_asr_unset_recognition_result_cb(velmora_ai_asr_h asr) {
  return Core::Register(HERE, Logged("[PROXY] unset recognition result callback"), asr, &Client::recognition_result_cb,
                        &Client::recognition_result_user_data, velmora_ai_asr_recognition_result_cb{}, nullptr, false);
}

// ReportState calls this callback for the state events of the agent, with the previous and the
// current state from the record.
VELMORA_AI_ASR_EXPORT int velmora_ai_asr_set_state_changed_cb(velmora_ai_asr_h asr,
                                                              velmora_ai_asr_state_changed_cb callback,
                                                              void *user_data) {
  return Core::Register(HERE, Logged("[PROXY] set state changed callback"), asr, &Client::state_changed_cb,
                        &Client::state_changed_user_data, callback, user_data, true);
}

// Without a callback, ReportState logs a line instead, while the record's states go on being
// updated.
VELMORA_AI_ASR_EXPORT int velmora_ai_asr_unset_state_changed_cb(velmora_ai_asr_h asr) {
  return Core::Register(HERE, Logged("[PROXY] unset state changed callback"), asr, &Client::state_changed_cb,
                        &Client::state_changed_user_data, velmora_ai_asr_state_changed_cb{}, nullptr, false);
}

VELMORA_AI_ASR_EXPORT int velmora_ai_asr_set_error_cb(velmora_ai_asr_h asr, velmora_ai_asr_error_cb callback,
                                                      void *user_data) {
  return Core::Register(HERE, Logged("[PROXY] set error callback"), asr, &Client::error_cb, &Client::error_user_data,
                        callback, user_data, true);
}

// From here on __error_cb drops the agent's errors after logging that one came; they are not kept
// for a callback set later.
VELMORA_AI_ASR_EXPORT int velmora_ai_asr_unset_error_cb(velmora_ai_asr_h asr) {
  return Core::Register(HERE, Logged("[PROXY] unset error callback"), asr, &Client::error_cb, &Client::error_user_data,
                        velmora_ai_asr_error_cb{}, nullptr, false);
}

// ---- control requests ----
//
// Deliberately, the ASR requests other than private data and the audio
// format do not report a failed send (the proxy logs it); every NLU request
// does.

VELMORA_AI_ASR_EXPORT int velmora_ai_asr_foreach_supported_languages(velmora_ai_asr_h asr,
                                                                     velmora_ai_asr_supported_language_cb callback,
                                                                     void *user_data) {
  ASR_CHECK_INSTALLED();
  ASR_LOG(DLOG_DEBUG, "[PROXY] foreach supported languages");
  // Must come before anything reads asr. It also comes before the argument checks, so an
  // unconnected handle is reported first even when the callback is null too.
  ASR_CHECK_CONNECTED_HANDLE(asr);
  ASR_CHECK_NOT_NULL(callback);
  velmora_ai_asr_client_s *client = velmora_ai_asr_client_get(asr);
  ASR_CHECK_CLIENT(client);

  // Stored before the request goes out, so that both are in place when the answering events reach
  // __supported_language_cb. A second call replaces them, also for answers to the first that are
  // still on their way.
  client->supported_language_cb = callback;
  client->supported_language_user_data = user_data;
  Request request = Request::Of<proto::asr::RequestForeachSupportedLanguages>(client->app_id);
  ASR_CHECK_REQUEST(request);
  request.Send(asr->rpc_h);  // a failed send is the proxy's to log, not reported
  // Means that the request was made and handed to the proxy. The languages themselves come later,
  // as events.
  return VELMORA_AI_ASR_ERROR_NONE;
}

// Deliberately the cached state, the one the agent's events last set; the NLU
// client asks its agent instead.
VELMORA_AI_ASR_EXPORT int velmora_ai_asr_get_state(velmora_ai_asr_h asr, int *state) {
  ASR_CHECK_INSTALLED();
  // No message is sent for this, yet the proxy must be connected: without a connection the cached
  // state is not given out.
  ASR_CHECK_CONNECTED_HANDLE(asr);
  ASR_CHECK_NOT_NULL(state);
  velmora_ai_asr_client_s *client = velmora_ai_asr_client_get(asr);
  ASR_CHECK_CLIENT(client);

  *state = client->curr_state;
  ASR_LOG(DLOG_DEBUG, "[PROXY] get state (%d)", *state);
  return VELMORA_AI_ASR_ERROR_NONE;
}

VELMORA_AI_ASR_EXPORT int velmora_ai_asr_set_silence_detection(velmora_ai_asr_h asr, int silence) {
  ASR_CHECK_INSTALLED();
  ASR_LOG(DLOG_DEBUG, "[PROXY] set silence detection");
  ASR_CHECK_CONNECTED_HANDLE(asr);
  // The same unsigned comparison as for the mode: only 0 and 1 pass.
  ASR_CHECK_VALID(static_cast<unsigned int>(silence) <= 1);
  velmora_ai_asr_client_s *client = velmora_ai_asr_client_get(asr);
  ASR_CHECK_CLIENT(client);

  Request request = Request::Of<proto::asr::RequestSetSilenceDetection>(client->app_id, silence);
  ASR_CHECK_REQUEST(request);
  request.Send(asr->rpc_h);  // a failed send is the proxy's to log, not reported
  return VELMORA_AI_ASR_ERROR_NONE;
}

// Private data belongs to the application and may be secret: only its key and
// length are logged.
VELMORA_AI_ASR_EXPORT int velmora_ai_asr_set_private_data(velmora_ai_asr_h asr, const char *key, const char *data) {
  ASR_CHECK_INSTALLED();
  // This line runs before the null checks, so both arguments need a guard here. The cast gives
  // both branches the size_t that %zu expects.
  ASR_LOG(DLOG_DEBUG, "[PROXY] Set private data. key(%s), data length(%zu)", velmora_ai_or_null(key),
          data != nullptr ? strlen(data) : static_cast<size_t>(0));
  ASR_CHECK_CONNECTED_HANDLE(asr);
  ASR_CHECK_NOT_NULL(key);
  ASR_CHECK_NOT_NULL(data);
  velmora_ai_asr_client_s *client = velmora_ai_asr_client_get(asr);
  ASR_CHECK_CLIENT(client);

  ASR_LOG(DLOG_DEBUG, "[PROXY] Set private data. create a new bundle. app_id(%s)", velmora_ai_or_null(client->app_id));
  Request request = Request::Of<proto::asr::RequestSetPrivateData>(client->app_id, key, data);
  ASR_CHECK_REQUEST(request);
  ASR_LOG(DLOG_DEBUG, "[PROXY] Set private data. create a new bundle");
  // The agent may refuse the data (a key or data too long, a grammar it
  // cannot use): the application must not believe it was set.
  const int ret = request.Send(asr->rpc_h);
  // A nonzero result covers a failed transfer as well as a refusal by the agent, so it is turned
  // into a code for the application and not returned raw.
  if (ret != 0) {
    ASR_LOG(DLOG_ERROR, "[ERROR] Fail to set private data by rpc port(%d)", ret);
    return velmora_ai_agent_result_code(ret, VELMORA_AI_ASR_ERROR_OPERATION_FAILED);
  }
  return VELMORA_AI_ASR_ERROR_NONE;
}

VELMORA_AI_ASR_EXPORT int velmora_ai_asr_get_private_data(velmora_ai_asr_h asr, const char *key, char **data) {
  // Done before any check, so *data is null after every failure and the caller never sees a stale
  // pointer. data itself may be null here and is refused further down.
  if (data != nullptr) *data = nullptr;
  ASR_CHECK_INSTALLED();
  ASR_LOG(DLOG_DEBUG, "[PROXY] get private data");
  ASR_CHECK_CONNECTED_HANDLE(asr);
  ASR_CHECK_NOT_NULL(key);
  ASR_CHECK_NOT_NULL(data);
  velmora_ai_asr_client_s *client = velmora_ai_asr_client_get(asr);
  ASR_CHECK_CLIENT(client);

  Request request = Request::Of<proto::asr::RequestGetPrivateData>(client->app_id, key);
  ASR_CHECK_REQUEST(request);
  // Owns the bundle that Get hands back and frees it on each return below.
  BundlePtr reply;
  ASR_LOG(DLOG_DEBUG, "[PROXY] bundle_out(%p)", static_cast<void *>(reply.get()));
  int ret = request.Get(asr->rpc_h, &reply);
  // Success is judged by the reply, not by ret, which is only logged. Without a bundle there is
  // nothing to read a value from.
  if (reply == nullptr) {
    ASR_LOG(DLOG_ERROR, "[ERROR] Fail to get private data by rpc port(%d)", ret);
    return VELMORA_AI_ASR_ERROR_OPERATION_FAILED;
  }

  // The reply is freed below: the caller gets its own copy.
  const char *value = GetStr(reply.get(), proto::asr::kKeyData);
  // A reply without data is no error: the function returns NONE and *data stays null. Callers must
  // therefore test the pointer as well as the result.
  if (value != nullptr) {
    *data = strdup(value);
    // On success the copy comes from strdup, so the caller releases it with free().
    if (*data == nullptr) {
      ASR_LOG(DLOG_ERROR, MSG_NO_MEMORY);
      return VELMORA_AI_ASR_ERROR_OUT_OF_MEMORY;
    }
    ASR_LOG(DLOG_DEBUG, "[PROXY] get private data. key(%s), data length(%zu)", key, strlen(value));
  } else {
    ASR_LOG(DLOG_DEBUG, "[PROXY] get private data. key(%s), no data", key);
  }
  return VELMORA_AI_ASR_ERROR_NONE;
}

VELMORA_AI_ASR_EXPORT int velmora_ai_asr_start(velmora_ai_asr_h asr, const char *language, int is_pcm) {
  ASR_CHECK_INSTALLED();
  // language has not been checked yet at this point, hence the guard against null.
  ASR_LOG(DLOG_DEBUG, "[PROXY] start. language(%s), is_pcm(%d)", velmora_ai_or_null(language), is_pcm);
  ASR_CHECK_CONNECTED_HANDLE(asr);
  ASR_CHECK_NOT_NULL(language);
  // Together with the next check this admits 0 and 1 only.
  ASR_CHECK_VALID(is_pcm >= 0);
  ASR_CHECK_VALID(is_pcm <= 1);
  velmora_ai_asr_client_s *client = velmora_ai_asr_client_get(asr);
  ASR_CHECK_CLIENT(client);

  Request request = Request::Of<proto::asr::RequestStart>(client->app_id, language, is_pcm);
  ASR_CHECK_REQUEST(request);
  // The result is not looked at, so NONE below does not mean that recording has begun. The cached
  // state is not changed here either; it follows the agent's state events.
  request.SendAsync(asr->rpc_h);
  return VELMORA_AI_ASR_ERROR_NONE;
}

namespace {

// The common end of stop and cancel: R is a request with no keys beyond the application id. The
// caller must already have checked the handle and found the client, as neither is tested here.
template <class R>
int SendCommand(velmora_ai_asr_h asr, velmora_ai_asr_client_s *client) {
  Request request = Request::Of<R>(client->app_id);
  ASR_CHECK_REQUEST(request);
  request.SendAsync(asr->rpc_h);
  return VELMORA_AI_ASR_ERROR_NONE;
}

}  // namespace

VELMORA_AI_ASR_EXPORT int velmora_ai_asr_stop(velmora_ai_asr_h asr) {
  ASR_CHECK_INSTALLED();
  ASR_LOG(DLOG_DEBUG, "[PROXY] stop");
  ASR_CHECK_CONNECTED_HANDLE(asr);
  velmora_ai_asr_client_s *client = velmora_ai_asr_client_get(asr);
  ASR_CHECK_CLIENT(client);
  // The cached state stays as it is until an event changes it, so velmora_ai_asr_get_state may
  // still give the old one right after this call.
  return SendCommand<proto::asr::RequestStop>(asr, client);
}

VELMORA_AI_ASR_EXPORT int velmora_ai_asr_cancel(velmora_ai_asr_h asr) {
  ASR_CHECK_INSTALLED();
  ASR_LOG(DLOG_DEBUG, "[PROXY] cancel");
  ASR_CHECK_CONNECTED_HANDLE(asr);
  velmora_ai_asr_client_s *client = velmora_ai_asr_client_get(asr);
  ASR_CHECK_CLIENT(client);
  // Differs from stop only in the request type, so what becomes of the recording is up to the
  // agent.
  return SendCommand<proto::asr::RequestCancel>(asr, client);
}

VELMORA_AI_ASR_EXPORT int velmora_ai_asr_get_recording_volume(velmora_ai_asr_h asr, float *volume) {
  ASR_CHECK_INSTALLED();
  ASR_LOG(DLOG_DEBUG, "[PROXY] get recording volume");
  ASR_CHECK_CONNECTED_HANDLE(asr);
  ASR_CHECK_NOT_NULL(volume);
  velmora_ai_asr_client_s *client = velmora_ai_asr_client_get(asr);
  ASR_CHECK_CLIENT(client);

  // The global keeps its last value when a recording ends. The state test keeps that leftover from
  // being handed out as a current volume.
  if (client->curr_state != VELMORA_AI_ASR_STATE_RECORDING) {
    ASR_LOG(DLOG_ERROR, "[ERROR] Invalid state: not RECORDING(%d)", client->curr_state);
    return VELMORA_AI_ASR_ERROR_INVALID_STATE;
  }
  *volume = g_recording_volume;
  ASR_LOG(DLOG_DEBUG, "[PROXY] get volume(%lf)", static_cast<double>(*volume));
  return VELMORA_AI_ASR_ERROR_NONE;
}

// ---- audio streaming ----

VELMORA_AI_ASR_EXPORT int velmora_ai_asr_send_audio_format(velmora_ai_asr_h asr, unsigned int audio_type, int channel,
                                                           unsigned int sampling_rate) {
  ASR_CHECK_INSTALLED();
  ASR_CHECK_CONNECTED_HANDLE(asr);
  // audio_type is unsigned, so the upper bound alone leaves 0 and 1. The checks after it leave one
  // or two channels.
  ASR_CHECK_VALID(audio_type <= 1);
  ASR_CHECK_VALID(channel > 0);
  ASR_CHECK_VALID(channel <= 2);
  ASR_CHECK_VALID(sampling_rate <= 48000);

  ASR_LOG(DLOG_DEBUG, "[PROXY] set audio format");
  velmora_ai_asr_client_s *client = velmora_ai_asr_client_get(asr);
  ASR_CHECK_CLIENT(client);

  // The casts to int lose nothing, because the checks above limit the type to 1 and the rate to
  // 48000.
  Request request = Request::Of<proto::asr::RequestSendAudioFormat>(client->app_id, static_cast<int>(audio_type),
                                                                    channel, static_cast<int>(sampling_rate));
  ASR_CHECK_REQUEST(request);
  int ret = request.Send(asr->rpc_h);
  if (ret != 0) ASR_LOG(DLOG_ERROR, "[ERROR] fail to set audio format by rpc port(%d)", ret);
  // Unlike the private data request, this one returns the proxy's result unchanged.
  return ret;
}

VELMORA_AI_ASR_EXPORT int velmora_ai_asr_send_audio_streaming(velmora_ai_asr_h asr, int event, const short *buffer,
                                                              int length) {
  ASR_CHECK_INSTALLED();
  ASR_CHECK_CONNECTED_HANDLE(asr);
  // This check and the next one form a range, which relies on FAIL being the lowest and LAST the
  // highest of the streaming events.
  ASR_CHECK_VALID(event >= VELMORA_AI_ASR_STREAMING_EVENT_FAIL);
  ASR_CHECK_VALID(event <= VELMORA_AI_ASR_STREAMING_EVENT_LAST);
  // Only the last event may come without samples, so a stream can be closed when no audio is left
  // to send.
  ASR_CHECK_VALID(buffer != nullptr || event == VELMORA_AI_ASR_STREAMING_EVENT_LAST);
  // length counts 16-bit samples; its byte count must fit the array's int size.
  ASR_CHECK_VALID(length >= 0 && length <= INT_MAX / 2);

  ASR_LOG(DLOG_DEBUG, "[PROXY] send pcm");
  velmora_ai_asr_client_s *client = velmora_ai_asr_client_get(asr);
  ASR_CHECK_CLIENT(client);

  // length goes into the bundle as a count of samples, whereas the array below is counted in
  // bytes. For 160 samples the key says 160 and SendBytes gets 320.
  Request request = Request::Of<proto::asr::RequestSendAudio>(client->app_id, event, length);
  ASR_CHECK_REQUEST(request);
  // Reads the values back from the bundle, so the log shows the texts that go to the agent.
  ASR_LOG(DLOG_DEBUG, "[PROXY] event(%s), length(%s)",
          velmora_ai_or_null(GetStr(request.get(), proto::asr::kKeyStreamingEvent)),
          velmora_ai_or_null(GetStr(request.get(), proto::asr::kKeyDataLength)));

  // Doubling cannot overflow: the largest length allowed, 1073741823, gives 2147483646 bytes.
  // Without a buffer the kNoAudio text takes the place of the samples, and the - 1 leaves out its
  // terminating zero.
  if (buffer != nullptr)
    request.SendBytes(asr->rpc_h, reinterpret_cast<const char *>(buffer), length * 2);
  else
    request.SendBytes(asr->rpc_h, proto::asr::kNoAudio, sizeof(proto::asr::kNoAudio) - 1);
  return VELMORA_AI_ASR_ERROR_NONE;
}
