/*
 * Records what a proxy handle reports, for tests that talk to an agent directly. Connect and
 * Register pass the client as user data, and the callbacks use it to count connection events and
 * append each delegate call to calls as text. Connect comes first, because Register needs its
 * handle.
 */
#include "proxy_client.h"

#include "test_env.h"

namespace reltest {

namespace {

ProxyClient *Of(void *user_data) { return static_cast<ProxyClient *>(user_data); }

void OnConnected(rpc_port_proxy_VelmoraAIAppPort_h, void *ud) { ++Of(ud)->connected; }
void OnDisconnected(rpc_port_proxy_VelmoraAIAppPort_h, void *ud) { ++Of(ud)->disconnected; }
void OnRejected(rpc_port_proxy_VelmoraAIAppPort_h, void *ud) { ++Of(ud)->rejected; }

struct Collect {
  bundle *b;
  std::string *out;
};

// Called once per bundle entry, adding "key=value;" to the text: a method entry holding "first",
// sent by "agent", ends up as "agent|method=first;". A value that is not a string shows as "?".
void AddEntry(const char *key, int type, void *data) {
  auto *c = static_cast<Collect *>(data);
  char *value = nullptr;
  if (type == BUNDLE_TYPE_STR) bundle_get_str(c->b, key, &value);
  *c->out += std::string(key) + "=" + (value != nullptr ? value : "?") + ";";
}

void OnEvent(void *ud, const char *text, bundle *data) {
  std::string entry = std::string(text != nullptr ? text : "(null)") + "|";
  if (data == nullptr) {
    entry += "(null)";
  } else {
    Collect c{data, &entry};
    bundle_foreach(data, AddEntry, &c);
  }
  Of(ud)->calls.push_back(entry);
}

}  // namespace

ProxyClient::~ProxyClient() {
  if (h != nullptr) rpc_port_proxy_VelmoraAIAppPort_destroy(h);
}

bool ProxyClient::Connect(const std::string &app_id) {
  rpc_port_proxy_VelmoraAIAppPort_callback_s callbacks = {OnConnected, OnDisconnected, OnRejected};
  if (rpc_port_proxy_VelmoraAIAppPort_create(app_id.c_str(), &callbacks, this, &h) != 0) return false;
  if (rpc_port_proxy_VelmoraAIAppPort_connect(h) != 0) return false;
  // A rejection also ends the wait, so a refused client fails at once instead of running into the
  // timeout.
  return vtest::RunLoopUntil([this] { return connected > 0 || rejected > 0; }) && connected == 1;
}

int ProxyClient::Register() {
  delegate = rpc_port_VelmoraAIAppPort_response_cb_create(OnEvent, false, this);
  return rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb(h, delegate);  // the handle owns it now
}

}  // namespace reltest
