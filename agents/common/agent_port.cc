/*
 * Serves the agent's RPC port from the main loop and passes client requests to a Handler. Listen
 * registers the callbacks; a connection is checked for its user, entered in clients_ and then
 * announced, and its messages are decoded by HandleParcel. SendEvent goes the other way, through
 * the delegate a client registered earlier. The clients_ map is the shared state: it gates
 * requests and events, and when it is empty the idle timer may end the process.
 */
#include "agent_port.h"

#include <unistd.h>

#include <cstdlib>

#include <dlog.h>

#include "velmora_ai_protocol_wire.h"

namespace proto = velmora::protocol;
namespace wire = velmora::protocol::wire;

namespace velmora {
namespace agent {
namespace {

// The char array buffer kept between requests: an audio block of a second
// of 48 kHz stereo fits.
constexpr size_t kKeptArrayBytes = 256u * 1024u;

}  // namespace

AgentPort::AgentPort(const char *tag) : tag_(tag) {
  // atoi gives 0 for text that is not a number, and ArmIdleTimer takes 0 or less as no idle exit.
  if (const char *env = getenv("VELMORA_AGENT_IDLE_TIMEOUT_MS")) idle_ms_ = atoi(env);
}

// The timer and the stub's callbacks hold a raw pointer to this object, so both go with it.
AgentPort::~AgentPort() {
  if (idle_timer_) ecore_timer_del(idle_timer_);
  if (stub_) rpc_port_stub_destroy(stub_);
}

// The handler is kept as a raw pointer and must outlive the port's callbacks. When this returns
// false after the stub was created, the stub stays in stub_ until the destructor.
bool AgentPort::Listen(Handler *handler) {
  handler_ = handler;
  int ret = rpc_port_stub_create(&stub_, proto::kPortName);
  if (ret != RPC_PORT_ERROR_NONE) {
    dlog_print(DLOG_ERROR, tag_, "cannot create the port stub (%d)", ret);
    return false;
  }
  // The callbacks are set before listening starts, so that the first client already meets the
  // access check and is recorded.
  rpc_port_stub_set_access_cb(stub_, OnAccessCb, this);
  rpc_port_stub_add_connected_event_cb(stub_, OnConnectedCb, this);
  rpc_port_stub_add_disconnected_event_cb(stub_, OnDisconnectedCb, this);
  rpc_port_stub_add_received_event_cb(stub_, OnReceivedCb, this);
  ret = rpc_port_stub_listen(stub_);
  if (ret != RPC_PORT_ERROR_NONE) {
    // The stub logged the cause at its level. The usual one is a race
    // that is no fault: two clients started an agent at once and the
    // other instance listens first.
    dlog_print(DLOG_DEBUG, tag_, "cannot listen (%d)", ret);
    return false;
  }
  // Armed before any client exists, so an agent that nobody connects to also exits.
  ArmIdleTimer();
  return true;
}

void AgentPort::ArmIdleTimer() {
  if (idle_ms_ <= 0 || idle_timer_ != nullptr) return;
  // Ecore takes seconds: 1500 ms becomes 1.5. The division is by a double, which keeps the
  // fraction.
  idle_timer_ = ecore_timer_add(idle_ms_ / 1000.0, OnIdleTimer, this);
}

Eina_Bool AgentPort::OnIdleTimer(void *self) {
  auto *port = static_cast<AgentPort *>(self);
  // Returning ECORE_CALLBACK_CANCEL makes Ecore delete the timer, so the pointer is dropped here;
  // otherwise the destructor or OnConnectedCb would delete it a second time.
  port->idle_timer_ = nullptr;
  if (port->clients_.empty()) {
    dlog_print(DLOG_INFO, port->tag_, "no client for %d ms: exiting", port->idle_ms_);
    ecore_main_loop_quit();
  }
  return ECORE_CALLBACK_CANCEL;
}

// The platform's own rule (clients of our user only), keeping who asked for
// the connected event that follows at once.
bool AgentPort::OnAccessCb(const char *sender, int pid, int uid, void *self) {
  auto *port = static_cast<AgentPort *>(self);
  port->accepting_ = Peer{pid, uid};
  if (static_cast<uid_t>(uid) == geteuid()) return true;
  dlog_print(DLOG_WARN, port->tag_, "refusing %s (pid %d): uid %d is not ours", sender ? sender : "", pid, uid);
  return false;
}

bool AgentPort::PeerOf(const std::string &instance, Peer *peer) const {
  auto it = clients_.find(instance);
  if (it == clients_.end()) return false;
  *peer = it->second.peer;
  return true;
}

void AgentPort::OnConnectedCb(const char *sender, const char *instance, void *self) {
  auto *port = static_cast<AgentPort *>(self);
  // The entry is filled before the handler hears of the client, so PeerOf already works inside
  // OnConnected.
  Client &client = port->clients_[instance];
  client.sender = sender ? sender : "";
  client.peer = port->accepting_;
  // Cleared once used, so that these ids are not credited to a later connection.
  port->accepting_ = Peer();
  if (port->idle_timer_) {
    ecore_timer_del(port->idle_timer_);
    port->idle_timer_ = nullptr;
  }
  dlog_print(DLOG_DEBUG, port->tag_, "client connected: %s", instance);
  port->handler_->OnConnected(instance, client.sender);
}

void AgentPort::OnDisconnectedCb(const char *sender, const char *instance, void *self) {
  auto *port = static_cast<AgentPort *>(self);
  // An instance that was never recorded, or is already gone, is not reported to the handler. For a
  // known one the entry goes first, so PeerOf and SendEvent return false for it inside
  // OnDisconnected.
  if (port->clients_.erase(instance) == 0) return;
  dlog_print(DLOG_DEBUG, port->tag_, "client disconnected: %s", instance);
  port->handler_->OnDisconnected(instance);
  if (port->clients_.empty()) port->ArmIdleTimer();
}

int AgentPort::OnReceivedCb(const char *sender, const char *instance, rpc_port_h port, void *self) {
  auto *agent = static_cast<AgentPort *>(self);
  rpc_port_parcel_h parcel = nullptr;
  if (rpc_port_parcel_create_from_port(&parcel, port) != RPC_PORT_ERROR_NONE || parcel == nullptr) {
    dlog_print(DLOG_WARN, agent->tag_, "no parcel from %s", instance);
    return -1;
  }
  int ret = agent->HandleParcel(instance, port, parcel);
  rpc_port_parcel_destroy(parcel);
  return ret;
}

// The reply bundle remains the caller's to free, and may be null for requests that return only a
// code.
void AgentPort::Reply(rpc_port_h port, int ret, bundle *reply) {
  rpc_port_parcel_h parcel = nullptr;
  if (rpc_port_parcel_create(&parcel) != RPC_PORT_ERROR_NONE) return;
  wire::WriteResult(parcel, reply, ret);
  int sent = rpc_port_parcel_send(parcel, port);
  if (sent != RPC_PORT_ERROR_NONE) dlog_print(DLOG_WARN, tag_, "reply not sent (%d)", sent);
  rpc_port_parcel_destroy(parcel);
}

// Returns non-zero to end the connection (a request that cannot be part of
// the protocol).
int AgentPort::HandleParcel(const std::string &instance, rpc_port_h port, rpc_port_parcel_h parcel) {
  auto it = clients_.find(instance);
  if (it == clients_.end()) return -1;
  Client &client = it->second;
  int32_t msg_id = -1;
  if (wire::ReadId(parcel, &msg_id) != RPC_PORT_ERROR_NONE) {
    dlog_print(DLOG_WARN, tag_, "request without a message id from %s", instance.c_str());
    return -1;
  }
  switch (msg_id) {
    case proto::kSetCb: {
      wire::Delegate delegate;
      if (wire::ReadDelegate(parcel, &delegate) != RPC_PORT_ERROR_NONE) {
        dlog_print(DLOG_WARN, tag_, "malformed set_cb from %s", instance.c_str());
        Reply(port, RPC_PORT_ERROR_INVALID_PARAMETER, nullptr);
        return 0;
      }
      // One delegate is held per client: a new kSetCb replaces the last, while a malformed one
      // returned above and left it in force.
      client.has_delegate = true;
      client.delegate_id = delegate.id;
      client.seq_id = delegate.seq_id;
      client.once = delegate.once;
      Reply(port, 0, nullptr);
      return 0;
    }
    case proto::kUnsetCb:
      client.has_delegate = false;
      Reply(port, 0, nullptr);
      return 0;
    case proto::kSend:
    case proto::kGet: {
      bundle *request = nullptr;
      if (rpc_port_parcel_read_bundle(parcel, &request) != RPC_PORT_ERROR_NONE || request == nullptr) {
        dlog_print(DLOG_WARN, tag_, "request without a bundle from %s", instance.c_str());
        // A kGet is answered with a bundle even on failure, here an empty one; kSend gets only the
        // code.
        bundle *empty = msg_id == proto::kGet ? bundle_create() : nullptr;
        Reply(port, RPC_PORT_ERROR_INVALID_PARAMETER, empty);
        if (empty) bundle_free(empty);
        return 0;
      }
      bundle *reply = msg_id == proto::kGet ? bundle_create() : nullptr;
      // The handler fills reply in place, null for kSend. Both bundles are freed after the answer
      // is sent, so it must not keep either pointer.
      int ret = handler_->OnRequest(instance, request, reply);
      Reply(port, ret, reply);
      if (reply) bundle_free(reply);
      bundle_free(request);
      return 0;
    }
    case proto::kSendAsync:
    case proto::kSendData: {
      // One-way messages get no reply: a malformed one is logged and dropped, and the connection
      // stays open.
      std::vector<uint8_t> &array = array_;
      if (msg_id == proto::kSendData) {
        int count = -1;
        if (rpc_port_parcel_read_array_count(parcel, &count) != RPC_PORT_ERROR_NONE || count < 0) {
          dlog_print(DLOG_WARN, tag_, "malformed send_data from %s", instance.c_str());
          return 0;
        }
        // The frame check bounded count by the frame's size. Blocks of one
        // size follow each other, so this mostly neither allocates nor
        // clears.
        array.resize(static_cast<size_t>(count));
        // The parcel is read in order: count, bytes, then the bundle.
        if (rpc_port_parcel_read_bytes(parcel, array.data(), static_cast<unsigned int>(count)) != RPC_PORT_ERROR_NONE) {
          dlog_print(DLOG_WARN, tag_, "truncated send_data from %s", instance.c_str());
          return 0;
        }
      }
      bundle *request = nullptr;
      if (rpc_port_parcel_read_bundle(parcel, &request) != RPC_PORT_ERROR_NONE || request == nullptr) {
        dlog_print(DLOG_WARN, tag_, "one-way request without a bundle from %s", instance.c_str());
        return 0;
      }
      // The null array tells kSendAsync from a kSendData with no bytes. The buffer is reused by
      // the next message, so the handler must copy what it wants to keep.
      handler_->OnOneWay(instance, request, msg_id == proto::kSendData ? &array : nullptr);
      bundle_free(request);
      // An unusually large array is not kept for the next one.
      if (array.capacity() > kKeptArrayBytes) std::vector<uint8_t>().swap(array);
      return 0;
    }
    default:
      dlog_print(DLOG_WARN, tag_, "unknown message id %d from %s: closing", msg_id, instance.c_str());
      return -1;
  }
}

// Returns false when the client is unknown, has no delegate set or the parcel cannot be sent. The
// event bundle is not freed here.
bool AgentPort::SendEvent(const std::string &instance, bundle *event, const char *text) {
  auto it = clients_.find(instance);
  if (it == clients_.end() || !it->second.has_delegate) return false;
  rpc_port_h port = nullptr;
  if (rpc_port_stub_get_port(stub_, RPC_PORT_PORT_CALLBACK, instance.c_str(), &port) != RPC_PORT_ERROR_NONE)
    return false;
  rpc_port_parcel_h parcel = nullptr;
  if (rpc_port_parcel_create(&parcel) != RPC_PORT_ERROR_NONE) return false;
  wire::Delegate delegate;
  delegate.id = it->second.delegate_id;
  delegate.seq_id = it->second.seq_id;
  delegate.once = it->second.once;
  wire::WriteCallback(parcel, delegate, text ? text : "", event);
  int ret = rpc_port_parcel_send(parcel, port);
  rpc_port_parcel_destroy(parcel);
  // A once delegate is used up by this event; further calls return false until the client sends
  // another kSetCb.
  if (it->second.once) it->second.has_delegate = false;
  return ret == RPC_PORT_ERROR_NONE;
}

// Leaves clients_ untouched: the entry is removed in OnDisconnectedCb.
void AgentPort::Disconnect(const std::string &instance) {
  if (stub_) rpc_port_stub_disconnect(stub_, instance.c_str());
}

}  // namespace agent
}  // namespace velmora
