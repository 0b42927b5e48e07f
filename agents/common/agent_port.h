// The agent side of the "VelmoraAIAppPort" port, shared by the reference
// agents: listens under the process's app id, decodes the requests of the
// agent port protocol, keeps each client's response delegate and sends
// events to it, and exits the main loop a while after the last client left.
#ifndef VELMORA_AGENTS_AGENT_PORT_H
#define VELMORA_AGENTS_AGENT_PORT_H

#include <Ecore.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <bundle.h>
#include <rpc_port.h>

namespace velmora {
namespace agent {

// What an agent implements. Every call runs on the main loop.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void OnConnected(const std::string &instance, const std::string &sender) {}
  virtual void OnDisconnected(const std::string &instance) {}
  // A synchronous request (send, or get when reply is not null: fill reply).
  // The return value goes back to the application.
  virtual int OnRequest(const std::string &instance, bundle *request, bundle *reply) = 0;
  // A one-way request (send_async; send_data with its bytes in array).
  virtual void OnOneWay(const std::string &instance, bundle *request, const std::vector<uint8_t> *array) = 0;
};

class AgentPort {
 public:
  // tag: the log tag of the agent.
  explicit AgentPort(const char *tag);
  ~AgentPort();
  AgentPort(const AgentPort &) = delete;
  AgentPort &operator=(const AgentPort &) = delete;

  // Starts listening; false (logged) when the port cannot be served.
  bool Listen(Handler *handler);

  // Sends an event bundle to the delegate registered by instance, with text
  // as the message's text. False when the client has no delegate or the
  // send failed.
  bool SendEvent(const std::string &instance, bundle *event, const char *text);
  void Disconnect(const std::string &instance);
  size_t ClientCount() const { return clients_.size(); }

  // The process at the other end of a connection, as the kernel reported it
  // when it connected (SO_PEERCRED).
  struct Peer {
    int pid = -1;
    int uid = -1;
  };
  // False for an unknown instance.
  bool PeerOf(const std::string &instance, Peer *peer) const;

  // Quits the main loop idle_ms after the last client has gone (and after
  // start when no client comes). VELMORA_AGENT_IDLE_TIMEOUT_MS overrides the
  // default; 0 never quits.
  void SetIdleTimeout(int idle_ms) { idle_ms_ = idle_ms; }

 private:
  struct Client {
    std::string sender;
    Peer peer;
    bool has_delegate = false;
    int delegate_id = 0;
    int seq_id = 0;
    bool once = false;
  };

  static bool OnAccessCb(const char *sender, int pid, int uid, void *self);
  static void OnConnectedCb(const char *sender, const char *instance, void *self);
  static void OnDisconnectedCb(const char *sender, const char *instance, void *self);
  static int OnReceivedCb(const char *sender, const char *instance, rpc_port_h port, void *self);
  static Eina_Bool OnIdleTimer(void *self);
  int HandleParcel(const std::string &instance, rpc_port_h port, rpc_port_parcel_h parcel);
  void Reply(rpc_port_h port, int ret, bundle *reply);
  void ArmIdleTimer();

  const char *tag_;
  rpc_port_stub_h stub_ = nullptr;
  Handler *handler_ = nullptr;
  std::map<std::string, Client> clients_;
  std::vector<uint8_t> array_;  // the char array of the send_data being handled, reused
  Peer accepting_;  // from the access check to the connected event that follows it
  int idle_ms_ = 60000;
  Ecore_Timer *idle_timer_ = nullptr;
};

}  // namespace agent
}  // namespace velmora

#endif
