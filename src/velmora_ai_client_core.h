// The client core: what the ASR and NLU clients do alike, written once: the
// installed check, initialize and deinitialize, the proxy's connection
// events, the checks the public functions begin with, callback set and
// unset, and event routing. A module describes itself with one Module record
// of data (its registry, its agent, its delegate, the lines it logs and a
// hook for what it does once connected) and keeps in its own file only what
// it does differently, each difference marked there as deliberate. Voice
// typing uses the installed check. Main-loop thread only. Internal; not
// installed.
//
// Re-entrancy, the one scheme for every handle: the application may
// deinitialize a handle from inside any callback the module makes. The
// handle and its record are released at once; a proxy destroyed from inside
// its own event releases itself when that event returns, and delivers
// nothing more. After every call into the application the module asks the
// registry whether the record it holds is still registered (by address,
// never reading the released handle) before it goes on. A deinitialize
// called from the state report that deinitialize itself makes is refused, so
// the first one completes.
//
// A module's Handle points to a struct with client_id, rpc_h and connected
// (velmora::client::HandleFields); its Record holds the connection and state
// callbacks, mode, prev_state, curr_state, lost_rpc_h and deinitializing.
#ifndef VELMORA_AI_CLIENT_CORE_H
#define VELMORA_AI_CLIENT_CORE_H

#include <stddef.h>
#include <string.h>

#include <Ecore.h>

#include <VelmoraAIAppProxy.h>
#include <bundle.h>
#include <dlog.h>

#include "velmora_ai_client_registry.h"
#include "velmora_ai_common.h"
#include "velmora_ai_ecore_hold.h"
#include "velmora_ai_handle_release.h"

namespace velmora {
namespace client {

// ---- the agents ----

enum class Agent { kAsr, kNlu };

// 1 when the agent's package is installed, else 0. The package manager is
// asked on the first call; the answer is kept for the life of the process,
// one answer per agent for every module that asks.
int AgentInstalled(Agent agent);

// ---- codes and lines ----

// The codes of the one error table of the three APIs that the core returns
// (beside kInvalidParameter and kOutOfMemory of the registry).
constexpr int kPermissionDenied = -13;
constexpr int kNotSupported = static_cast<int>(0xC0000002);
constexpr int kServiceUnavailable = static_cast<int>(0xBFFFFFFF);
constexpr int kNotConnected = static_cast<int>(0xBFFFFFFE);
constexpr int kOperationFailed = static_cast<int>(0xBFFFFFFD);

// The state of a handle before its connection and after deinitialize, NONE
// in every API.
constexpr int kStateNone = 0;

// The connection statuses, the same numbers in every API.
constexpr int kConnected = 0;
constexpr int kDisconnected = 1;
constexpr int kRejected = 2;

// Lines the ASR and NLU clients log in the same words.
#define VELMORA_AI_MSG_NOT_INSTALLED VELMORA_AI_CRITICAL("[ERROR] Not supported. Agent is not installed.")
#define VELMORA_AI_MSG_NO_HANDLE VELMORA_AI_CRITICAL("[ERROR] A handle is not available")
#define VELMORA_AI_MSG_RPC_NULL VELMORA_AI_CRITICAL("[ERROR] rpc handle is NULL")
#define VELMORA_AI_MSG_NOT_CONNECTED VELMORA_AI_CRITICAL("[ERROR] Not connected")

// One line of a module, logged as it is at its level; none when text is null.
struct Line {
  log_priority prio;
  const char *text;
};

inline void Log(const LogSite &site, const Line &line) {
  if (line.text != nullptr) VELMORA_AI_LOG_AT(site, line.prio, "%s", line.text);
}

// The lines in which the ASR and NLU clients differ.
struct Texts {
  const char *set_cb_failed;       // error level: the agent refused the delegate
  Line connected;                  // the proxy's connected event
  Line mode;                       // "%s(%d)" with the mode, as initialize keeps it
  Line proxy_created;              // "%s(%p)" with the address of rpc_h
  Line initialized;                // initialize has asked for the connection
  Line releasing;                  // "%s(%p)" with rpc_h, as deinitialize lets it go
  Line released;                   // deinitialize is done
  log_priority state_changed;      // "[PROXY] state changed. prev(%d), curr(%d)"
  Line state_event_without_state;  // a state event that carries no state
};

// ---- event routing ----

// One row of a module's event table: a method is routed to the first row
// whose text it begins with.
template <typename Handler>
struct Route {
  const char *prefix;
  Handler handler;
};

// The handler of method, or null (also for a null method).
template <typename Handler, size_t N>
Handler FindRoute(const Route<Handler> (&routes)[N], const char *method) {
  if (method == nullptr) return nullptr;
  for (const Route<Handler> &route : routes)
    if (strncmp(method, route.prefix, strlen(route.prefix)) == 0) return route.handler;
  return nullptr;
}

// ---- callback registration ----

// Where a set or unset function logs its own line.
enum class LogAt {
  kFirst,        // right after the installed check
  kAfterChecks,  // once every argument passed, before the record is found
  kLast,         // after the callback was stored
};

// How a null handle or a null callback is reported.
enum class NullText {
  kModule,     // the module's own text (kModule.null_text)
  kErrorName,  // "[<function>] <error name>(<error code in hex>)"
};

// How one set or unset function checks and logs, in the order the core runs
// the steps: installed; own line (kFirst); null handle; registered handle;
// proxy (needs_proxy); null callback (set only); own line (kAfterChecks);
// record; store; own line (kLast, with_pointers adds " : <record> <callback>").
struct Registration {
  const char *text;  // null: no line of its own
  LogAt log_at;
  log_priority prio;
  NullText null_text;
  bool needs_proxy;
  bool with_pointers;
};

// ---- what a module is to the core ----

// The module's registry functions (see velmora_ai_client_registry.h).
template <typename Handle, typename Record>
struct RegistryFunctions {
  int (*create)(Handle *handle);
  int (*destroy)(Handle handle);
  Record *(*get)(Handle handle);           // logs a null or unknown handle
  Record *(*find)(Handle handle);          // silent
  bool (*knows)(Handle handle);            // by address; the handle is not read
  bool (*contains)(const Record *record);  // by address; the record is not read
};

template <typename Handle, typename Record>
struct Module {
  Agent agent;
  const char *agent_id;
  const char *null_text;               // a null handle or argument
  const char *invalid_parameter_name;  // the error's name, for NullText::kErrorName
  rpc_port_VelmoraAIAppPort_response_cb delegate;
  // What the module does once its delegate is registered with the agent.
  void (*connected)(const LogSite &site, Handle handle, Record *record);
  RegistryFunctions<Handle, Record> registry;
  Texts texts;
};

// ---- the core ----

template <typename Handle, typename Record, const Module<Handle, Record> &kModule>
class Core {
 public:
  static bool Installed() { return AgentInstalled(kModule.agent) != 0; }

  // The record of a handle that an event or a timer names, or null, logged.
  static Record *RecordOf(const LogSite &site, Handle handle) {
    Record *record = kModule.registry.get(handle);
    if (record == nullptr) VELMORA_AI_LOG_AT(site, DLOG_ERROR, VELMORA_AI_MSG_NO_HANDLE);
    return record;
  }

  // prev_state = curr_state, curr_state = state, then the application's state
  // callback, whether or not the value changed. False when the application
  // deinitialized the handle from inside its callback.
  static bool ChangeState(Handle handle, Record *record, int state) {
    record->prev_state = record->curr_state;
    record->curr_state = state;
    if (record->state_changed_cb == nullptr) return true;
    record->state_changed_cb(handle, record->prev_state, record->curr_state, record->state_changed_user_data);
    return kModule.registry.contains(record);
  }

  // The application's connection callback with (error, status). False when
  // the application deinitialized the handle from inside it.
  static bool TellConnection(Handle handle, Record *record, int error, int status) {
    if (record->connection_status_changed_cb == nullptr) return true;
    record->connection_status_changed_cb(handle, error, status, record->connection_status_changed_user_data);
    return kModule.registry.contains(record);
  }

  // A state event from the agent: the record takes its "curr_state" (the
  // previous one moves to prev_state). The record, or null when the handle is
  // unknown or the event carries no state (logged).
  static Record *TakeState(const LogSite &site, Handle handle, const char *state) {
    Record *record = RecordOf(site, handle);
    if (record == nullptr) return nullptr;
    if (state == nullptr) {
      Log(site, kModule.texts.state_event_without_state);
      return nullptr;
    }
    VELMORA_AI_LOG_AT(site, DLOG_DEBUG, "[PROXY] set state(%s)", state);
    record->prev_state = record->curr_state;
    record->curr_state = static_cast<int>(strtol(state, nullptr, 10));
    VELMORA_AI_LOG_AT(site, kModule.texts.state_changed, "[PROXY] state changed. prev(%d), curr(%d)",
                      record->prev_state, record->curr_state);
    return record;
  }

  // ---- lifecycle ----

  // The part of initialize after the module's own checks: a client record, a
  // proxy to the agent and a connect call. On success *out holds the handle
  // and the connection follows on the main loop; on failure nothing is left
  // and *out is untouched (or null once it was set).
  static int Initialize(const LogSite &site, const rpc_port_proxy_VelmoraAIAppPort_callback_s &proxy_callbacks,
                        Handle *out, int mode, decltype(Record::connection_status_changed_cb) callback,
                        void *user_data) {
    const Texts &texts = kModule.texts;
    // Every handle holds Ecore up, as an EFL library does, so that an
    // application that did not call ecore_init() itself still works.
    // Released with the handle.
    HoldEcore();
    Handle handle = nullptr;
    int ret = kModule.registry.create(&handle);
    if (ret != 0) {
      VELMORA_AI_LOG_AT(site, DLOG_ERROR, VELMORA_AI_CRITICAL("[ERROR] Fail to create a new client(%d)"), ret);
      ecore_shutdown();
      return ret;
    }

    rpc_port_proxy_VelmoraAIAppPort_callback_s callbacks = proxy_callbacks;
    ret = rpc_port_proxy_VelmoraAIAppPort_create(kModule.agent_id, &callbacks, handle, &handle->rpc_h);
    if (ret != 0) {
      VELMORA_AI_LOG_AT(site, DLOG_WARN, "[ERROR] Failed to create rpc port. err = %d", ret);
      ReleaseHandle(nullptr, nullptr, DestroyHandle, handle);
      return kOutOfMemory;
    }
    if (texts.proxy_created.text != nullptr)
      VELMORA_AI_LOG_AT(site, texts.proxy_created.prio, "%s(%p)", texts.proxy_created.text,
                        static_cast<void *>(&handle->rpc_h));

    Record *record = kModule.registry.find(handle);
    if (record == nullptr) {  // cannot happen: the client was registered above
      VELMORA_AI_LOG_AT(site, DLOG_ERROR, VELMORA_AI_MSG_NO_HANDLE);
      ReleaseHandle(handle->rpc_h, nullptr, DestroyHandle, handle);
      return kOperationFailed;
    }
    record->connection_status_changed_cb = callback;
    record->connection_status_changed_user_data = user_data;
    record->mode = mode;
    if (texts.mode.text != nullptr) VELMORA_AI_LOG_AT(site, texts.mode.prio, "%s(%d)", texts.mode.text, record->mode);
    *out = handle;

    ret = rpc_port_proxy_VelmoraAIAppPort_connect(handle->rpc_h);
    if (ret == 0) {
      Log(site, texts.initialized);
      return 0;
    }
    int result;
    if (ret == kPermissionDenied) {
      VELMORA_AI_LOG_AT(site, DLOG_WARN, "[ERROR] permission error");
      result = kPermissionDenied;
    } else {
      VELMORA_AI_LOG_AT(site, DLOG_WARN, "[ERROR] Failed to connect rpc port. err = %d", ret);
      result = kServiceUnavailable;
    }
    rpc_port_proxy_VelmoraAIAppPort_h rpc_h = handle->rpc_h;
    handle->rpc_h = nullptr;
    ReleaseHandle(rpc_h, nullptr, DestroyHandle, handle);
    *out = nullptr;  // the handle is gone; leave no dangling pointer behind
    return result;
  }

  // The part of deinitialize after the module's checks that the handle is
  // registered: unset_cb, the state report to NONE, then the handle's
  // proxies, record and handle released.
  static int Deinitialize(const LogSite &site, Handle handle) {
    const Texts &texts = kModule.texts;
    Record *releasing = kModule.registry.find(handle);
    if (releasing != nullptr && releasing->deinitializing) {
      VELMORA_AI_LOG_AT(site, DLOG_ERROR, "[ERROR] The handle is already being deinitialized");
      return kInvalidParameter;
    }

    // Also asked without a proxy (after a disconnection); the result does not matter.
    rpc_port_proxy_VelmoraAIAppPort_invoke_unset_cb(handle->rpc_h);

    Record *record = kModule.registry.get(handle);
    if (record == nullptr) {
      VELMORA_AI_LOG_AT(site, DLOG_ERROR, VELMORA_AI_MSG_NO_HANDLE);
      return kInvalidParameter;
    }
    record->deinitializing = true;
    ChangeState(handle, record, kStateNone);
    record->connection_status_changed_cb = nullptr;
    record->connection_status_changed_user_data = nullptr;

    if (texts.releasing.text != nullptr)
      VELMORA_AI_LOG_AT(site, texts.releasing.prio, "%s(%p)", texts.releasing.text, static_cast<void *>(handle->rpc_h));
    rpc_port_proxy_VelmoraAIAppPort_h rpc_h = handle->rpc_h;
    rpc_port_proxy_VelmoraAIAppPort_h lost_rpc_h = record->lost_rpc_h;
    handle->rpc_h = nullptr;
    handle->connected = false;
    record->lost_rpc_h = nullptr;
    ReleaseHandle(rpc_h, lost_rpc_h, DestroyHandle, handle);
    Log(site, texts.released);
    return 0;
  }

  // ---- the public functions' checks ----

  // 0 when handle is a registered handle (found by its address before
  // anything of it is read), else the code, logged.
  static int CheckHandle(const LogSite &site, Handle handle, const char *null_text) {
    if (handle == nullptr) {
      VELMORA_AI_LOG_AT(site, DLOG_ERROR, "%s", null_text);
      return kInvalidParameter;
    }
    if (!kModule.registry.knows(handle)) {
      VELMORA_AI_LOG_AT(site, DLOG_ERROR, VELMORA_AI_MSG_NO_HANDLE);
      return kInvalidParameter;
    }
    return 0;
  }

  // CheckHandle, then a proxy (OPERATION_FAILED) that is connected
  // (NOT_CONNECTED).
  static int CheckConnected(const LogSite &site, Handle handle, const char *null_text) {
    if (int ret = CheckHandle(site, handle, null_text)) return ret;
    if (handle->rpc_h == nullptr) {
      VELMORA_AI_LOG_AT(site, DLOG_ERROR, VELMORA_AI_MSG_RPC_NULL);
      return kOperationFailed;
    }
    if (!handle->connected) {
      VELMORA_AI_LOG_AT(site, DLOG_ERROR, VELMORA_AI_MSG_NOT_CONNECTED);
      return kNotConnected;
    }
    return 0;
  }

  // Stores callback and user_data in the record's (cb, ud) slot of handle, or
  // clears the slot (unset: is_set false), checking and logging as `how` says.
  template <typename Callback>
  static int Register(const LogSite &site, const Registration &how, Handle handle, Callback Record::*cb,
                      void *Record::*ud, Callback callback, void *user_data, bool is_set) {
    if (!Installed()) {
      VELMORA_AI_LOG_AT(site, DLOG_ERROR, VELMORA_AI_MSG_NOT_INSTALLED);
      return kNotSupported;
    }
    if (how.log_at == LogAt::kFirst) LogOwn(site, how, nullptr, nullptr);
    if (handle == nullptr) return Null(site, how);
    if (int ret = CheckHandle(site, handle, "")) return ret;
    if (how.needs_proxy && handle->rpc_h == nullptr) {
      VELMORA_AI_LOG_AT(site, DLOG_ERROR, VELMORA_AI_MSG_RPC_NULL);
      return kOperationFailed;
    }
    if (is_set && callback == nullptr) return Null(site, how);
    if (how.log_at == LogAt::kAfterChecks) LogOwn(site, how, nullptr, nullptr);
    Record *record = kModule.registry.get(handle);
    if (record == nullptr) {
      VELMORA_AI_LOG_AT(site, DLOG_ERROR, VELMORA_AI_MSG_NO_HANDLE);
      return kInvalidParameter;
    }
    record->*cb = is_set ? callback : nullptr;
    record->*ud = is_set ? user_data : nullptr;
    if (how.log_at == LogAt::kLast)
      LogOwn(site, how, static_cast<void *>(record), reinterpret_cast<void *>(record->*cb));
    return 0;
  }

  // ---- the proxy's connection events; user_data is the handle; the
  // module's proxy callbacks call these with their own log site ----

  static void OnConnected(const LogSite &site, void *user_data) {
    auto handle = static_cast<Handle>(user_data);
    handle->connected = true;
    Log(site, kModule.texts.connected);
    Record *record = RecordOf(site, handle);
    if (record == nullptr) return;

    rpc_port_VelmoraAIAppPort_response_cb_h delegate =
        rpc_port_VelmoraAIAppPort_response_cb_create(kModule.delegate, false, handle);
    if (rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb(handle->rpc_h, delegate) != 0) {
      VELMORA_AI_LOG_AT(site, DLOG_ERROR, "%s", kModule.texts.set_cb_failed);
      // A refused delegate hears nothing: taken back from the proxy (or, when
      // the proxy never took it, released here).
      if (delegate != nullptr && rpc_port_proxy_VelmoraAIAppPort_response_cb_dispose(handle->rpc_h, delegate) != 0)
        rpc_port_proxy_VelmoraAIAppPort_response_cb_destroy(delegate);
      return;
    }
    kModule.connected(site, handle, record);
  }

  static void OnRejected(const LogSite &site, void *user_data) {
    auto handle = static_cast<Handle>(user_data);
    VELMORA_AI_LOG_AT(site, DLOG_DEBUG, "rejected");
    Record *record = RecordOf(site, handle);
    if (record != nullptr) TellConnection(handle, record, kPermissionDenied, kRejected);
  }

  static void OnDisconnected(const LogSite &site, void *user_data) {
    auto handle = static_cast<Handle>(user_data);
    VELMORA_AI_LOG_AT(site, DLOG_DEBUG, "disconnected");
    handle->connected = false;
    Record *record = RecordOf(site, handle);
    if (record == nullptr) return;
    if (!TellConnection(handle, record, 0, kDisconnected)) return;
    // The proxy is still inside this event: deinitialize destroys it later.
    if (handle->rpc_h != nullptr) record->lost_rpc_h = handle->rpc_h;
    handle->rpc_h = nullptr;
  }

 private:
  static void DestroyHandle(void *handle) { kModule.registry.destroy(static_cast<Handle>(handle)); }

  static int Null(const LogSite &site, const Registration &how) {
    if (how.null_text == NullText::kErrorName)
      VELMORA_AI_LOG_AT(site, DLOG_ERROR, "[%s] %s(0x%08x)", site.func, kModule.invalid_parameter_name,
                        static_cast<unsigned>(kInvalidParameter));
    else
      VELMORA_AI_LOG_AT(site, DLOG_ERROR, "%s", kModule.null_text);
    return kInvalidParameter;
  }

  static void LogOwn(const LogSite &site, const Registration &how, void *record, void *callback) {
    if (how.text == nullptr) return;
    if (how.with_pointers)
      VELMORA_AI_LOG_AT(site, how.prio, "%s : %p %p", how.text, record, callback);
    else
      VELMORA_AI_LOG_AT(site, how.prio, "%s", how.text);
  }
};

}  // namespace client
}  // namespace velmora

// Defines a module's three proxy callbacks, which hand the connection events
// to CoreType with a log site in the module (site, a LogSite expression
// evaluated in each), and kProxyCallbacks, the table initialize gives the
// proxy. For the module's anonymous namespace.
#define VELMORA_AI_PROXY_CALLBACKS(CoreType, site)                                                                    \
  void __on_connected(rpc_port_proxy_VelmoraAIAppPort_h, void *user_data) { CoreType::OnConnected(site, user_data); } \
  void __on_disconnected(rpc_port_proxy_VelmoraAIAppPort_h, void *user_data) {                                        \
    CoreType::OnDisconnected(site, user_data);                                                                        \
  }                                                                                                                   \
  void __on_rejected(rpc_port_proxy_VelmoraAIAppPort_h, void *user_data) { CoreType::OnRejected(site, user_data); }   \
  const rpc_port_proxy_VelmoraAIAppPort_callback_s kProxyCallbacks = {__on_connected, __on_disconnected, __on_rejected}

#endif
