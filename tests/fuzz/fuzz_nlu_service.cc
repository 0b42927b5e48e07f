// The NLU agent's bundle-level request handling, on its installed data.
//
// Input: a chunked stream (see fuzz_peer.h; the raw flag is ignored). Each
// chunk is one request: its first byte chooses send (0), get (1), one-way (2)
// or reconnect (3) in its low bits, bit 2 leaves the main loop alone after
// it (so that its events are still queued at the next request), and bit 7
// makes every value a byte value; the rest, split at NUL bytes, gives key, value, key, value... A
// request naming an absolute data root is skipped: it would load whatever
// folder of this machine the input names.
//
// Checked: events go only to the connected client, never after it has
// disconnected, and carry a "method"; get replies and events are whole
// bundles.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <bundle.h>

#include "fuzz_check.h"
#include "fuzz_peer.h"
#include "intent_engine.h"
#include "nlu_service.h"
#include "velmora_ai_protocol.h"
#include "bundle_check.h"

namespace proto = velmora::protocol;

namespace {

constexpr size_t kMaxInput = 64 * 1024;
constexpr char kClient[] = "org.example.app:1:1";

std::string g_connected;  // the instance that may receive events, or empty
int g_events = 0;

bool OnEvent(const std::string &instance, bundle *event) {
  FUZZ_CHECK(!g_connected.empty() && instance == g_connected);
  FUZZ_CHECK(event != nullptr);
  char *method = nullptr;
  FUZZ_CHECK(bundle_get_str(event, proto::kKeyMethod, &method) == BUNDLE_ERROR_NONE);
  FUZZ_CHECK(vtest::EveryEntryReadable(event));
  ++g_events;
  return true;
}

velmora::nlu::NluService *Service() {
  static velmora::nlu::NluService *service = [] {
    velmora::nlu::DataSet data;
    std::string error;
    if (velmora::nlu::DataSet::LoadFolder(VELMORA_FUZZ_NLU_DATA_DIR, &data, &error) !=
        velmora::nlu::FolderStatus::kLoaded) {
      std::fprintf(stderr, "cannot load the NLU data: %s\n", error.c_str());
      std::abort();
    }
    return new velmora::nlu::NluService(std::move(data), OnEvent);
  }();
  return service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzpeer::Init("org.velmora.fuzz.nlu-agent");
  velmora::nlu::NluService *service = Service();
  if (size == 0 || size > kMaxInput) return 0;

  std::vector<fuzzpeer::Bytes> chunks;
  std::vector<uint8_t> input(data, data + size);
  input[0] &= static_cast<uint8_t>(~fuzzpeer::kFlagRaw);
  fuzzpeer::Stream(input.data(), input.size(), &chunks);

  int generation = 1;
  g_connected = kClient;
  service->OnConnected(g_connected, "org.example.app");
  for (const fuzzpeer::Bytes &chunk : chunks) {
    if (chunk.empty()) continue;
    const int kind = chunk[0] & 3;
    const bool as_bytes = (chunk[0] & 0x80) != 0;
    if (kind == 3) {
      service->OnDisconnected(g_connected);
      g_connected.clear();
      fuzzpeer::PumpIdle();  // queued events of the old client must not come
      g_connected = std::string(kClient) + "-" + std::to_string(++generation);
      service->OnConnected(g_connected, "org.example.app");
      continue;
    }
    bundle *request = bundle_create();
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = 1; i < chunk.size(); ++i) {
      if (chunk[i] == 0) {
        fields.push_back(field);
        field.clear();
      } else {
        field.push_back(static_cast<char>(chunk[i]));
      }
    }
    fields.push_back(field);
    bool skip = false;
    for (size_t i = 0; i + 1 < fields.size(); i += 2) {
      const std::string &key = fields[i], &value = fields[i + 1];
      if (key.empty()) continue;
      if (key == "path" && !value.empty() && value[0] == '/') skip = true;
      if (as_bytes)
        bundle_add_byte(request, key.c_str(), value.data(), value.size());
      else
        bundle_add_str(request, key.c_str(), value.c_str());
    }
    if (!skip) {
      if (kind == 2) {
        service->OnOneWay(g_connected, request, nullptr);
      } else {
        bundle *reply = kind == 1 ? bundle_create() : nullptr;
        service->OnRequest(g_connected, request, reply);
        if (reply != nullptr) {
          FUZZ_CHECK(vtest::EveryEntryReadable(reply));
          bundle_free(reply);
        }
      }
    }
    bundle_free(request);
    if ((chunk[0] & 0x04) == 0) fuzzpeer::PumpIdle();
  }
  service->OnDisconnected(g_connected);
  g_connected.clear();
  fuzzpeer::PumpIdle();
  FUZZ_CHECK(service->client_count() == 0);
  return 0;
}
