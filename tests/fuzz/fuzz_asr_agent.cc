// The ASR agent's request handling, behind a real agent port: the input's
// requests go straight to the agent's handler for a client that is connected
// through the port with a registered delegate, and the events the agent sends
// come back over the connection and are checked there.
//
// Decoders take a noticeable fraction of a second to load, so the agent lives
// for the whole process and the two decoders it may need, the language
// model's and that of a fixed command grammar (kGrammar), are loaded into its
// pool once, before the first input. A start whose grammar is neither is
// passed on only when flag bit 1 of the input allows new decoders; every
// other request runs at full speed.
//
// Input: a chunked stream (see fuzz_peer.h; the raw flag is ignored). Flags:
// bit 1 allows new decoders, bit 2 names a missing file as the agent's audio
// source (else it has none). Each chunk is one step; its first byte chooses
// in its low 3 bits:
//   0 send, 1 get, 2 send_async: the rest gives key, value, key, value...,
//     split at NUL bytes; with bit 7 each of them is a 1-byte length and
//     that many bytes instead, and every value but "method" is a byte
//     value; bit 6 makes "method" one too;
//   3 send_data: a 2-byte little-endian array length, the array, then the
//     fields as above;
//   4 audio: a well-formed "asr_send_audio"; the next byte is the streaming
//     event (-1 to 3, taken modulo 5), the rest the PCM block;
//   5 reconnect: the client leaves and a new one connects;
//   6, 7 the start of one of the two preloaded kinds of session: the next
//     byte is is_pcm, then "grammar" is set to kGrammar (6) or cleared (7).
// Bit 3 leaves the main loop alone after the step, so its events are still
// queued at the next one. Audio reaching the agent is capped per input.
//
// Checked: every event is a callback message to the client's delegate with
// the agent's id as its text, a known "method" and whole string values;
// state 2 and 1 alternate, and results, levels and speech status come only
// between them; replies are whole bundles; a client that left gets nothing
// more and its requests are refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <bundle.h>
#include <rpc_port.h>

#include "agent_port.h"
#include "asr_agent.h"
#include "velmora_ai_protocol_bundle.h"
#include "velmora_ai_protocol_wire.h"
#include "fuzz_check.h"
#include "fuzz_peer.h"
#include "bundle_check.h"

namespace proto = velmora::protocol;

namespace {

constexpr char kAgentId[] = "org.velmora.fuzz.asr-agent";
constexpr size_t kMaxInput = 64 * 1024;
constexpr size_t kMaxAudioBytes = 48 * 1024;  // 1.5 s at 16 kHz mono
constexpr uint8_t kFlagNewDecoders = 0x02;
constexpr uint8_t kFlagMissingSource = 0x04;
constexpr uint8_t kStepNoLoop = 0x08;
constexpr uint8_t kStepMethodBytes = 0x40;
constexpr uint8_t kStepBytes = 0x80;
constexpr int kDelegateId = 1;
constexpr int kSeqId = 7;
constexpr char kGrammar[] =
    "#JSGF V1.0;\ngrammar fuzz;\npublic <command> = turn on the light | turn off the light | stop;\n";

// Message ids of the agent port protocol.
using proto::kCallback;
using proto::kSend;

// A string value the agent must have put in an event.
const char *Required(bundle *b, const char *key) {
  char *value = nullptr;
  FUZZ_CHECK(bundle_get_type(b, key) == BUNDLE_TYPE_STR);
  FUZZ_CHECK(bundle_get_str(b, key, &value) == BUNDLE_ERROR_NONE && value != nullptr);
  return value;
}

// Forwards the port's connection events to whichever agent is current, and
// counts requests that came over the wire.
class Forwarder : public velmora::agent::Handler {
 public:
  velmora::asr::AsrAgent *agent = nullptr;
  std::string instance;  // of the connected client, or empty
  int wire_requests = 0;
  int disconnects = 0;

  void OnConnected(const std::string &inst, const std::string &sender) override {
    FUZZ_CHECK(instance.empty());
    instance = inst;
    agent->OnConnected(inst, sender);
  }
  void OnDisconnected(const std::string &inst) override {
    FUZZ_CHECK(inst == instance);
    instance.clear();
    ++disconnects;
    agent->OnDisconnected(inst);
  }
  int OnRequest(const std::string &inst, bundle *request, bundle *reply) override {
    ++wire_requests;
    return agent->OnRequest(inst, request, reply);
  }
  void OnOneWay(const std::string &inst, bundle *request, const std::vector<uint8_t> *array) override {
    agent->OnOneWay(inst, request, array);
  }
};

// The application's end of one connection: a plain platform proxy that
// registers a delegate and reads the agent's events.
class Client {
 public:
  explicit Client(Forwarder *forwarder) : forwarder_(forwarder) {
    FUZZ_CHECK(rpc_port_proxy_create(&proxy_) == RPC_PORT_ERROR_NONE);
    rpc_port_proxy_add_connected_event_cb(
        proxy_,
        [](const char *, const char *, rpc_port_h port, void *self) { static_cast<Client *>(self)->port_ = port; },
        this);
    rpc_port_proxy_add_disconnected_event_cb(
        proxy_, [](const char *, const char *, void *self) { static_cast<Client *>(self)->gone_ = true; }, this);
    rpc_port_proxy_add_received_event_cb(
        proxy_, [](const char *, const char *, void *self) { static_cast<Client *>(self)->OnEvent(); }, this);
    FUZZ_CHECK(rpc_port_proxy_connect(proxy_, kAgentId, proto::kPortName) == RPC_PORT_ERROR_NONE);
    fuzzpeer::PumpUntil([this] { return port_ != nullptr && !forwarder_->instance.empty(); }, "connection");
    instance_ = forwarder_->instance;

    rpc_port_parcel_h p = nullptr;
    rpc_port_parcel_create(&p);
    proto::wire::Delegate delegate;
    delegate.id = kDelegateId;
    delegate.seq_id = kSeqId;
    proto::wire::WriteSetCb(p, delegate);
    FUZZ_CHECK(rpc_port_parcel_send(p, port_) == RPC_PORT_ERROR_NONE);
    rpc_port_parcel_destroy(p);
    // A request behind the registration: once the agent has it, the
    // delegate is in place. Its reply, like set_cb's, stays unread.
    bundle *mode = proto::MakeMessage<proto::asr::RequestSetMode>(1);
    rpc_port_parcel_create(&p);
    proto::wire::WriteBundleRequest(p, kSend, mode);
    FUZZ_CHECK(rpc_port_parcel_send(p, port_) == RPC_PORT_ERROR_NONE);
    rpc_port_parcel_destroy(p);
    bundle_free(mode);
    const int before = forwarder_->wire_requests;
    fuzzpeer::PumpUntil([&] { return forwarder_->wire_requests > before; }, "delegate registration");
  }

  // Leaves, and waits until the agent has been told.
  ~Client() {
    const int before = forwarder_->disconnects;
    rpc_port_proxy_destroy(proxy_);
    fuzzpeer::PumpUntil([&] { return forwarder_->disconnects > before; }, "end of the connection");
    fuzzpeer::PumpIdle();
  }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  const std::string &instance() const { return instance_; }
  bool recording() const { return recording_; }

 private:
  void OnEvent() {
    FUZZ_CHECK(!gone_);
    rpc_port_h callback = nullptr;
    FUZZ_CHECK(rpc_port_proxy_get_port(proxy_, RPC_PORT_PORT_CALLBACK, &callback) == RPC_PORT_ERROR_NONE);
    rpc_port_parcel_h p = nullptr;
    FUZZ_CHECK(rpc_port_parcel_create_from_port(&p, callback) == RPC_PORT_ERROR_NONE && p != nullptr);
    int32_t id = -1;
    proto::wire::Delegate delegate;
    delegate.id = -1;
    delegate.seq_id = -1;
    delegate.once = true;
    char *text = nullptr;
    bundle *event = nullptr;
    FUZZ_CHECK(proto::wire::ReadId(p, &id) == RPC_PORT_ERROR_NONE && id == kCallback);
    FUZZ_CHECK(proto::wire::ReadDelegate(p, &delegate) == RPC_PORT_ERROR_NONE);
    FUZZ_CHECK(delegate.id == kDelegateId && delegate.seq_id == kSeqId && !delegate.once);
    FUZZ_CHECK(proto::wire::ReadCallbackPayload(p, &text, &event) == RPC_PORT_ERROR_NONE);
    FUZZ_CHECK(text != nullptr && std::strcmp(text, kAgentId) == 0);
    FUZZ_CHECK(event != nullptr);
    FUZZ_CHECK(vtest::EveryEntryReadable(event));
    if (getenv("VELMORA_FUZZ_VERBOSE") != nullptr) Print(event);
    CheckEvent(event);
    bundle_free(event);
    free(text);
    rpc_port_parcel_destroy(p);
  }

  static void Print(bundle *event) {
    bundle_foreach(
        event,
        [](const char *key, int type, void *b) {
          char *value = nullptr;
          if (type == BUNDLE_TYPE_STR) bundle_get_str(static_cast<bundle *>(b), key, &value);
          std::fprintf(stderr, " %s=%s", key, value != nullptr ? value : "(bytes)");
        },
        event);
    std::fprintf(stderr, "\n");
  }

  void CheckEvent(bundle *event) {
    const std::string method = Required(event, proto::kKeyMethod);
    if (method == proto::asr::kSendSetState) {
      const std::string state = Required(event, proto::kKeyCurrState);
      FUZZ_CHECK(state == "1" || state == "2");
      FUZZ_CHECK(recording_ == (state == "1"));
      recording_ = state == "2";
    } else if (method == proto::asr::kSendResult) {
      const std::string kind = Required(event, proto::asr::kKeyEvent);
      FUZZ_CHECK(kind == "0" || kind == "1");
      Required(event, proto::asr::kKeyData);
      FUZZ_CHECK(recording_);
    } else if (method == proto::asr::kSendSetVolume) {
      const double volume = std::strtod(Required(event, proto::asr::kKeyVolume), nullptr);
      FUZZ_CHECK(volume >= 0.0 && volume <= 1.0);
      FUZZ_CHECK(recording_);
    } else if (method == proto::asr::kSendSpeechStatus) {
      const std::string status = Required(event, proto::asr::kKeySpeechStatus);
      FUZZ_CHECK(status == "1" || status == "2");
      FUZZ_CHECK(recording_);
    } else if (method == proto::asr::kSendError) {
      const char *code = Required(event, proto::asr::kKeyError);
      FUZZ_CHECK(std::strtol(code, nullptr, 10) != 0);
      Required(event, proto::asr::kKeyMessage);
    } else if (method == proto::asr::kSendSupportedLanguages) {
      FUZZ_CHECK(velmora::asr::IsLanguageTag(Required(event, proto::asr::kKeyLanguage)));
    } else {
      std::fprintf(stderr, "unexpected event %s\n", method.c_str());
      FUZZ_CHECK(false);
    }
  }

  Forwarder *forwarder_;
  rpc_port_proxy_h proxy_ = nullptr;
  rpc_port_h port_ = nullptr;
  std::string instance_;
  bool gone_ = false;
  bool recording_ = false;
};

struct Setup {
  Forwarder forwarder;
  velmora::agent::AgentPort *port = nullptr;
  velmora::asr::AsrAgent *agent = nullptr;
};

// op: the step byte whose bits 6 and 7 choose byte values (none when 0).
bundle *Request(const std::vector<std::pair<std::string, std::string>> &fields, uint8_t op = 0) {
  bundle *b = bundle_create();
  for (const auto &f : fields) {
    if (f.first.empty() || bundle_get_type(b, f.first.c_str()) != BUNDLE_TYPE_NONE) continue;
    if ((op & (f.first == proto::kKeyMethod ? kStepMethodBytes : kStepBytes)) != 0)
      bundle_add_byte(b, f.first.c_str(), f.second.data(), f.second.size());
    else
      bundle_add_str(b, f.first.c_str(), f.second.c_str());
  }
  return b;
}

// Runs one request through the agent and checks what it hands back.
int Call(Setup *s, const std::string &instance, bundle *request, bool get) {
  bundle *reply = get ? bundle_create() : nullptr;
  int ret = s->agent->OnRequest(instance, request, reply);
  if (reply != nullptr) {
    FUZZ_CHECK(vtest::EveryEntryReadable(reply));
    if (ret != 0) FUZZ_CHECK(bundle_get_count(reply) == 0);
    bundle_free(reply);
  }
  return ret;
}

int Simple(Setup *s, const std::string &instance, const std::vector<std::pair<std::string, std::string>> &fields) {
  bundle *b = Request(fields);
  int ret = Call(s, instance, b, false);
  bundle_free(b);
  return ret;
}

// The client's current grammar ("" for none), asked of the agent itself.
std::string CurrentGrammar(Setup *s, const std::string &instance) {
  bundle *request = Request(
      {{proto::kKeyMethod, proto::asr::kGetPrivateData}, {proto::asr::kKeyKey, proto::asr::kPrivateDataGrammar}});
  bundle *reply = bundle_create();
  std::string grammar;
  if (s->agent->OnRequest(instance, request, reply) == 0) {
    char *data = nullptr;
    FUZZ_CHECK(bundle_get_str(reply, proto::asr::kKeyData, &data) == BUNDLE_ERROR_NONE && data != nullptr);
    grammar = data;
  }
  bundle_free(reply);
  bundle_free(request);
  return grammar;
}

void MakeModelsDir() {
  // Two entries the catalog must skip: a name that is no language tag and a
  // language whose files are missing. en-US is the built-in model.
  std::filesystem::path dir = std::filesystem::path(getenv("VELMORA_RUNTIME_DIR")) / "asr-models";
  std::filesystem::create_directories(dir / "not a tag");
  std::filesystem::create_directories(dir / "xx-XX");
  std::ofstream(dir / "xx-XX" / "model.conf") << "hmm=missing\ndict=missing.dict\n";
  setenv("VELMORA_ASR_MODELS_DIR", dir.c_str(), 1);
}

Setup *GetSetup() {
  static Setup *setup = [] {
    auto *s = new Setup;  // for the life of the process
    MakeModelsDir();
    unsetenv("VELMORA_ASR_AUDIO_SOURCE");
    s->port = new velmora::agent::AgentPort("FUZZ_ASR_AGENT");
    s->port->SetIdleTimeout(0);
    s->agent = new velmora::asr::AsrAgent(s->port, kAgentId);
    s->forwarder.agent = s->agent;
    FUZZ_CHECK(s->port->Listen(&s->forwarder));
    // Load both decoders into the agent's pool.
    Client client(&s->forwarder);
    for (const char *grammar : {"", kGrammar}) {
      FUZZ_CHECK(Simple(s, client.instance(),
                        {{proto::kKeyMethod, proto::asr::kSetPrivateData},
                         {proto::asr::kKeyKey, proto::asr::kPrivateDataGrammar},
                         {proto::asr::kKeyData, grammar}}) == 0);
      FUZZ_CHECK(Simple(s, client.instance(),
                        {{proto::kKeyMethod, proto::asr::kStart},
                         {proto::asr::kKeyLanguage, "en-US"},
                         {proto::asr::kKeyIsPcm, "1"}}) == 0);
      FUZZ_CHECK(Simple(s, client.instance(), {{proto::kKeyMethod, proto::asr::kCancel}}) == 0);
      fuzzpeer::PumpIdle();
    }
    return s;
  }();
  return setup;
}

// The fields of a step; counted: length-prefixed rather than NUL-separated.
std::vector<std::pair<std::string, std::string>> Fields(const uint8_t *p, size_t n, bool counted) {
  std::vector<std::string> parts;
  if (counted) {
    for (size_t i = 0; i < n;) {
      const size_t len = std::min<size_t>(p[i], n - i - 1);
      parts.emplace_back(reinterpret_cast<const char *>(p + i + 1), len);
      i += 1 + len;
    }
  } else {
    parts.emplace_back();
    for (size_t i = 0; i < n; ++i) {
      if (p[i] == 0)
        parts.emplace_back();
      else
        parts.back().push_back(static_cast<char>(p[i]));
    }
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i + 1 < parts.size(); i += 2) out.emplace_back(parts[i], parts[i + 1]);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzpeer::Init(kAgentId);
  Setup *s = GetSetup();
  if (size == 0 || size > kMaxInput) return 0;

  const bool new_decoders = (data[0] & kFlagNewDecoders) != 0;
  if (data[0] & kFlagMissingSource)
    setenv("VELMORA_ASR_AUDIO_SOURCE", "/nonexistent/velmora-fuzz-source.wav", 1);
  else
    unsetenv("VELMORA_ASR_AUDIO_SOURCE");

  std::vector<fuzzpeer::Bytes> chunks;
  std::vector<uint8_t> input(data, data + size);
  input[0] &= static_cast<uint8_t>(~fuzzpeer::kFlagRaw);
  fuzzpeer::Stream(input.data(), input.size(), &chunks);

  size_t audio_bytes = 0;
  auto *client = new Client(&s->forwarder);
  for (const fuzzpeer::Bytes &chunk : chunks) {
    if (chunk.empty()) continue;
    const uint8_t op = chunk[0];
    const uint8_t *rest = chunk.data() + 1;
    const size_t rest_size = chunk.size() - 1;
    const std::string &instance = client->instance();
    switch (op & 7) {
      case 0:
      case 1:
      case 2: {
        bundle *request = Request(Fields(rest, rest_size, (op & kStepBytes) != 0), op);
        const char *method = nullptr;
        bool pass = true;
        if (bundle_get_type(request, proto::kKeyMethod) == BUNDLE_TYPE_STR &&
            bundle_get_str(request, proto::kKeyMethod, const_cast<char **>(&method)) == BUNDLE_ERROR_NONE &&
            std::strcmp(method, proto::asr::kStart) == 0 && !new_decoders) {
          const std::string grammar = CurrentGrammar(s, instance);
          pass = grammar.empty() || grammar == kGrammar;
        }
        if (pass) {
          if ((op & 7) == 2)
            s->agent->OnOneWay(instance, request, nullptr);
          else
            Call(s, instance, request, (op & 7) == 1);
        }
        bundle_free(request);
        break;
      }
      case 3: {
        if (rest_size < 2) break;
        size_t n = static_cast<size_t>(rest[0]) | static_cast<size_t>(rest[1]) << 8;
        n = std::min(n, rest_size - 2);
        if (audio_bytes + n > kMaxAudioBytes) break;
        audio_bytes += n;
        std::vector<uint8_t> array(rest + 2, rest + 2 + n);
        bundle *request = Request(Fields(rest + 2 + n, rest_size - 2 - n, (op & kStepBytes) != 0), op);
        s->agent->OnOneWay(instance, request, &array);
        bundle_free(request);
        break;
      }
      case 4: {
        if (rest_size < 1) break;
        const size_t n = rest_size - 1;
        if (audio_bytes + n > kMaxAudioBytes) break;
        audio_bytes += n;
        std::vector<uint8_t> array(rest + 1, rest + rest_size);
        const int event = static_cast<int>(rest[0] % 5) - 1;
        bundle *request = Request({{proto::kKeyMethod, proto::asr::kSendAudio},
                                   {proto::asr::kKeyStreamingEvent, std::to_string(event)},
                                   {proto::asr::kKeyDataLength, std::to_string(n / 2)}});
        s->agent->OnOneWay(instance, request, &array);
        bundle_free(request);
        break;
      }
      case 5: {
        const std::string old = instance;
        delete client;
        // The agent has forgotten the client: no request of it gets through.
        bundle *request = Request({{proto::kKeyMethod, proto::asr::kSetMode}, {proto::asr::kKeyMode, "0"}});
        FUZZ_CHECK(s->agent->OnRequest(old, request, nullptr) == velmora::asr::kErrorInvalidState);
        s->agent->OnOneWay(old, request, nullptr);  // must not send anything
        bundle_free(request);
        fuzzpeer::PumpIdle();
        client = new Client(&s->forwarder);
        break;
      }
      default: {
        const std::string is_pcm = rest_size > 0 ? std::string(1, static_cast<char>(rest[0])) : "1";
        Simple(s, instance,
               {{proto::kKeyMethod, proto::asr::kSetPrivateData},
                {proto::asr::kKeyKey, proto::asr::kPrivateDataGrammar},
                {proto::asr::kKeyData, (op & 7) == 6 ? kGrammar : ""}});
        const std::string grammar = new_decoders ? "" : CurrentGrammar(s, instance);
        if (grammar.empty() || grammar == kGrammar)
          Simple(s, instance,
                 {{proto::kKeyMethod, proto::asr::kStart},
                  {proto::asr::kKeyLanguage, "en-US"},
                  {proto::asr::kKeyIsPcm, is_pcm}});
        break;
      }
    }
    if ((op & kStepNoLoop) == 0) fuzzpeer::PumpIdle();
  }
  delete client;
  FUZZ_CHECK(s->port->ClientCount() == 0);
  return 0;
}
