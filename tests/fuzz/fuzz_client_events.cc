// The client library's event dispatchers, __response_callback (ASR) and
// __response_nlu_callback (NLU), fed with event bundles made from the input,
// for real handles: each is initialized through the public API against a
// RawAgent that answers its synchronous requests, with every callback set.
// The application's callbacks may deinitialize a handle (its own or another)
// from inside an event, and the main loop runs between steps, so that the
// NLU client's notification timers and the ASR client's deferred releases
// fire.
//
// Input: a chunked stream (see fuzz_peer.h; the raw flag is ignored). Each
// chunk is one step. Its first byte: bits 0-1 choose the slot (0, 1: ASR;
// 2, 3: NLU), bits 2-4 the action:
//   0 an event; 1 an event during which the first callback deinitializes
//   the slot's handle; 2 an event during which the first callback
//   deinitializes the other handle of the same kind; 3 deinitialize now;
//   4 initialize the slot again when it is empty; 5 unset the slot's
//   callbacks, or set them again; 6 run the main loop; 7 an event, then run
//   the loop.
// Bit 5 gives the event no text (else the agent's id). An event's second
// byte chooses its "method" (bits 0-6; bit 7 makes every other value a byte
// value): below kVocabulary's size one of its entries, 0x20 and above that
// entry with the first field appended, 0x7f none, anything else the first
// field itself. The rest, split at NUL bytes, gives the first field (when
// used), then key, value, key, value...
//
// Checked: callbacks come only for live handles, with their own user data,
// and never after deinitialize; texts are whole; the ASR state callback's
// previous state is the current state it last reported, and the state a
// handle reports is the state it then gives; every handle initialized is
// released (the registries end empty).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <Ecore.h>
#include <bundle.h>
#include <rpc_port.h>

#include "fuzz_check.h"
#include "fuzz_peer.h"
#include "velmora_ai_asr.h"
#include "velmora_ai_asr_client.h"
#include "velmora_ai_asr_internal.h"
#include "velmora_ai_nlu.h"
#include "velmora_ai_nlu_client.h"
#include "velmora_ai_nlu_internal.h"
#include "velmora_ai_protocol.h"
#include "velmora_ai_protocol_wire.h"

namespace proto = velmora::protocol;

namespace {

constexpr size_t kMaxInput = 64 * 1024;
constexpr size_t kMaxSteps = 512;
constexpr int kRepliesPerLink = 8;  // more than the synchronous requests of one handle's life
constexpr uint8_t kNoText = 0x20;
constexpr uint8_t kByteValues = 0x80;

const char *const kVocabulary[] = {
    proto::asr::kSendResult,
    proto::asr::kSendError,
    proto::asr::kSendSpeechStatus,
    proto::asr::kSendSetState,
    proto::asr::kSendSetVolume,
    proto::asr::kSendLanguageChanged,
    proto::asr::kSendSupportedLanguages,
    proto::nlu::kForeachSupportedLanguages,
    proto::nlu::kHandleUttResponse,
    proto::nlu::kSendSetState,
    proto::nlu::kSendError,
    "asr_send",
    "nlu_",
    proto::asr::kStart,
    proto::nlu::kGetIntent,
    "",
};
constexpr size_t kVocabularySize = sizeof(kVocabulary) / sizeof(kVocabulary[0]);

// What callbacks get as user data: one per initialization, kept until the
// end of the input, so that a late callback finds it dead.
struct Token {
  int slot = 0;
  bool alive = false;           // from initialize until deinitialize returns
  bool deinitializing = false;  // inside deinitialize (its state report is expected)
  bool connected = false;
  int last_state = 0;             // ASR: the current state last reported
  bool state_seen_always = true;  // ASR: the state callback was never unset
};

struct Slot {
  bool asr = true;
  velmora_ai_asr_h asr_h = nullptr;
  velmora_ai_nlu_h nlu_h = nullptr;
  Token *token = nullptr;  // of the live handle, or null
  std::unique_ptr<fuzzpeer::Link> link;
  bool callbacks_set = false;
};

struct State {
  Slot slots[4];
  std::vector<std::unique_ptr<Token>> tokens;
  // Set for one event: the first callback deinitializes this slot's handle.
  int deinit_slot = -1;
};

State *g_state = nullptr;
fuzzpeer::RawAgent *g_asr_agent = nullptr;
fuzzpeer::RawAgent *g_nlu_agent = nullptr;
fuzzpeer::Bytes g_replies;

void Deinitialize(int index);

// Every callback begins here: the handle must be the live one of its slot.
Token *Enter(void *user_data, const void *handle) {
  FUZZ_CHECK(g_state != nullptr);
  Token *token = static_cast<Token *>(user_data);
  FUZZ_CHECK(token != nullptr);
  FUZZ_CHECK(token->alive);
  Slot &slot = g_state->slots[token->slot];
  FUZZ_CHECK(slot.token == token);
  FUZZ_CHECK(handle == (slot.asr ? static_cast<const void *>(slot.asr_h) : static_cast<const void *>(slot.nlu_h)));
  return token;
}

// Every callback ends here: the deinitialize the step asked for, if not done.
void Leave(Token *token) {
  if (g_state->deinit_slot >= 0 && !token->deinitializing) {
    const int victim = g_state->deinit_slot;
    g_state->deinit_slot = -1;
    Deinitialize(victim);
  }
}

void Text(const char *text) {
  if (text != nullptr) (void)std::strlen(text);
}

// ---- ASR callbacks ----

void AsrConnection(velmora_ai_asr_h asr, int error, int status, void *user_data) {
  Token *t = Enter(user_data, asr);
  if (status == VELMORA_AI_ASR_CONNECTION_CONNECTED) {
    FUZZ_CHECK(error == 0);
    t->connected = true;
  }
  Leave(t);
}

void AsrResult(velmora_ai_asr_h asr, int, const char *result, void *user_data) {
  Token *t = Enter(user_data, asr);
  Text(result);
  Leave(t);
}

void AsrState(velmora_ai_asr_h asr, int previous, int current, void *user_data) {
  Token *t = Enter(user_data, asr);
  if (t->state_seen_always) FUZZ_CHECK(previous == t->last_state);
  t->last_state = current;
  int state = -1;
  if (velmora_ai_asr_get_state(asr, &state) == VELMORA_AI_ASR_ERROR_NONE) FUZZ_CHECK(state == current);
  Leave(t);
}

void AsrError(velmora_ai_asr_h asr, int, const char *message, void *user_data) {
  Token *t = Enter(user_data, asr);
  Text(message);
  Leave(t);
}

bool AsrLanguage(velmora_ai_asr_h asr, const char *language, void *user_data) {
  Token *t = Enter(user_data, asr);
  Text(language);
  Leave(t);
  return true;
}

// ---- NLU callbacks ----

void NluConnection(velmora_ai_nlu_h nlu, int error, int status, void *user_data) {
  Token *t = Enter(user_data, nlu);
  if (status == VELMORA_AI_NLU_CONNECTION_CONNECTED) {
    FUZZ_CHECK(error == 0);
    t->connected = true;
  }
  Leave(t);
}

void NluState(velmora_ai_nlu_h nlu, int, int, void *user_data) { Leave(Enter(user_data, nlu)); }

bool NluLanguage(velmora_ai_nlu_h nlu, const char *language, void *user_data) {
  Token *t = Enter(user_data, nlu);
  Text(language);
  Leave(t);
  return true;
}

void NluAction(velmora_ai_nlu_h nlu, char *result, void *user_data) {
  Text(result);
  free(result);  // the application's copy
  Leave(Enter(user_data, nlu));
}

void NluError(velmora_ai_nlu_h nlu, int, const char *message, void *user_data) {
  Token *t = Enter(user_data, nlu);
  Text(message);
  Leave(t);
}

// ---- handles ----

void SetCallbacks(Slot &slot) {
  Token *t = slot.token;
  if (slot.asr) {
    FUZZ_CHECK(velmora_ai_asr_set_recognition_result_cb(slot.asr_h, AsrResult, t) == 0);
    FUZZ_CHECK(velmora_ai_asr_set_state_changed_cb(slot.asr_h, AsrState, t) == 0);
    FUZZ_CHECK(velmora_ai_asr_set_error_cb(slot.asr_h, AsrError, t) == 0);
  } else {
    FUZZ_CHECK(velmora_ai_nlu_set_state_changed_cb(slot.nlu_h, NluState, t) == 0);
    FUZZ_CHECK(velmora_ai_nlu_set_action_excution_cb(slot.nlu_h, NluAction, t) == 0);
    FUZZ_CHECK(velmora_ai_nlu_set_error_cb(slot.nlu_h, NluError, t) == 0);
  }
  slot.callbacks_set = true;
}

void UnsetCallbacks(Slot &slot) {
  if (slot.asr) {
    FUZZ_CHECK(velmora_ai_asr_unset_recognition_result_cb(slot.asr_h) == 0);
    FUZZ_CHECK(velmora_ai_asr_unset_state_changed_cb(slot.asr_h) == 0);
    FUZZ_CHECK(velmora_ai_asr_unset_error_cb(slot.asr_h) == 0);
    slot.token->state_seen_always = false;
  } else {
    FUZZ_CHECK(velmora_ai_nlu_unset_state_changed_cb(slot.nlu_h) == 0);
    FUZZ_CHECK(velmora_ai_nlu_unset_action_excution_cb(slot.nlu_h) == 0);
    FUZZ_CHECK(velmora_ai_nlu_unset_error_cb(slot.nlu_h) == 0);
  }
  slot.callbacks_set = false;
}

void Initialize(int index) {
  Slot &slot = g_state->slots[index];
  FUZZ_CHECK(slot.token == nullptr);
  g_state->tokens.push_back(std::make_unique<Token>());
  Token *t = g_state->tokens.back().get();
  t->slot = index;
  t->alive = true;
  slot.token = t;
  slot.link = std::make_unique<fuzzpeer::Link>();
  if (slot.asr) {
    velmora_ai_asr_info_h info = nullptr;
    FUZZ_CHECK(velmora_ai_asr_info_create(&info) == 0);
    FUZZ_CHECK(velmora_ai_asr_info_set_mode(info, index & 1) == 0);
    FUZZ_CHECK(velmora_ai_asr_initialize(&slot.asr_h, info, AsrConnection, t) == 0);
    velmora_ai_asr_info_destroy(info);
    g_asr_agent->Accept(slot.link.get());
  } else {
    velmora_ai_nlu_info_h info = nullptr;
    FUZZ_CHECK(velmora_ai_nlu_info_create(&info) == 0);
    FUZZ_CHECK(velmora_ai_nlu_info_set_mode(info, index & 1) == 0);
    FUZZ_CHECK(velmora_ai_nlu_initialize(&slot.nlu_h, info, NluConnection, t) == 0);
    velmora_ai_nlu_info_destroy(info);
    g_nlu_agent->Accept(slot.link.get());
  }
  // Before the connected event, which already waits for replies.
  fuzzpeer::SendAll(slot.link->main, g_replies);
  SetCallbacks(slot);
  // The NLU client reports its connection from timers of 0 s armed inside
  // the proxy's connected event, and in this loop those run only once some
  // other timer expires: a 1 ms heartbeat keeps the wait short.
  Ecore_Timer *beat = ecore_timer_add(
      0.001, [](void *) { return ECORE_CALLBACK_RENEW; }, nullptr);
  fuzzpeer::PumpUntil([t] { return t->connected; }, "connection callback");
  ecore_timer_del(beat);
  if (slot.asr)
    FUZZ_CHECK(velmora_ai_asr_foreach_supported_languages(slot.asr_h, AsrLanguage, t) == 0);
  else
    FUZZ_CHECK(velmora_ai_nlu_foreach_supported_languages(slot.nlu_h, NluLanguage, t) == 0);
}

void Deinitialize(int index) {
  Slot &slot = g_state->slots[index];
  Token *t = slot.token;
  if (t == nullptr || t->deinitializing) return;
  t->deinitializing = true;
  int ret = slot.asr ? velmora_ai_asr_deinitialize(slot.asr_h) : velmora_ai_nlu_deinitialize(slot.nlu_h);
  FUZZ_CHECK(ret == 0);
  t->alive = false;
  t->deinitializing = false;
  slot.token = nullptr;
  slot.asr_h = nullptr;
  slot.nlu_h = nullptr;
  slot.link.reset();
  // Unregistered at once, even when the release waits for the main loop.
  int others = 0;
  for (const Slot &s : g_state->slots) others += s.asr == slot.asr && s.token != nullptr;
  FUZZ_CHECK((slot.asr ? velmora_ai_asr_client_get_size() : velmora_ai_nlu_client_get_size()) == others);
}

std::vector<std::string> Split(const uint8_t *p, size_t n) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == 0)
      parts.emplace_back();
    else
      parts.back().push_back(static_cast<char>(p[i]));
  }
  return parts;
}

bundle *Event(const uint8_t *p, size_t n) {
  bundle *b = bundle_create();
  if (n == 0) return b;
  const uint8_t selector = p[0] & 0x7f;
  const bool as_bytes = (p[0] & kByteValues) != 0;
  std::vector<std::string> fields = Split(p + 1, n - 1);
  size_t next = 0;
  if (selector < kVocabularySize) {
    bundle_add_str(b, proto::kKeyMethod, kVocabulary[selector]);
  } else if (selector >= 0x20 && selector < 0x20 + kVocabularySize) {
    bundle_add_str(b, proto::kKeyMethod, (std::string(kVocabulary[selector - 0x20]) + fields[0]).c_str());
    next = 1;
  } else if (selector != 0x7f) {
    bundle_add_str(b, proto::kKeyMethod, fields[0].c_str());
    next = 1;
  }
  for (size_t i = next; i + 1 < fields.size(); i += 2) {
    const std::string &key = fields[i], &value = fields[i + 1];
    if (key.empty() || bundle_get_type(b, key.c_str()) != BUNDLE_TYPE_NONE) continue;
    if (as_bytes && key != proto::kKeyMethod)
      bundle_add_byte(b, key.c_str(), value.data(), value.size());
    else
      bundle_add_str(b, key.c_str(), value.c_str());
  }
  return b;
}

void Dispatch(int index, bool with_text, bundle *event) {
  Slot &slot = g_state->slots[index];
  if (slot.token == nullptr) return;
  const char *text = with_text ? (slot.asr ? VELMORA_ASR_AGENT_ID : VELMORA_NLU_AGENT_ID) : nullptr;
  if (slot.asr) {
    velmora_ai_asr_h h = slot.asr_h;
    __response_callback(h, text, event);
    // A handle deinitialized inside the event is released at once: the
    // library refuses it from then on (its proxy, released when the event
    // returns, delivers nothing more to it).
    int state = -1;
    if (slot.token == nullptr)
      FUZZ_CHECK(velmora_ai_asr_get_state(h, &state) == VELMORA_AI_ASR_ERROR_INVALID_PARAMETER && state == -1);
  } else {
    __response_nlu_callback(slot.nlu_h, text, event);
  }
  g_state->deinit_slot = -1;
}

void WritePackage(const char *id) {
  const std::string path = std::string(getenv("VELMORA_PACKAGES_DIR")) + "/" + id + ".package";
  std::ofstream out(path);
  out << "name=" << id << "\n";
  FUZZ_CHECK(out.good());
}

void SetUp() {
  static bool done = false;
  if (done) return;
  done = true;
  fuzzpeer::Init("org.velmora.fuzz.events-app");
  WritePackage(VELMORA_ASR_AGENT_ID);
  WritePackage(VELMORA_NLU_AGENT_ID);
  g_asr_agent = new fuzzpeer::RawAgent(VELMORA_ASR_AGENT_ID);  // for the life of the process
  g_nlu_agent = new fuzzpeer::RawAgent(VELMORA_NLU_AGENT_ID);
  rpc_port_parcel_h p = nullptr;
  rpc_port_parcel_create(&p);
  proto::wire::WriteResult(p, nullptr, 0);  // a send's result, its value 0
  const fuzzpeer::Bytes reply = fuzzpeer::FrameOf(p);
  rpc_port_parcel_destroy(p);
  for (int i = 0; i < kRepliesPerLink; ++i) g_replies.insert(g_replies.end(), reply.begin(), reply.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  SetUp();
  if (size == 0 || size > kMaxInput) return 0;

  std::vector<fuzzpeer::Bytes> chunks;
  std::vector<uint8_t> input(data, data + size);
  input[0] &= static_cast<uint8_t>(~fuzzpeer::kFlagRaw);
  fuzzpeer::Stream(input.data(), input.size(), &chunks);

  State state;
  g_state = &state;
  for (int i = 0; i < 4; ++i) {
    state.slots[i].asr = i < 2;
    Initialize(i);
  }
  size_t steps = 0;
  for (const fuzzpeer::Bytes &chunk : chunks) {
    if (chunk.empty()) continue;
    if (++steps > kMaxSteps) break;
    const uint8_t op = chunk[0];
    const int index = op & 3;
    Slot &slot = state.slots[index];
    const bool with_text = (op & kNoText) == 0;
    switch ((op >> 2) & 7) {
      case 0:
      case 1:
      case 2:
      case 7: {
        if (slot.token == nullptr) break;
        const int action = (op >> 2) & 7;
        if (action == 1) state.deinit_slot = index;
        if (action == 2) state.deinit_slot = index ^ 1;
        bundle *event = Event(chunk.data() + 1, chunk.size() - 1);
        Dispatch(index, with_text, event);
        bundle_free(event);
        if (action == 7) fuzzpeer::PumpIdle();
        break;
      }
      case 3:
        Deinitialize(index);
        break;
      case 4:
        if (slot.token == nullptr) Initialize(index);
        break;
      case 5:
        if (slot.token == nullptr) break;
        if (slot.callbacks_set)
          UnsetCallbacks(slot);
        else
          SetCallbacks(slot);
        break;
      case 6:
        fuzzpeer::PumpIdle();
        break;
    }
  }
  for (int i = 0; i < 4; ++i) Deinitialize(i);
  fuzzpeer::PumpIdle();
  FUZZ_CHECK(velmora_ai_asr_client_get_size() == 0);
  FUZZ_CHECK(velmora_ai_nlu_client_get_size() == 0);
  g_state = nullptr;
  return 0;
}
