// A proxy handle of the library driven directly, with a record of its
// connection events and of the events its delegates receive.
#ifndef VELMORA_TESTS_RELIABILITY_PROXY_CLIENT_H
#define VELMORA_TESTS_RELIABILITY_PROXY_CLIENT_H

#include <string>
#include <vector>

#include <VelmoraAIAppProxy.h>
#include <bundle.h>

namespace reltest {

class ProxyClient {
 public:
  ProxyClient() = default;
  ~ProxyClient();
  ProxyClient(const ProxyClient &) = delete;
  ProxyClient &operator=(const ProxyClient &) = delete;

  // Creates the handle for agent app_id, connects and runs the loop until the
  // connected event (false when it did not come).
  bool Connect(const std::string &app_id);
  // Registers a delegate recording into calls (a synchronous set_cb); the
  // agent's return value.
  int Register();

  rpc_port_proxy_VelmoraAIAppPort_h h = nullptr;
  rpc_port_VelmoraAIAppPort_response_cb_h delegate = nullptr;
  int connected = 0;
  int disconnected = 0;
  int rejected = 0;
  // One entry per delegate call: "<text>|<key>=<value>;..." ("(null)" for a
  // missing text or bundle).
  std::vector<std::string> calls;
};

}  // namespace reltest

#endif
