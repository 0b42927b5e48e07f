// The fake-agent process: serves the agent side of "VelmoraAIAppPort" under
// VELMORA_APP_ID and follows the rules the test sets over the control socket
// whose fd is given in VELMORA_FAKE_AGENT_FD. Without that variable (started
// on demand through a package's exec=) it serves with the default rules.
//
// Nothing here ever blocks on the test: records and acks are queued and
// written as the control socket takes them, because the test may itself be
// blocked in a synchronous call waiting for this agent.
#include <Ecore.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <bundle.h>
#include <rpc_port.h>

#include "fake_agent.h"
#include "fake_agent_control.h"
#include "velmora_ai_protocol_wire.h"

namespace proto = velmora::protocol;

namespace {

using vtest::Action;
using vtest::Entries;
using vtest::Entry;
using vtest::Request;
namespace ctl = vtest::control;

// What the agent remembers of one client, keyed by the stub's instance name. seq_id is 0 until a
// set_cb arrives, and has_delegate decides whether an event addressed to all connections reaches
// this one.
struct Connection {
  std::string instance;
  std::string sender;
  int seq_id = 0;  // of the last set_cb
  bool has_delegate = false;
};

// State shared by the stub callbacks and the control handler: rules written by HandleCommand, read
// by OnReceived.
struct Agent {
  rpc_port_stub_h stub = nullptr;
  int control_fd = -1;
  Ecore_Fd_Handler *control_handler = nullptr;
  // Bytes received on the control socket that do not yet form a whole frame; OnControl removes
  // complete frames from the front.
  std::vector<uint8_t> in;
  // Records and acks in one first-in, first-out queue, so the test reads them in the order the
  // agent produced them.
  std::deque<uint8_t> out;

  // In these three maps the key is a request's method, and the key "" is the fallback that Rule()
  // uses when the method has no entry.
  std::map<std::string, int> returns;
  std::map<std::string, Entries> replies;
  std::map<std::string, Action> actions;
  int cb_return = 0;
  int unset_cb_return = 0;
  // Consulted only by OnAccess when a client connects; changing it leaves established connections
  // alone.
  bool accept = true;
  std::vector<Connection> connections;
  int flood_count = 0;
  Entries flood_event;
  std::string flood_key;
};

// The callbacks are registered with null user data and reach their state through this one object.
Agent g;

// ---- control output ----

void UpdateControlFlags() {
  if (g.control_handler == nullptr) return;
  int flags = ECORE_FD_READ;
  // Write interest is kept only while output is waiting. An idle socket is nearly always writable,
  // so leaving the flag on would wake the main loop continuously.
  if (!g.out.empty()) flags |= ECORE_FD_WRITE;
  ecore_main_fd_handler_active_set(g.control_handler, static_cast<Ecore_Fd_Handler_Flags>(flags));
}

// Writes what the socket takes now; false when the test side is gone.
bool FlushSome() {
  // Copies up to 64 KiB at a time out of the deque, whose storage is not contiguous, and removes
  // only the bytes send() accepted. With 100000 bytes queued, a socket that takes everything gets
  // 65536 and then 34464. Returning true means either drained or full for now, so callers check
  // g.out to tell the two apart.
  while (!g.out.empty()) {
    uint8_t chunk[65536];
    size_t n = 0;
    for (auto it = g.out.begin(); it != g.out.end() && n < sizeof chunk; ++it) chunk[n++] = *it;
    ssize_t w = send(g.control_fd, chunk, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (w <= 0) return false;
    g.out.erase(g.out.begin(), g.out.begin() + w);
  }
  return true;
}

// Tries to write at once and leaves the rest to OnControl through the write flag. Without a
// control socket the frame is dropped, so g.out stays empty when the agent runs on its own.
void Queue(ctl::Writer &w) {
  if (g.control_fd < 0) return;
  std::vector<uint8_t> &frame = w.Frame();
  g.out.insert(g.out.end(), frame.begin(), frame.end());
  if (!FlushSome()) {
    ecore_main_loop_quit();
    return;
  }
  UpdateControlFlags();
}

// Before the agent kills itself: give the test what was queued, waiting a
// bounded time for the socket to take it.
void FlushBlocking(int timeout_ms) {
  // Each round costs 50 ms of the budget even if poll() returns early, so 2000 allows at most 40
  // rounds.
  while (g.control_fd >= 0 && !g.out.empty() && timeout_ms > 0) {
    if (!FlushSome()) return;
    if (g.out.empty()) return;
    struct pollfd p = {g.control_fd, POLLOUT, 0};
    poll(&p, 1, 50);
    timeout_ms -= 50;
  }
}

// Answers one control command. The strings are used only for the instance list; other acks carry a
// count of 0.
void Ack(int status = 0, const std::vector<std::string> &strings = {}) {
  ctl::Writer w(ctl::kAck);
  w.I32(status).I32(static_cast<int32_t>(strings.size()));
  for (const std::string &s : strings) w.Str(s);
  Queue(w);
}

// ---- bundles ----

struct CollectCtx {
  bundle *b;
  Entries *out;
};

// Called by bundle_foreach for each entry. Strings and byte arrays are copied into the Entry,
// because the bundle is freed after the conversion; an entry of another type keeps its key and
// type with an empty value.
void CollectEntry(const char *key, int type, void *data) {
  auto *ctx = static_cast<CollectCtx *>(data);
  Entry e{key, type, std::string()};
  if (type == BUNDLE_TYPE_STR) {
    char *s = nullptr;
    bundle_get_str(ctx->b, key, &s);
    if (s) e.value = s;
  } else if (type == BUNDLE_TYPE_BYTE) {
    void *bytes = nullptr;
    size_t size = 0;
    bundle_get_byte(ctx->b, key, &bytes, &size);
    if (bytes) e.value.assign(static_cast<const char *>(bytes), size);
  }
  ctx->out->push_back(std::move(e));
}

// A null bundle gives no entries, which is the normal case for set_cb and unset_cb requests.
Entries FromBundle(bundle *b) {
  Entries out;
  if (b == nullptr) return out;
  CollectCtx ctx{b, &out};
  bundle_foreach(b, CollectEntry, &ctx);
  return out;
}

// The caller owns the result and must free it. Byte entries keep their full length, while a string
// entry ends at its first NUL because it is passed as a C string.
bundle *ToBundle(const Entries &entries) {
  bundle *b = bundle_create();
  for (const Entry &e : entries) {
    if (e.type == BUNDLE_TYPE_BYTE)
      bundle_add_byte(b, e.key.c_str(), e.value.data(), e.value.size());
    else
      bundle_add_str(b, e.key.c_str(), e.value.c_str());
  }
  return b;
}

// ---- connections ----

Connection *FindConnection(const std::string &instance) {
  for (Connection &c : g.connections)
    if (c.instance == instance) return &c;
  return nullptr;
}

// Finds or creates the entry, so both the connected callback and a set_cb request can call it
// without making duplicates. The pointer goes into g.connections and is valid only until that
// vector next changes.
Connection *AddConnection(const char *sender, const char *instance) {
  std::string inst = instance ? instance : "";
  if (Connection *c = FindConnection(inst)) return c;
  Connection c;
  c.instance = inst;
  c.sender = sender ? sender : "";
  g.connections.push_back(c);
  return &g.connections.back();
}

void OnConnected(const char *sender, const char *instance, void *) { AddConnection(sender, instance); }

void OnDisconnected(const char *, const char *instance, void *) {
  std::string inst = instance ? instance : "";
  for (auto it = g.connections.begin(); it != g.connections.end(); ++it) {
    if (it->instance == inst) {
      g.connections.erase(it);
      return;
    }
  }
}

bool OnAccess(const char *, int, int, void *) { return g.accept; }

// Instances a control call addresses: the one named, or all ("").
std::vector<std::string> Targets(const std::string &instance, bool with_delegate_only) {
  std::vector<std::string> out;
  for (const Connection &c : g.connections) {
    if (!instance.empty() && c.instance != instance) continue;
    if (with_delegate_only && !c.has_delegate) continue;
    out.push_back(c.instance);
  }
  return out;
}

int SendParcel(rpc_port_parcel_h parcel, rpc_port_port_type_e type, const std::string &instance) {
  rpc_port_h port = nullptr;
  int ret = rpc_port_stub_get_port(g.stub, type, instance.c_str(), &port);
  // A lookup that reports success but gives no port must still count as a failure, hence -1 in
  // place of 0.
  if (ret != RPC_PORT_ERROR_NONE || port == nullptr) return ret != 0 ? ret : -1;
  return rpc_port_parcel_send(parcel, port);
}

// Builds, sends and frees one callback message. The header values are written as given, which lets
// SendRawEvent produce ids and sequence numbers the application does not expect.
int SendCallback(int msg_id, int delegate_id, int seq_id, bool once, const std::string &text, const Entries &event,
                 const std::string &instance) {
  rpc_port_parcel_h parcel = nullptr;
  rpc_port_parcel_create(&parcel);
  proto::wire::Delegate delegate;
  delegate.id = delegate_id;
  delegate.seq_id = seq_id;
  delegate.once = once;
  bundle *b = ToBundle(event);
  proto::wire::WriteCallback(parcel, delegate, text.c_str(), b, msg_id);
  bundle_free(b);
  int ret = SendParcel(parcel, RPC_PORT_PORT_CALLBACK, instance);
  rpc_port_parcel_destroy(parcel);
  return ret;
}

// Sends a parcel with nothing after the message id, on the port handed in.
int SendStray(int msg_id, rpc_port_h port) {
  rpc_port_parcel_h parcel = nullptr;
  rpc_port_parcel_create(&parcel);
  proto::wire::WriteId(parcel, msg_id);
  int ret = rpc_port_parcel_send(parcel, port);
  rpc_port_parcel_destroy(parcel);
  return ret;
}

// ---- requests ----

template <typename T>
const T *Rule(const std::map<std::string, T> &rules, const std::string &method) {
  auto it = rules.find(method);
  if (it == rules.end()) it = rules.find("");
  return it == rules.end() ? nullptr : &it->second;
}

std::string MethodOf(const Entries &entries) {
  for (const Entry &e : entries)
    if (e.key == proto::kKeyMethod && e.type == BUNDLE_TYPE_STR) return e.value;
  return std::string();
}

void PushRecord(const Request &r) {
  ctl::Writer w(ctl::kRecord);
  ctl::WriteRequest(w, r);
  Queue(w);
}

// Handles one request in a fixed order: decode, record, choose the action, then answer. Returning
// 0 keeps the connection, and a negative value ends it.
int OnReceived(const char *sender, const char *instance, rpc_port_h port, void *) {
  rpc_port_parcel_h parcel = nullptr;
  rpc_port_parcel_create_from_port(&parcel, port);
  if (parcel == nullptr) return -1;

  Request r;
  r.instance = instance ? instance : "";
  r.sender = sender ? sender : "";
  // An id that is never filled in stays -1, takes the default branch below, and is recorded
  // without an answer.
  int32_t msg_id = -1;
  proto::wire::ReadId(parcel, &msg_id);
  r.msg_id = msg_id;
  bundle *b = nullptr;
  switch (msg_id) {
    case proto::kSetCb: {
      proto::wire::Delegate delegate;
      delegate.id = 0;
      proto::wire::ReadDelegate(parcel, &delegate);
      r.delegate_id = delegate.id;
      r.seq_id = delegate.seq_id;
      r.once = delegate.once;
      Connection *c = AddConnection(sender, instance);
      // Stored before the action and return value are chosen, so a set_cb that is refused or left
      // unanswered still makes the connection a target for events.
      c->seq_id = delegate.seq_id;
      c->has_delegate = true;
      break;
    }
    case proto::kSendData: {
      int count = 0;
      // The array comes before the bundle in the parcel, so it has to be consumed first. A count
      // larger than the data ends at the first failed read, keeping the bytes read so far.
      rpc_port_parcel_read_array_count(parcel, &count);
      r.has_array = true;
      for (int i = 0; i < count; ++i) {
        char byte = 0;
        if (rpc_port_parcel_read_byte(parcel, &byte) != RPC_PORT_ERROR_NONE) break;
        r.array.push_back(byte);
      }
      rpc_port_parcel_read_bundle(parcel, &b);
      break;
    }
    case proto::kSend:
    case proto::kGet:
    case proto::kSendAsync:
      rpc_port_parcel_read_bundle(parcel, &b);
      break;
    default:
      break;
  }
  rpc_port_parcel_destroy(parcel);
  r.bundle = FromBundle(b);
  if (b) bundle_free(b);
  // Recorded before any action is taken, so the test also sees requests that are then dropped,
  // left unanswered or answered by killing the process.
  PushRecord(r);

  // The synchronous ids are contiguous, 2 to 5. Ids 6 and 7 leave here, so action rules never
  // apply to them.
  if (msg_id < proto::kSetCb || msg_id > proto::kGet) return 0;  // one-way or unknown: no answer

  std::string rule_name = msg_id == proto::kSetCb     ? "#set_cb"
                          : msg_id == proto::kUnsetCb ? "#unset_cb"
                                                      : MethodOf(r.bundle);
  Action action = Action::kReply;
  // The callback requests look up their exact name without the "" fallback, so an action set for
  // every method does not disturb delegate registration.
  if (msg_id == proto::kSetCb || msg_id == proto::kUnsetCb) {
    auto it = g.actions.find(rule_name);
    if (it != g.actions.end()) action = it->second;
  } else if (const Action *a = Rule(g.actions, rule_name)) {
    action = *a;
  }

  switch (action) {
    case Action::kNoReply:
      // The connection stays open, so the caller is left waiting for a result.
      return 0;
    case Action::kDrop:
      return -1;  // ends this connection
    case Action::kKill:
      // The record of this request may still be in g.out, which dies with the process, so it is
      // pushed out first.
      FlushBlocking(2000);
      raise(SIGKILL);
      return -1;
    case Action::kStrayFirst:
      // Goes out on the request's own port ahead of the result, so the caller meets it where it
      // expects its answer.
      SendStray(proto::kCallback, port);
      break;
    case Action::kFloodFirst: {
      // Works on a copy of the event with one extra entry at the end, whose value is rewritten for
      // each message: a count of 3 sends "0", "1" and "2". The first failed send stops the flood,
      // but the request is still answered afterwards.
      const Connection *c = FindConnection(r.instance);
      Entries event = g.flood_event;
      event.push_back(Entry{g.flood_key, BUNDLE_TYPE_STR, std::string()});
      for (int i = 0; c != nullptr && i < g.flood_count; ++i) {
        event.back().value = std::to_string(i);
        if (SendCallback(proto::kCallback, 1, c->seq_id, false, "fake-agent", event, r.instance) != 0) break;
      }
      break;
    }
    case Action::kReply:
      break;
  }

  int ret = 0;
  if (msg_id == proto::kSetCb) {
    ret = g.cb_return;
  } else if (msg_id == proto::kUnsetCb) {
    ret = g.unset_cb_return;
  } else if (const int *v = Rule(g.returns, rule_name)) {
    ret = *v;
  }

  rpc_port_parcel_h reply = nullptr;
  rpc_port_parcel_create(&reply);
  bundle *rb = nullptr;
  if (msg_id == proto::kGet) {
    const Entries *entries = Rule(g.replies, rule_name);
    // A get request always carries a bundle in its answer, an empty one if no rule matches; for
    // the other requests rb stays null.
    rb = ToBundle(entries ? *entries : Entries());
  }
  proto::wire::WriteResult(reply, rb, ret);
  if (rb != nullptr) bundle_free(rb);
  rpc_port_parcel_send(reply, port);
  rpc_port_parcel_destroy(reply);
  return 0;
}

// ---- control input ----

void HandleCommand(const uint8_t *payload, size_t size) {
  ctl::Reader rd(payload, size);
  uint8_t type = rd.Type();
  switch (type) {
    case ctl::kSetReturn: {
      std::string method = rd.Str();
      int ret = rd.I32();
      g.returns[method] = ret;
      break;
    }
    case ctl::kSetReplyBundle: {
      std::string method = rd.Str();
      g.replies[method] = rd.Ents();
      break;
    }
    case ctl::kSetCbReturn:
      g.cb_return = rd.I32();
      break;
    case ctl::kSetUnsetCbReturn:
      g.unset_cb_return = rd.I32();
      break;
    case ctl::kSetAction: {
      std::string method = rd.Str();
      g.actions[method] = static_cast<Action>(rd.I32());
      break;
    }
    case ctl::kSetAccept:
      g.accept = rd.I32() != 0;
      break;
    case ctl::kSendEvent: {
      Entries event = rd.Ents();
      std::string instance = rd.Str();
      std::string text = rd.Str();
      int status = 0;
      // Each connection gets its own registered seq_id. One failure does not stop the rest, and
      // the status reported is that of the last failure.
      for (const std::string &inst : Targets(instance, true)) {
        const Connection *c = FindConnection(inst);
        int ret = SendCallback(proto::kCallback, 1, c->seq_id, false, text, event, inst);
        if (ret != 0) status = ret;
      }
      Ack(status);
      return;
    }
    case ctl::kSendRawEvent: {
      int msg_id = rd.I32();
      int delegate_id = rd.I32();
      int seq_id = rd.I32();
      bool once = rd.I32() != 0;
      std::string text = rd.Str();
      Entries event = rd.Ents();
      std::string instance = rd.Str();
      int status = 0;
      // Unlike kSendEvent, this also targets connections that never registered a delegate.
      for (const std::string &inst : Targets(instance, false)) {
        int ret = SendCallback(msg_id, delegate_id, seq_id, once, text, event, inst);
        if (ret != 0) status = ret;
      }
      Ack(status);
      return;
    }
    case ctl::kSendStrayMain: {
      int msg_id = rd.I32();
      std::string instance = rd.Str();
      int status = 0;
      for (const std::string &inst : Targets(instance, false)) {
        rpc_port_h port = nullptr;
        rpc_port_stub_get_port(g.stub, RPC_PORT_PORT_MAIN, inst.c_str(), &port);
        int ret = port ? SendStray(msg_id, port) : -1;
        if (ret != 0) status = ret;
      }
      Ack(status);
      return;
    }
    case ctl::kDisconnect: {
      std::string instance = rd.Str();
      int status = 0;
      for (const std::string &inst : Targets(instance, false)) {
        int ret = rpc_port_stub_disconnect(g.stub, inst.c_str());
        if (ret != 0) status = ret;
      }
      Ack(status);
      return;
    }
    case ctl::kSetFlood:
      g.flood_count = rd.I32();
      g.flood_event = rd.Ents();
      g.flood_key = rd.Str();
      break;
    // Has no effect but its ack. Because records share the queue, every record queued earlier
    // reaches the test before that ack does.
    case ctl::kSync:
      break;
    case ctl::kListConnections:
      Ack(0, Targets("", false));
      return;
    default:
      Ack(-1);
      return;
  }
  // A payload that ran short makes the reader not ok, which is reported as -1.
  Ack(rd.ok() ? 0 : -1);
}

Eina_Bool OnControl(void *, Ecore_Fd_Handler *handler) {
  // Output goes first, so pending acks and records move on before new commands add to them.
  if (ecore_main_fd_handler_active_get(handler, ECORE_FD_WRITE)) {
    if (!FlushSome()) {
      g.control_handler = nullptr;  // cancelled by the return below
      ecore_main_loop_quit();
      return ECORE_CALLBACK_CANCEL;
    }
    UpdateControlFlags();
  }
  if (!ecore_main_fd_handler_active_get(handler, ECORE_FD_READ)) return ECORE_CALLBACK_RENEW;
  uint8_t buf[65536];
  ssize_t n = recv(g.control_fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return ECORE_CALLBACK_RENEW;
  if (n <= 0) {  // the test closed its end: stop
    // Cleared because returning CANCEL removes the handler: main() must not delete it again, and
    // UpdateControlFlags must not touch it.
    g.control_handler = nullptr;
    ecore_main_loop_quit();
    return ECORE_CALLBACK_CANCEL;
  }
  g.in.insert(g.in.end(), buf, buf + n);
  // A read may end inside a frame or hold several. If 16 bytes hold a frame with a 5-byte payload
  // and the start of one with 9, the first is handled and pos becomes 9; of the second only 3
  // payload bytes are there, so the loop stops and its 7 bytes stay for the next read.
  size_t pos = 0;
  while (g.in.size() - pos >= 4) {
    uint32_t len = ctl::FrameLength(&g.in[pos]);
    // After an impossible length the start of the next frame cannot be found, so the agent stops.
    if (len > ctl::kMaxFrame) {
      g.control_handler = nullptr;
      ecore_main_loop_quit();
      return ECORE_CALLBACK_CANCEL;
    }
    if (g.in.size() - pos - 4 < len) break;
    // The payload is passed as a pointer into g.in, so nothing called from HandleCommand may
    // modify that buffer.
    HandleCommand(&g.in[pos + 4], len);
    pos += 4 + len;
  }
  g.in.erase(g.in.begin(), g.in.begin() + static_cast<std::ptrdiff_t>(pos));
  return ECORE_CALLBACK_RENEW;
}

}  // namespace

int main() {
  // A client may vanish while a message is being written to it; with the signal ignored, the write
  // fails with an error and the agent lives on.
  signal(SIGPIPE, SIG_IGN);
  setenv("ECORE_NO_SYSTEM_MODULES", "1", 1);
  ecore_init();

  if (const char *fd = getenv(ctl::kFdEnv)) {
    g.control_fd = atoi(fd);
    // The descriptor had to survive the exec that started this process, but must not pass on to
    // programs started from here.
    fcntl(g.control_fd, F_SETFD, FD_CLOEXEC);
    g.control_handler = ecore_main_fd_handler_add(g.control_fd, ECORE_FD_READ, OnControl, nullptr, nullptr, nullptr);
  }

  int ret = rpc_port_stub_create(&g.stub, proto::kPortName);
  if (ret == RPC_PORT_ERROR_NONE) {
    // The callbacks are in place before listening starts, so the first client cannot arrive
    // unnoticed.
    rpc_port_stub_add_connected_event_cb(g.stub, OnConnected, nullptr);
    rpc_port_stub_add_disconnected_event_cb(g.stub, OnDisconnected, nullptr);
    rpc_port_stub_add_received_event_cb(g.stub, OnReceived, nullptr);
    rpc_port_stub_set_access_cb(g.stub, OnAccess, nullptr);
    ret = rpc_port_stub_listen(g.stub);
  }
  if (ret != RPC_PORT_ERROR_NONE) {
    std::fprintf(stderr, "fake-agent: cannot listen (%d)\n", ret);
    if (g.stub) rpc_port_stub_destroy(g.stub);
    ecore_shutdown();
    return 2;
  }

  // Sent only once listening has succeeded. On failure the process exits with status 2 and the
  // test never gets this frame.
  ctl::Writer ready(ctl::kReady);
  ready.I32(static_cast<int32_t>(getpid()));
  Queue(ready);

  ecore_main_loop_begin();

  // Null if OnControl already cancelled it. The handler goes before the descriptor it watches is
  // closed.
  if (g.control_handler) ecore_main_fd_handler_del(g.control_handler);
  rpc_port_stub_destroy(g.stub);
  if (g.control_fd >= 0) close(g.control_fd);
  ecore_shutdown();
  return 0;
}
