// A scriptable agent for tests: a separate process (the fake-agent
// executable) serving the agent side of the "VelmoraAIAppPort" port with the
// stub API, driven and observed by the test through a control socket.
//
// The agent decodes every request of the agent port wire protocol
// (message ids 2..7) and records it; it answers the synchronous ones
// (2 set_cb, 3 unset_cb, 4 send, 5 get) with a result message (id 0) carrying
// the return value chosen by the rules below (and, for get, a reply bundle
// before the return value), and sends nothing for 6 send_async and
// 7 send_data. It can send callback messages (id 1) and stray parcels, drop
// connections, reject new ones, or kill itself in the middle of a call.
//
// Control calls are synchronous: when one returns, the agent has applied the
// rule or written the message to the socket. Calls that make the agent send
// something to the application do not run the test's main loop: the test
// then pumps it (vtest::RunLoopUntil) to receive.
#ifndef VELMORA_TESTS_FAKE_AGENT_H
#define VELMORA_TESTS_FAKE_AGENT_H

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>
#include "velmora_ai_protocol.h"

namespace vtest {

// One bundle entry, in bundle order. type is BUNDLE_TYPE_STR or
// BUNDLE_TYPE_BYTE; value holds the string or the raw bytes.
struct Entry {
  std::string key;
  int type;
  std::string value;
};
using Entries = std::vector<Entry>;

// Builds string entries: Str({{"method", "asr_send_result"}, {"event", "0"}}).
Entries Str(const std::vector<std::pair<std::string, std::string>> &kv);

// A request as the agent decoded it.
struct Request {
  int msg_id = -1;         // 2..7
  std::string instance;    // the stub's instance of the connection
  std::string sender;      // the stub's sender of the connection
  Entries bundle;          // the request bundle (send, get, send_async, send_data)
  bool has_array = false;  // send_data only
  std::string array;       // send_data: the char array's bytes
  int delegate_id = 0;     // set_cb only
  int seq_id = 0;          // set_cb only
  bool once = false;       // set_cb only
  // Value of a string entry of the bundle, or "" (found: whether it exists).
  std::string Get(const std::string &key, bool *found = nullptr) const;
  // Value of "method", or "".
  std::string Method() const { return Get(velmora::protocol::kKeyMethod); }
};

// What the agent does on receiving a synchronous request matched by a rule.
enum class Action {
  kReply,       // answer (default)
  kNoReply,     // never answer this request
  kDrop,        // close the connection instead of answering
  kKill,        // SIGKILL the agent process instead of answering
  kStrayFirst,  // write a main-port parcel with message id 1, then answer
  kFloodFirst,  // send the events set with SetFlood to this connection, then answer
};

class FakeAgent {
 public:
  // Starts the agent process, listening as app_id in vtest::RuntimeDir(),
  // and returns once it listens. The process is killed and reaped by the
  // destructor.
  explicit FakeAgent(const std::string &app_id);
  ~FakeAgent();
  FakeAgent(const FakeAgent &) = delete;
  FakeAgent &operator=(const FakeAgent &) = delete;

  pid_t pid() const;
  const std::string &app_id() const;
  // Path of the fake-agent executable (for a package's exec=).
  static std::string ExecutablePath();
  // Whether the agent process is still running. Once it has ended, how
  // (when given) receives "exited with status N" or "died of signal N".
  // Ecore reaps every child of the test process when the main loop runs;
  // the end is taken from its report then, so a crash is never missed.
  bool Running(std::string *how = nullptr);

  // ---- rules, for requests that arrive after the call returns ----
  // Return value for send and get requests whose "method" is method
  // (method "" = every method without a rule of its own). Default 0.
  void SetReturn(const std::string &method, int ret);
  // Reply bundle of get requests whose "method" is method. Default: empty.
  void SetReplyBundle(const std::string &method, const Entries &reply);
  // Return values of set_cb and unset_cb. Default 0.
  void SetCbReturn(int ret);
  void SetUnsetCbReturn(int ret);
  // Action for synchronous requests whose "method" is method; the names
  // "#set_cb" and "#unset_cb" select those requests. Default kReply.
  void SetAction(const std::string &method, Action action);
  // Whether the access check accepts new connections. Default true.
  void SetAccept(bool accept);
  // Events that a request with the action kFloodFirst gets before its
  // answer: count callback messages as SendEvent sends them, each holding the
  // entries of event followed by the string entry counter_key = its index
  // (0, 1, ...). The stub queues what the socket cannot take. Default: none.
  void SetFlood(int count, const Entries &event, const std::string &counter_key);

  // ---- messages now ----
  // A callback message (id 1) with delegate id 1, the seq_id that the
  // connection's last set_cb registered and once = false, to the connection
  // `instance`, or to every connection that registered a delegate when
  // instance is "". text is the message's text field.
  void SendEvent(const Entries &event, const std::string &instance = "", const std::string &text = "fake-agent");
  // A callback message with an arbitrary header.
  void SendRawEvent(int msg_id, int delegate_id, int seq_id, bool once, const std::string &text, const Entries &event,
                    const std::string &instance = "");
  // A parcel holding only the int32 msg_id, on the main port.
  void SendStrayMain(int msg_id, const std::string &instance = "");
  // Ends the connection `instance` (every connection when "").
  void Disconnect(const std::string &instance = "");

  // ---- observation ----
  // Every request recorded so far, in arrival order.
  std::vector<Request> Requests();
  // Blocks (without running the test's main loop) until at least n requests
  // have been recorded or timeout_ms passes; returns whether they were.
  bool WaitForRequests(size_t n, int timeout_ms = 5000);
  // Forgets the recorded requests.
  void ClearRequests();
  // Number of live connections, and the instances of live connections.
  int ConnectionCount();
  std::vector<std::string> Instances();
  // Blocks (without running the test's main loop) until the agent counts n
  // live connections or timeout_ms passes; returns whether it does. For
  // changes the agent sees on its own, such as a proxy destroyed by the test.
  bool WaitForConnectionCount(int n, int timeout_ms = 5000);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vtest

#endif
