// The agent port's request decoding: the input's stream arrives as requests
// on the main port of a real connection to an AgentPort running in this
// process, from a client that then shuts its side for writing.
//
// The handler behind the port walks every request bundle and answers each
// request with an event to whatever delegate the stream registered, so that
// the event path runs on ids the input chose.
//
// Checked: requests reach the handler only while their client is connected,
// with a whole bundle (and the bytes of a send_data); the end of the stream
// ends the connection, and the port forgets the client.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <bundle.h>

#include "agent_port.h"
#include "fuzz_check.h"
#include "fuzz_peer.h"
#include "bundle_check.h"

namespace {

constexpr char kAgentId[] = "org.velmora.fuzz.agent-port";
constexpr size_t kMaxInput = 64 * 1024;

class EchoHandler : public velmora::agent::Handler {
 public:
  velmora::agent::AgentPort *port = nullptr;
  std::string instance;
  bool connected = false;
  bool disconnected = false;
  int requests = 0;

  void OnConnected(const std::string &inst, const std::string &sender) override {
    FUZZ_CHECK(!connected);
    connected = true;
    instance = inst;
  }
  void OnDisconnected(const std::string &inst) override {
    FUZZ_CHECK(connected && !disconnected && inst == instance);
    disconnected = true;
  }
  int OnRequest(const std::string &inst, bundle *request, bundle *reply) override {
    Check(inst, request);
    if (reply != nullptr) bundle_add_str(reply, "answer", "fuzz");
    port->SendEvent(inst, request, "org.velmora.fuzz.agent-port");
    return bundle_get_count(request);
  }
  void OnOneWay(const std::string &inst, bundle *request, const std::vector<uint8_t> *array) override {
    Check(inst, request);
    if (array != nullptr && !array->empty()) {
      volatile uint8_t last = array->back();
      (void)last;
    }
    port->SendEvent(inst, request, nullptr);
  }

 private:
  void Check(const std::string &inst, bundle *request) {
    FUZZ_CHECK(connected && !disconnected && inst == instance);
    FUZZ_CHECK(request != nullptr);
    FUZZ_CHECK(vtest::EveryEntryReadable(request));
    ++requests;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzpeer::Init(kAgentId);
  static EchoHandler *handler = [] {
    auto *h = new EchoHandler;
    h->port = new velmora::agent::AgentPort("FUZZ_AGENT");
    h->port->SetIdleTimeout(0);
    FUZZ_CHECK(h->port->Listen(h));
    return h;
  }();
  if (size == 0 || size > kMaxInput) return 0;

  handler->connected = handler->disconnected = false;
  handler->requests = 0;
  fuzzpeer::Link link;
  fuzzpeer::ConnectToStub(kAgentId, &link);
  fuzzpeer::PumpUntil([&] { return handler->connected; }, "connected event");

  fuzzpeer::SendAll(link.main, fuzzpeer::Stream(data, size));
  FUZZ_CHECK(shutdown(link.main, SHUT_WR) == 0);
  fuzzpeer::PumpUntil(
      [&] {
        fuzzpeer::Drain(link.main);
        fuzzpeer::Drain(link.callback);
        return handler->disconnected;
      },
      "end of the connection");
  FUZZ_CHECK(handler->port->ClientCount() == 0);
  link.Close();
  fuzzpeer::PumpIdle();
  return 0;
}
