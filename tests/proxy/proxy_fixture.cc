/*
 * Gives every test its own fake agent and records what the proxy reports. SetUp starts the agent
 * under a fresh id, Create makes a handle for that id, and Connect runs the loop until the
 * connected event has been counted. Events and delegate calls are both stored through the user
 * data pointer, so that pointer must lead to the matching record type. TearDown destroys handle_
 * before the agent; a test that destroys it earlier must set it to null.
 */
#include "proxy_fixture.h"

namespace vtest {

namespace {

void OnConnected(rpc_port_proxy_VelmoraAIAppPort_h h, void *user_data) {
  auto *e = static_cast<Events *>(user_data);
  e->connected++;
  e->last_handle = h;
  e->last_user_data = user_data;
}

void OnDisconnected(rpc_port_proxy_VelmoraAIAppPort_h h, void *user_data) {
  auto *e = static_cast<Events *>(user_data);
  e->disconnected++;
  e->last_handle = h;
}

void OnRejected(rpc_port_proxy_VelmoraAIAppPort_h h, void *user_data) {
  auto *e = static_cast<Events *>(user_data);
  e->rejected++;
  e->last_handle = h;
}

struct CollectCtx {
  bundle *b;
  Entries *out;
};

// Reads every type other than a string as bytes, and copies them by size so that embedded zeros
// survive.
void Collect(const char *key, int type, void *data) {
  auto *ctx = static_cast<CollectCtx *>(data);
  Entry e{key, type, std::string()};
  if (type == BUNDLE_TYPE_STR) {
    char *s = nullptr;
    bundle_get_str(ctx->b, key, &s);
    if (s) e.value = s;
  } else {
    void *bytes = nullptr;
    size_t size = 0;
    bundle_get_byte(ctx->b, key, &bytes, &size);
    if (bytes) e.value.assign(static_cast<const char *>(bytes), size);
  }
  ctx->out->push_back(e);
}

// Counts across the whole process: the first test gets an id ending in agent1, the next one
// agent2.
int g_test_counter = 0;

}  // namespace

rpc_port_proxy_VelmoraAIAppPort_callback_s kRecordingCallbacks = {OnConnected, OnDisconnected, OnRejected};

Entries BundleEntries(bundle *b) {
  Entries out;
  if (b == nullptr) return out;
  CollectCtx ctx{b, &out};
  bundle_foreach(b, Collect, &ctx);
  return out;
}

bundle *MakeBundle(const std::vector<std::pair<std::string, std::string>> &kv) {
  bundle *b = bundle_create();
  for (const auto &p : kv) bundle_add_str(b, p.first.c_str(), p.second.c_str());
  return b;
}

void RecordDelegateCall(void *user_data, const char *text, bundle *data) {
  auto *calls = static_cast<std::vector<DelegateCall> *>(user_data);
  // Copies text and data, as the record outlives the call. A null text is stored as an empty
  // string.
  calls->push_back(DelegateCall{user_data, text ? text : "", BundleEntries(data)});
}

void ProxyTest::SetUp() {
  app_id_ = "org.velmora.test.agent" + std::to_string(++g_test_counter);
  agent_.reset(new FakeAgent(app_id_));
}

void ProxyTest::TearDown() {
  if (handle_ != nullptr) {
    EXPECT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_destroy(handle_));
  }
  handle_ = nullptr;
  agent_.reset();
}

void ProxyTest::Create() {
  ASSERT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_create(app_id_.c_str(), &kRecordingCallbacks, &events_, &handle_));
  ASSERT_NE(nullptr, handle_);
}

void ProxyTest::Connect() {
  Create();
  ASSERT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_connect(handle_));
  ASSERT_TRUE(RunLoopUntil([this] { return events_.connected > 0; }));
}

rpc_port_VelmoraAIAppPort_response_cb_h ProxyTest::Register(bool once) {
  rpc_port_VelmoraAIAppPort_response_cb_h d =
      rpc_port_VelmoraAIAppPort_response_cb_create(RecordDelegateCall, once, &calls_);
  // EXPECT is used because the ASSERT macros cannot be used in a function that returns a value.
  EXPECT_NE(nullptr, d);
  EXPECT_EQ(0, rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb(handle_, d));
  return d;
}

}  // namespace vtest
