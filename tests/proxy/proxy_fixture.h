// Shared by the proxy tests: a fake agent, a proxy handle to it and a record
// of the connection callbacks and delegate calls.
#ifndef VELMORA_TESTS_PROXY_FIXTURE_H
#define VELMORA_TESTS_PROXY_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <VelmoraAIAppProxy.h>
#include <base_common.h>
#include <bundle.h>

#include "fake_agent.h"
#include "test_env.h"

namespace vtest {

constexpr const char kProxyTag[] = "RPC_PORT_PROXY";

// The prefix of a proxy log line logged by function `func`.
inline std::string ProxyPrefix(const std::string &func) { return "VelmoraAIAppProxy: " + func + "("; }

// Every entry of a bundle, in order.
Entries BundleEntries(bundle *b);
// A bundle holding the string entries.
bundle *MakeBundle(const std::vector<std::pair<std::string, std::string>> &kv);

struct Events {
  int connected = 0;
  int disconnected = 0;
  int rejected = 0;
  rpc_port_proxy_VelmoraAIAppPort_h last_handle = nullptr;
  void *last_user_data = nullptr;
};

struct DelegateCall {
  void *user_data;
  std::string text;
  Entries data;
};

// Records each delegate call in the std::vector<DelegateCall> given as user data.
void RecordDelegateCall(void *user_data, const char *text, bundle *data);

extern rpc_port_proxy_VelmoraAIAppPort_callback_s kRecordingCallbacks;

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Creates handle_ for the agent with the recording callbacks.
  void Create();
  // Create(), connect, and run the loop until the connected callback ran.
  void Connect();
  // Registers a new delegate (recording into calls_) through handle_.
  rpc_port_VelmoraAIAppPort_response_cb_h Register(bool once = false);

  std::string app_id_;
  std::unique_ptr<FakeAgent> agent_;
  rpc_port_proxy_VelmoraAIAppPort_h handle_ = nullptr;
  Events events_;
  std::vector<DelegateCall> calls_;
};

}  // namespace vtest

#endif
