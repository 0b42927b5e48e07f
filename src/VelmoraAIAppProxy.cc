// Proxy for an agent's "VelmoraAIAppPort" port: one rpc-port connection per
// handle, the agent port messages, response-callback delegates and char
// arrays. The message layouts are those of velmora_ai_protocol_wire.h.
#include "VelmoraAIAppProxy.h"
#include "VelmoraAIAppProxy_internal.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <base_common.h>
#include <dlog.h>

#include "velmora_ai_protocol_wire.h"

namespace proto = velmora::protocol;
namespace wire = velmora::protocol::wire;

// C linkage keeps the names unmangled, so that C programs can link to them.
#define VELMORA_EXPORT extern "C" __attribute__((visibility("default")))

#define LOG_TAG "RPC_PORT_PROXY"
#define PROXY_SOURCE "VelmoraAIAppProxy"

// fmt is joined to the prefix by the preprocessor, so it must be a string literal. func is a
// parameter so that shared helpers can log under the name of the function that called them.
#define PROXY_LOG(prio, func, fmt, ...) \
  dlog_print(prio, LOG_TAG, "%s: %s(%d) > " fmt, PROXY_SOURCE, func, __LINE__, ##__VA_ARGS__)
#define LOGE(fmt, ...) PROXY_LOG(DLOG_ERROR, __func__, fmt, ##__VA_ARGS__)
#define LOGW(fmt, ...) PROXY_LOG(DLOG_WARN, __func__, fmt, ##__VA_ARGS__)
#define LOGI(fmt, ...) PROXY_LOG(DLOG_INFO, __func__, fmt, ##__VA_ARGS__)

namespace {

// Process-wide: ASR and NLU delegates draw from the same sequence.
std::atomic<int> g_seq_num{0};

}  // namespace

// ---- char arrays ----

static void __array_char_to(rpc_port_parcel_h parcel, void *data) {
  rpc_port_array_char_h h = static_cast<rpc_port_array_char_h>(data);
  if (parcel == nullptr || h == nullptr) {
    LOGE("Invalid parameter");
    return;
  }
  // The count goes first, even when it is 0, because __array_char_from reads it to learn how many
  // bytes follow. An array "abc" is written as the count 3 and then its three bytes.
  rpc_port_parcel_write_array_count(parcel, h->array_chars_size);
  if (h->array_chars_size <= 0) return;
  // One copy; the same bytes on the wire as a write_byte per byte. Should
  // the block not fit (the parcel limit, no memory), the parcel is as it
  // was and the bytes go one by one, as much of them as fits.
  if (rpc_port_parcel_write_bytes(parcel, h->array_chars, static_cast<unsigned int>(h->array_chars_size)) ==
      RPC_PORT_ERROR_NONE)
    return;
  for (int i = 0; i < h->array_chars_size; ++i) rpc_port_parcel_write_byte(parcel, h->array_chars[i]);
}

// Replaces the contents of the array with what the parcel holds. The old buffer is dropped and the
// fields reset before anything is read, so each early return after that leaves a valid empty array
// and no dangling pointer.
static void __array_char_from(rpc_port_parcel_h parcel, void *data) {
  rpc_port_array_char_h h = static_cast<rpc_port_array_char_h>(data);
  if (parcel == nullptr || h == nullptr) {
    LOGE("Invalid parameter");
    return;
  }
  free(h->array_chars);
  h->array_chars = nullptr;
  h->array_chars_size = 0;

  // Starts at 0 so that a read which stores nothing ends as an empty array.
  int count = 0;
  rpc_port_parcel_read_array_count(parcel, &count);
  if (count <= 0) return;
  char *bytes = static_cast<char *>(calloc(static_cast<size_t>(count), 1));
  if (bytes == nullptr) {
    LOGE("Out of memory");
    return;
  }
  // One copy when all count bytes are there. A short array fails as a
  // whole with nothing taken, and is then read byte by byte: the bytes that
  // are there, zeros for the rest.
  if (rpc_port_parcel_read_bytes(parcel, bytes, static_cast<unsigned int>(count)) != RPC_PORT_ERROR_NONE) {
    for (int i = 0; i < count; ++i) {
      // Set anew in each round: a read that stores nothing then yields a zero and not the byte
      // before it. With a count of 5 and only 3 bytes present, the last two become zeros.
      char value = 0;
      rpc_port_parcel_read_byte(parcel, &value);
      bytes[i] = value;
    }
  }
  h->array_chars = bytes;
  h->array_chars_size = count;
}

// Makes an empty array: calloc leaves the buffer null and the size 0. The two function pointers
// are what rpc-port calls to write the array into a parcel or read it back, with the handle as
// their data. The caller ends it with rpc_port_array_char_destroy.
VELMORA_EXPORT int rpc_port_array_char_create(rpc_port_array_char_h *h) {
  if (h == nullptr) {
    LOGE("Invalid parameter");
    return -1;
  }
  rpc_port_array_char_h handle = static_cast<rpc_port_array_char_h>(calloc(1, sizeof(struct array_char_s)));
  if (handle == nullptr) {
    LOGE("Out of memory");
    return -1;
  }
  handle->parcelable.to = __array_char_to;
  handle->parcelable.from = __array_char_from;
  *h = handle;
  return 0;
}

// Frees the buffer along with the handle. That is why set, clone and get each make a copy: no
// buffer is shared between two owners.
VELMORA_EXPORT int rpc_port_array_char_destroy(rpc_port_array_char_h h) {
  if (h == nullptr) {
    LOGE("Invalid parameter");
    return -1;
  }
  free(h->array_chars);
  free(h);
  return 0;
}

// Makes a deep copy, so either array can be changed or destroyed without touching the other.
// *clone is written on success only.
VELMORA_EXPORT int rpc_port_array_char_clone(rpc_port_array_char_h h, rpc_port_array_char_h *clone) {
  if (h == nullptr || clone == nullptr) {
    LOGE("Invalid parameter");
    return -1;
  }
  rpc_port_array_char_h handle = nullptr;
  rpc_port_array_char_create(&handle);
  if (handle == nullptr) {
    LOGE("Failed to create array_char handle");
    return -1;
  }
  // The new handle is already an empty array. Leaving here also avoids calloc with a size of 0,
  // which may return null and would then be taken for a lack of memory.
  if (h->array_chars_size == 0) {
    LOGW("array_chars is empty");
    *clone = handle;
    return 0;
  }
  handle->array_chars = static_cast<char *>(calloc(static_cast<size_t>(h->array_chars_size), 1));
  if (handle->array_chars == nullptr) {
    LOGE("Out of memory");
    rpc_port_array_char_destroy(handle);
    return -1;
  }
  handle->array_chars_size = h->array_chars_size;
  memcpy(handle->array_chars, h->array_chars, static_cast<size_t>(h->array_chars_size));
  *clone = handle;
  return 0;
}

VELMORA_EXPORT int rpc_port_array_char_set_array_chars(rpc_port_array_char_h h, const char *array_chars,
                                                       int array_chars_size) {
  // Bytes to copy need a source: NULL is only accepted for an empty array.
  if (h == nullptr || (array_chars == nullptr && array_chars_size > 0)) {
    LOGE("Invalid parameter");
    return -1;
  }
  // The old contents go before the new ones are copied. So array_chars must not point into this
  // array's own buffer, and a failure below leaves the array empty rather than unchanged.
  free(h->array_chars);
  h->array_chars = nullptr;
  h->array_chars_size = 0;
  if (array_chars_size == 0) return 0;

  // A negative size is a size no buffer can be allocated for. Every byte is
  // copied over, so none needs zeroing first.
  char *bytes = array_chars_size > 0 ? static_cast<char *>(malloc(static_cast<size_t>(array_chars_size))) : nullptr;
  if (bytes == nullptr) {
    LOGE("Out of memory");
    return -1;
  }
  memcpy(bytes, array_chars, static_cast<size_t>(array_chars_size));
  h->array_chars = bytes;
  h->array_chars_size = array_chars_size;
  return 0;
}

// Hands out a fresh copy that the caller releases with free(); the array keeps its own buffer.
VELMORA_EXPORT int rpc_port_array_char_get_array_chars(rpc_port_array_char_h h, char **array_chars,
                                                       int *array_chars_size) {
  if (h == nullptr || array_chars == nullptr || array_chars_size == nullptr) {
    LOGE("Invalid parameter");
    return -1;
  }
  // An empty array counts as success but writes neither output, so callers should set both before
  // the call.
  if (h->array_chars_size == 0) {
    LOGW("array_chars is empty");
    return 0;
  }
  *array_chars = static_cast<char *>(calloc(static_cast<size_t>(h->array_chars_size), 1));
  if (*array_chars == nullptr) {
    LOGE("Out of memory");
    return -1;
  }
  *array_chars_size = h->array_chars_size;
  memcpy(*array_chars, h->array_chars, static_cast<size_t>(h->array_chars_size));
  return 0;
}

// ---- delegates ----

static void __VelmoraAIAppPort_response_cb_to(rpc_port_parcel_h parcel, void *data) {
  // Only the two ids and the once flag travel. The callback pointer and user_data mean nothing
  // outside this process and stay in the record, which an incoming event finds again by id and
  // seq_id.
  rpc_port_VelmoraAIAppPort_response_cb_h h = static_cast<rpc_port_VelmoraAIAppPort_response_cb_h>(data);
  if (h == nullptr) {
    LOGE("Invalid parameter");
    return;
  }
  wire::Delegate delegate;
  delegate.id = h->id;
  delegate.seq_id = h->seq_id;
  delegate.once = h->once;
  wire::WriteDelegate(parcel, delegate);
}

static void __VelmoraAIAppPort_response_cb_from(rpc_port_parcel_h parcel, void *data) {
  rpc_port_VelmoraAIAppPort_response_cb_h h = static_cast<rpc_port_VelmoraAIAppPort_response_cb_h>(data);
  if (h == nullptr) {
    LOGE("Invalid parameter");
    return;
  }
  // Filled from the record first, so a field that ReadDelegate leaves alone keeps its present
  // value when all three are copied back.
  wire::Delegate delegate;
  delegate.id = h->id;
  delegate.seq_id = h->seq_id;
  delegate.once = h->once;
  wire::ReadDelegate(parcel, &delegate);
  h->id = delegate.id;
  h->seq_id = delegate.seq_id;
  h->once = delegate.once;
}

// Makes a delegate that the caller owns until invoke_set_cb puts it on a handle's list. A null
// callback is accepted: an event for it is then consumed without a call.
VELMORA_EXPORT rpc_port_VelmoraAIAppPort_response_cb_h rpc_port_VelmoraAIAppPort_response_cb_create(
    rpc_port_VelmoraAIAppPort_response_cb callback, bool once, void *user_data) {
  rpc_port_VelmoraAIAppPort_response_cb_h handle =
      static_cast<rpc_port_VelmoraAIAppPort_response_cb_h>(calloc(1, sizeof(struct VelmoraAIAppPort_response_cb_s)));
  if (handle == nullptr) {
    LOGE("Out of memory");
    return nullptr;
  }
  handle->parcelable.to = __VelmoraAIAppPort_response_cb_to;
  handle->parcelable.from = __VelmoraAIAppPort_response_cb_from;
  handle->id = proto::kDelegateResponseCb;
  // fetch_add returns the value before the addition, so the first delegate gets 1 and the next 2.
  // Being atomic, it gives delegates created at once on two threads different numbers.
  handle->seq_id = g_seq_num.fetch_add(1) + 1;
  handle->callback = callback;
  handle->once = once;
  handle->user_data = user_data;
  return handle;
}

// For a delegate that was never given to invoke_set_cb. One that is on a handle's list must go
// through dispose instead, or the list would keep a pointer to freed memory and release would free
// it a second time.
VELMORA_EXPORT int rpc_port_proxy_VelmoraAIAppPort_response_cb_destroy(
    rpc_port_VelmoraAIAppPort_response_cb_h delegate) {
  if (delegate == nullptr) {
    LOGE("Invalid parameter");
    return -1;
  }
  free(delegate);
  return 0;
}

// Takes the delegate off the handle's list and frees it. No message goes to the agent; an event
// that still arrives for the delegate finds no match and is dropped.
VELMORA_EXPORT int rpc_port_proxy_VelmoraAIAppPort_response_cb_dispose(
    rpc_port_proxy_VelmoraAIAppPort_h proxy, rpc_port_VelmoraAIAppPort_response_cb_h delegate) {
  if (proxy == nullptr || delegate == nullptr) {
    LOGE("Invalid handle %p %p", static_cast<void *>(proxy), static_cast<void *>(delegate));
    return -1;
  }
  // The search compares pointers only, so a delegate that is not on this list is neither read nor
  // freed, and the result is -1.
  GList *node = g_list_find(proxy->delegates, delegate);
  if (node == nullptr) return -1;
  proxy->delegates = g_list_delete_link(proxy->delegates, node);
  free(delegate);
  return 0;
}

// ---- received events ----

static void __VelmoraAIAppPort_dispatch_response_cb(GList **delegates, rpc_port_parcel_h parcel, int seq_id, int id) {
  // Both belong to this function and are freed at its end. The application's callback only borrows
  // them and has to copy what it wants to keep.
  char *text = nullptr;
  bundle *data = nullptr;
  wire::ReadCallbackPayload(parcel, &text, &data);

  for (GList *iter = *delegates; iter != nullptr; iter = iter->next) {
    rpc_port_VelmoraAIAppPort_response_cb_h handle = static_cast<rpc_port_VelmoraAIAppPort_response_cb_h>(iter->data);
    // Both numbers must match, since delegates of the same kind share one id: with delegates 4 and
    // 5 on the list, an event for seq_id 5 passes over the first.
    if (handle->seq_id != seq_id || handle->id != id) continue;
    if (handle->callback != nullptr) handle->callback(handle->user_data, text, data);
    if (handle->once) {
      *delegates = g_list_delete_link(*delegates, iter);
      free(handle);
    }
    break;
  }

  free(text);
  if (data != nullptr) bundle_free(data);
}

// Reads which delegate the event is for and leaves the parcel positioned at the payload, which the
// dispatcher reads next. It takes the address of the list head because removing the first node
// changes the head stored in the handle.
static void __VelmoraAIAppPort_process_received_event(GList **delegates, rpc_port_parcel_h parcel) {
  wire::Delegate delegate;
  delegate.id = 0;
  wire::ReadDelegate(parcel, &delegate);

  if (delegate.id == proto::kDelegateResponseCb)
    __VelmoraAIAppPort_dispatch_response_cb(delegates, parcel, delegate.seq_id, delegate.id);
  else
    LOGW("Unknown id(%d)", delegate.id);
}

// ---- handle ----

static void __VelmoraAIAppPort_release(rpc_port_proxy_VelmoraAIAppPort_h h) {
  // Needs a handle that __create_VelmoraAIAppPort has completed, since the mutex must be
  // initialised. Delegates still on the list are freed here, so the application must not use them
  // afterwards. No handler may still be running on the handle; destroy and handler_leave see to
  // that through handler_depth.
  g_rec_mutex_clear(&h->mutex);
  if (h->delegates != nullptr) g_list_free_full(h->delegates, free);
  if (h->proxy != nullptr) rpc_port_proxy_destroy(h->proxy);
  free(h->agent_appid);
  free(h);
}

// Ends the calling invocation function, logging text, unless expr holds;
// the optional last argument is its return value.
#define PROXY_CHECK(expr, text, ...) \
  do {                               \
    if (!(expr)) {                   \
      LOGE(text);                    \
      return __VA_ARGS__;            \
    }                                \
  } while (0)

// A new request message: a parcel holding its message id.
static rpc_port_parcel_h __VelmoraAIAppPort_request(int32_t id) {
  rpc_port_parcel_h parcel = nullptr;
  rpc_port_parcel_create(&parcel);
  wire::WriteId(parcel, id);
  return parcel;
}

// Pairs with handler_leave around any stretch that runs application callbacks. It is a count and
// not a flag, so that with nested handlers the handle lives until the outermost one leaves.
static void __VelmoraAIAppPort_handler_enter(rpc_port_proxy_VelmoraAIAppPort_h h) { h->handler_depth++; }

// Returns false when the handle was released: the caller must not touch it.
static bool __VelmoraAIAppPort_handler_leave(rpc_port_proxy_VelmoraAIAppPort_h h) {
  // The decrement comes first in the condition and so takes place on each call. With a destroy
  // pending and two nested handlers, the inner one goes from 2 to 1 and keeps the handle, and the
  // outer one goes from 1 to 0 and releases it.
  if (--h->handler_depth > 0 || !h->destroy_pending) return true;
  __VelmoraAIAppPort_release(h);
  return false;
}

// One connection event of the handle: port is its main port from now on
// (null once the connection is over or was refused), then the application
// hears of it through notify. func names the event in the log.
static void __VelmoraAIAppPort_connection_event(rpc_port_proxy_VelmoraAIAppPort_h h, rpc_port_h port,
                                                rpc_port_proxy_VelmoraAIAppPort_connected_cb notify,
                                                const char *endpoint, const char *port_name, const char *func) {
  // Entered before notify, because the application may destroy the handle in there.
  __VelmoraAIAppPort_handler_enter(h);
  // Stored before notify runs, so a connected callback can already send requests, and a
  // disconnected or rejected one sees them refused as not connected.
  h->port = port;
  // Requests and their results use the main port, while events from the agent are read from this
  // second one in on_received.
  if (port != nullptr) rpc_port_proxy_get_port(h->proxy, RPC_PORT_PORT_CALLBACK, &h->callback_port);
  if (notify != nullptr) notify(h, h->user_data);
  PROXY_LOG(DLOG_INFO, func, "[__RPC_PORT__] endpoint(%s), port_name(%s)", endpoint, port_name);
  // Has to stay last. The handle may be gone after it, which is also why its result can be ignored
  // here.
  __VelmoraAIAppPort_handler_leave(h);
}

// data is the handle that create registered together with this handler; the same holds for the
// other three handlers.
static void __VelmoraAIAppPort_on_connected(const char *endpoint, const char *port_name, rpc_port_h port, void *data) {
  auto h = static_cast<rpc_port_proxy_VelmoraAIAppPort_h>(data);
  __VelmoraAIAppPort_connection_event(h, port, h->connected, endpoint, port_name, __func__);
}

static void __VelmoraAIAppPort_on_disconnected(const char *endpoint, const char *port_name, void *data) {
  auto h = static_cast<rpc_port_proxy_VelmoraAIAppPort_h>(data);
  __VelmoraAIAppPort_connection_event(h, nullptr, h->disconnected, endpoint, port_name, __func__);
}

static void __VelmoraAIAppPort_on_rejected(const char *endpoint, const char *port_name, void *data) {
  auto h = static_cast<rpc_port_proxy_VelmoraAIAppPort_h>(data);
  __VelmoraAIAppPort_connection_event(h, nullptr, h->rejected, endpoint, port_name, __func__);
}

// Handles one message on the callback port: checks that it is a callback message, then has the
// matching delegate called.
static void __VelmoraAIAppPort_on_received(const char *endpoint, const char *port_name, void *data) {
  rpc_port_proxy_VelmoraAIAppPort_h h = static_cast<rpc_port_proxy_VelmoraAIAppPort_h>(data);
  rpc_port_parcel_h parcel = nullptr;
  rpc_port_parcel_create_from_port(&parcel, h->callback_port);
  if (parcel == nullptr) {
    LOGE("Failed to create parcel from port(%s)", port_name);
    return;
  }

  // Given a value up front, so the comparison is well defined even if ReadId stores nothing.
  int32_t cmd = -1;
  wire::ReadId(parcel, &cmd);
  if (cmd != proto::kCallback) {
    LOGE("Invalid protocol");
    rpc_port_parcel_destroy(parcel);
    return;
  }

  // Entered only now, since nothing above runs application code; the early returns therefore need
  // no matching leave.
  __VelmoraAIAppPort_handler_enter(h);
  __VelmoraAIAppPort_process_received_event(&h->delegates, parcel);
  rpc_port_parcel_destroy(parcel);
  LOGI("[__RPC_PORT__] endpoint(%s), port_name(%s)", endpoint, port_name);
  // Comes after the last use of the handle, which a delegate's callback may have asked to destroy.
  __VelmoraAIAppPort_handler_leave(h);
}

// Builds the record without registering any events. The mutex is initialised after the last step
// that can fail, so the error paths free their pieces by hand and have no mutex to clear.
static rpc_port_proxy_VelmoraAIAppPort_h __create_VelmoraAIAppPort(const char *stub_appid,
                                                                   rpc_port_proxy_VelmoraAIAppPort_callback_s *callback,
                                                                   void *user_data) {
  rpc_port_proxy_VelmoraAIAppPort_h handle =
      static_cast<rpc_port_proxy_VelmoraAIAppPort_h>(calloc(1, sizeof(struct VelmoraAIAppPort_s)));
  if (handle == nullptr) {
    LOGE("Out of memory");
    return nullptr;
  }
  // Copied because connect needs the id later, when the caller's string may be gone.
  handle->agent_appid = strdup(stub_appid);
  if (handle->agent_appid == nullptr) {
    LOGE("Out of memory");
    free(handle);
    return nullptr;
  }
  rpc_port_proxy_create(&handle->proxy);
  if (handle->proxy == nullptr) {
    LOGE("Failed to create proxy");
    free(handle->agent_appid);
    free(handle);
    return nullptr;
  }
  g_rec_mutex_init(&handle->mutex);
  // The function pointers are copied one by one, so the caller's callback struct need not outlive
  // the call.
  handle->connected = callback->connected;
  handle->disconnected = callback->disconnected;
  handle->rejected = callback->rejected;
  handle->user_data = user_data;
  return handle;
}

// Creates an unconnected handle and registers its four event handlers. Doing so before any connect
// means that no event can come without a handler. *h is written on success only; on failure
// everything made so far is released, and the result is -1 or the rpc-port error.
VELMORA_EXPORT int rpc_port_proxy_VelmoraAIAppPort_create(const char *stub_appid,
                                                          rpc_port_proxy_VelmoraAIAppPort_callback_s *callback,
                                                          void *user_data, rpc_port_proxy_VelmoraAIAppPort_h *h) {
  if (stub_appid == nullptr || callback == nullptr || h == nullptr) {
    LOGE("Invalid parameter");
    return -1;
  }
  rpc_port_proxy_VelmoraAIAppPort_h handle = __create_VelmoraAIAppPort(stub_appid, callback, user_data);
  if (handle == nullptr) return -1;

  int ret = rpc_port_proxy_add_connected_event_cb(handle->proxy, __VelmoraAIAppPort_on_connected, handle);
  if (ret != 0) {
    LOGE("Failed to add connected event cb. err = %d", ret);
    __VelmoraAIAppPort_release(handle);
    return ret;
  }
  ret = rpc_port_proxy_add_disconnected_event_cb(handle->proxy, __VelmoraAIAppPort_on_disconnected, handle);
  if (ret != 0) {
    LOGE("Failed to add disconnected event cb. err = %d", ret);
    __VelmoraAIAppPort_release(handle);
    return ret;
  }
  ret = rpc_port_proxy_add_rejected_event_cb(handle->proxy, __VelmoraAIAppPort_on_rejected, handle);
  if (ret != 0) {
    LOGE("Failed to add rejected event cb. err = %d", ret);
    __VelmoraAIAppPort_release(handle);
    return ret;
  }
  ret = rpc_port_proxy_add_received_event_cb(handle->proxy, __VelmoraAIAppPort_on_received, handle);
  if (ret != 0) {
    LOGE("Failed to add received event cb. err = %d", ret);
    __VelmoraAIAppPort_release(handle);
    return ret;
  }
  *h = handle;
  return 0;
}

// Success here does not yet make the handle usable for requests. h->port is set by on_connected,
// and until that has run the invocations log "Not connected" and do nothing.
VELMORA_EXPORT int rpc_port_proxy_VelmoraAIAppPort_connect(rpc_port_proxy_VelmoraAIAppPort_h h) {
  if (h == nullptr || h->proxy == nullptr) {
    LOGE("Invalid parameter");
    return -1;
  }
  int ret = rpc_port_proxy_connect(h->proxy, h->agent_appid, proto::kPortName);
  if (ret != 0) {
    LOGE("Failed to connect VelmoraAIAppPort(%s)", h->agent_appid);
    return ret;
  }
  return 0;
}

// From the application's side the handle is gone once this returns 0, whether it was released at
// once or only marked.
VELMORA_EXPORT int rpc_port_proxy_VelmoraAIAppPort_destroy(rpc_port_proxy_VelmoraAIAppPort_h h) {
  if (h == nullptr) {
    LOGE("Invalid parameter");
    return -1;
  }
  // A callback of this handle is on the stack and its handler will still use the record, so
  // freeing it now would pull it away from under that handler.
  if (h->handler_depth > 0) {
    h->destroy_pending = true;  // released when the running handler returns
    return 0;
  }
  __VelmoraAIAppPort_release(h);
  return 0;
}

// ---- invocations ----

// Sends a request parcel on the main port; 0 or -5 for the last result.
static int __VelmoraAIAppPort_send(rpc_port_proxy_VelmoraAIAppPort_h h, rpc_port_parcel_h parcel, const char *func) {
  // Uses up the parcel whether or not sending works, so callers must not touch it afterwards. The
  // exact error only goes to the log; callers get the one I/O error code.
  int ret = rpc_port_parcel_send(parcel, h->port);
  rpc_port_parcel_destroy(parcel);
  if (ret != 0) {
    PROXY_LOG(DLOG_ERROR, func, "Failed to send parcel. result(%d)", ret);
    return RPC_PORT_ERROR_IO_ERROR;
  }
  return 0;
}

// Waits on the main port for the result message, dropping parcels of any
// other message id. Returns the agent's return value, or -1 when the
// connection fails first. For get, *result receives the reply bundle.
static int __VelmoraAIAppPort_wait_result(rpc_port_proxy_VelmoraAIAppPort_h h, bundle **result, const char *func) {
  int ret = -1;
  // Held for the whole wait, so that one thread at a time takes messages off the main port and two
  // waiters cannot consume each other's parcels in the middle of a search.
  g_rec_mutex_lock(&h->mutex);
  for (;;) {
    rpc_port_parcel_h parcel = nullptr;
    rpc_port_parcel_create_from_port(&parcel, h->port);
    // This is how a broken connection ends the loop; ret is then still -1.
    if (parcel == nullptr) {
      PROXY_LOG(DLOG_ERROR, func, "Invalid protocol");
      break;
    }
    int32_t cmd = -1;
    wire::ReadId(parcel, &cmd);
    // A skipped parcel must be destroyed before the next round, as each round creates a new one.
    if (cmd != proto::kResult) {
      rpc_port_parcel_destroy(parcel);
      continue;
    }
    bundle *reply = nullptr;
    // Without a result pointer the reader is told, by the null, that no bundle is wanted. With
    // one, *result becomes null when the reply brings no bundle. After a failed connection this
    // point is not reached and *result stays as the caller had it.
    wire::ReadResult(parcel, result != nullptr ? &reply : nullptr, &ret);
    if (result != nullptr) *result = reply;
    rpc_port_parcel_destroy(parcel);
    break;
  }
  g_rec_mutex_unlock(&h->mutex);
  return ret;
}

// Shared tail of the synchronous invocations: send, wait, record the result.
static int __VelmoraAIAppPort_call(rpc_port_proxy_VelmoraAIAppPort_h h, rpc_port_parcel_h parcel, bundle **result,
                                   const char *func) {
  int last = __VelmoraAIAppPort_send(h, parcel, func);
  if (last != 0) {
    // The agent never got the request: no reply to wait for.
    set_last_result(last);
    return -1;
  }
  int ret = __VelmoraAIAppPort_wait_result(h, result, func);
  // The last result tells only how sending went. What the agent answered is the return value, so a
  // negative answer still goes with a last result of 0.
  set_last_result(0);
  return ret;
}

VELMORA_EXPORT int rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb(rpc_port_proxy_VelmoraAIAppPort_h h,
                                                                 rpc_port_VelmoraAIAppPort_response_cb_h callback) {
  PROXY_CHECK(h != nullptr && callback != nullptr, "Invalid parameter", -1);
  PROXY_CHECK(h->port != nullptr, "Not connected", -1);
  rpc_port_parcel_h parcel = __VelmoraAIAppPort_request(proto::kSetCb);
  // Has __VelmoraAIAppPort_response_cb_to write the delegate's ids behind the message id.
  rpc_port_parcel_write(parcel, &callback->parcelable, callback);
  // Listed before the request goes out, so an event that arrives straight after it already finds
  // its delegate. From here on the handle owns the delegate, even if the call fails; when one of
  // the checks above fails, it remains the caller's.
  h->delegates = g_list_append(h->delegates, callback);
  return __VelmoraAIAppPort_call(h, parcel, nullptr, __func__);
}

// Asks the agent to stop, but leaves the handle's list alone. Delegates stay on it until they are
// disposed of, used up as once delegates, or freed with the handle.
VELMORA_EXPORT int rpc_port_proxy_VelmoraAIAppPort_invoke_unset_cb(rpc_port_proxy_VelmoraAIAppPort_h h) {
  PROXY_CHECK(h != nullptr, "Invalid parameter", -1);
  PROXY_CHECK(h->port != nullptr, "Not connected", -1);
  rpc_port_parcel_h parcel = nullptr;
  rpc_port_parcel_create(&parcel);
  wire::WriteUnsetCb(parcel);
  return __VelmoraAIAppPort_call(h, parcel, nullptr, __func__);
}

// Blocks until the agent has answered and returns the agent's value. A -1 can also mean a failed
// check, a failed send or a lost connection.
VELMORA_EXPORT int rpc_port_proxy_VelmoraAIAppPort_invoke_send(rpc_port_proxy_VelmoraAIAppPort_h h, bundle *data) {
  PROXY_CHECK(h != nullptr && data != nullptr, "Invalid parameter", -1);
  PROXY_CHECK(h->port != nullptr, "Not connected", -1);
  rpc_port_parcel_h parcel = nullptr;
  rpc_port_parcel_create(&parcel);
  wire::WriteBundleRequest(parcel, proto::kSend, data);
  return __VelmoraAIAppPort_call(h, parcel, nullptr, __func__);
}

// Like invoke_send, but the reply also carries a bundle. It is passed on through *result without
// being freed here, so the caller has to release it.
VELMORA_EXPORT int rpc_port_proxy_VelmoraAIAppPort_invoke_get(rpc_port_proxy_VelmoraAIAppPort_h h, bundle *data,
                                                              bundle **result) {
  PROXY_CHECK(h != nullptr && data != nullptr && result != nullptr, "Invalid parameter", -1);
  PROXY_CHECK(h->port != nullptr, "Not connected", -1);
  rpc_port_parcel_h parcel = nullptr;
  rpc_port_parcel_create(&parcel);
  wire::WriteBundleRequest(parcel, proto::kGet, data);
  return __VelmoraAIAppPort_call(h, parcel, result, __func__);
}

// Returns as soon as the request is sent, with no reply to wait for. The last result is the only
// report of success; it stays unchanged when one of the checks fails.
VELMORA_EXPORT void rpc_port_proxy_VelmoraAIAppPort_invoke_send_async(rpc_port_proxy_VelmoraAIAppPort_h h,
                                                                      bundle *data) {
  PROXY_CHECK(h != nullptr && data != nullptr, "Invalid parameter");
  PROXY_CHECK(h->port != nullptr, "Not connected");
  rpc_port_parcel_h parcel = nullptr;
  rpc_port_parcel_create(&parcel);
  wire::WriteBundleRequest(parcel, proto::kSendAsync, data);
  set_last_result(__VelmoraAIAppPort_send(h, parcel, __func__));
}

VELMORA_EXPORT void rpc_port_proxy_VelmoraAIAppPort_invoke_send_data(rpc_port_proxy_VelmoraAIAppPort_h h,
                                                                     rpc_port_array_char_h array, bundle *data) {
  PROXY_CHECK(h != nullptr && array != nullptr && data != nullptr, "Invalid parameter");
  PROXY_CHECK(h->port != nullptr, "Not connected");
  // The order of the writes is the message layout: the message id, the array as count and bytes,
  // then the bundle. invoke_send_bytes must write the same sequence.
  rpc_port_parcel_h parcel = __VelmoraAIAppPort_request(proto::kSendData);
  rpc_port_parcel_write(parcel, &array->parcelable, array);
  rpc_port_parcel_write_bundle(parcel, data);
  set_last_result(__VelmoraAIAppPort_send(h, parcel, __func__));
}

void rpc_port_proxy_VelmoraAIAppPort_invoke_send_bytes(rpc_port_proxy_VelmoraAIAppPort_h h, const char *bytes,
                                                       int size, bundle *data) {
  // It stands in for invoke_send_data, and logs as it would.
  static const char kFunc[] = "rpc_port_proxy_VelmoraAIAppPort_invoke_send_data";
  // Null bytes are fine with size 0, which sends an empty array. A negative size is refused here,
  // because __array_char_to would write it as the count.
  if (h == nullptr || (bytes == nullptr && size != 0) || size < 0 || data == nullptr) {
    PROXY_LOG(DLOG_ERROR, kFunc, "Invalid parameter");
    return;
  }
  if (h->port == nullptr) {
    PROXY_LOG(DLOG_ERROR, kFunc, "Not connected");
    return;
  }
  // A view of the caller's bytes, only ever marshalled: nothing frees them.
  struct array_char_s view = {};
  // rpc_port_parcel_write reaches the bytes through this pointer, as it would for an array made by
  // rpc_port_array_char_create.
  view.parcelable.to = __array_char_to;
  view.parcelable.from = __array_char_from;
  // The cast only satisfies the type of the field; __array_char_to does no more than read. The
  // view must never reach rpc_port_array_char_destroy or __array_char_from, which would free the
  // caller's memory.
  view.array_chars = const_cast<char *>(bytes);
  view.array_chars_size = size;
  rpc_port_parcel_h parcel = __VelmoraAIAppPort_request(proto::kSendData);
  rpc_port_parcel_write(parcel, &view.parcelable, &view);
  rpc_port_parcel_write_bundle(parcel, data);
  set_last_result(__VelmoraAIAppPort_send(h, parcel, kFunc));
}
