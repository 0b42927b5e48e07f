// The agent port protocol: every name and number the client library and the
// agents exchange over "VelmoraAIAppPort", derived from the rows of
// velmora_ai_protocol.def. The library, both agents, the test peers and the
// tests take the names from here; none of them spells one out. Internal:
// not installed.
//
// For each row of the table this header gives:
//   a name:     k<Id>, a string constant;
//   a key:      Key<Id> (kName, kType, kMin, kMax) and k<Key><Id>, its name;
//   a request:  Request<Id> (kMethod, kCall, Keys) and k<Id>, its method;
//   an event:   Event<Id> (kMethod, Keys) and k<Id>, its method;
//   a value set: a struct with one constant per value and its decimal text.
// velmora_ai_protocol_bundle.h writes and reads the keys of a request or an
// event by these types; velmora_ai_protocol_wire.h writes and reads the
// messages that carry them.
//
// Requests and events are bundles whose kKeyMethod names the operation;
// requests carry kKeyAppId next, then their Keys in order. Numbers travel as
// decimal text, except the 4-byte little-endian asr::kKeySilence.
#ifndef VELMORA_AI_PROTOCOL_H
#define VELMORA_AI_PROTOCOL_H

#include <stdint.h>

#include <velmora_ai_asr.h>
#include <velmora_ai_nlu.h>

namespace velmora {
namespace protocol {

// The first field of every message; the last four are also the invocation
// (Request<Id>::kCall) that carries a request.
enum MessageId : int32_t {
  kResult = 0,
  kCallback = 1,
  kSetCb = 2,
  kUnsetCb = 3,
  kSend = 4,
  kGet = 5,
  kSendAsync = 6,
  kSendData = 7,
};

// The id of the only delegate type, the response callback.
inline constexpr int32_t kDelegateResponseCb = 1;

// How a key's value travels.
enum class KeyType {
  kText,    // a string entry; kMin and kMax bound its length in bytes
  kNumber,  // a string entry of decimal text; kMin and kMax bound the value
  kWord32,  // a byte entry of 4 bytes, a 32-bit little-endian value in [kMin, kMax]
};

// The keys of a request or an event after its method (and a request's appid).
template <class... Keys>
struct KeyList {
  static constexpr size_t kCount = sizeof...(Keys);
};

// The namespace of a row: asr, nlu, or this one for common.
#define PROTOCOL_OPEN_common
#define PROTOCOL_OPEN_asr namespace asr {
#define PROTOCOL_OPEN_nlu namespace nlu {
#define PROTOCOL_CLOSE_common
#define PROTOCOL_CLOSE_asr }
#define PROTOCOL_CLOSE_nlu }
#define PROTOCOL_OPEN(ns) PROTOCOL_OPEN_##ns
#define PROTOCOL_CLOSE(ns) PROTOCOL_CLOSE_##ns

#define PROTOCOL_UNPAREN(...) __VA_ARGS__
#define PROTOCOL_NAME(ns, Id, text, doc) \
  PROTOCOL_OPEN(ns)                      \
  inline constexpr char k##Id[] = text;  \
  PROTOCOL_CLOSE(ns)
#define PROTOCOL_KEY(ns, Id, wire, type, min, max, doc) \
  PROTOCOL_OPEN(ns)                                     \
  struct Key##Id {                                      \
    static constexpr char kName[] = wire;               \
    static constexpr KeyType kType = KeyType::type;     \
    static constexpr int64_t kMin = min;                \
    static constexpr int64_t kMax = max;                \
  };                                                    \
  inline constexpr auto &kKey##Id = Key##Id::kName;     \
  PROTOCOL_CLOSE(ns)
#define PROTOCOL_REQUEST(ns, Id, method, call, keys, ...)  \
  PROTOCOL_OPEN(ns)                                        \
  struct Request##Id {                                     \
    static constexpr char kMethod[] = method;              \
    static constexpr MessageId kCall = call;               \
    using Keys = KeyList<PROTOCOL_UNPAREN keys>;           \
  };                                                       \
  inline constexpr auto &k##Id = Request##Id::kMethod;     \
  PROTOCOL_CLOSE(ns)
#define PROTOCOL_EVENT(ns, Id, method, keys, ...)      \
  PROTOCOL_OPEN(ns)                                    \
  struct Event##Id {                                   \
    static constexpr char kMethod[] = method;          \
    using Keys = KeyList<PROTOCOL_UNPAREN keys>;       \
  };                                                   \
  inline constexpr auto &k##Id = Event##Id::kMethod;   \
  PROTOCOL_CLOSE(ns)
#define PROTOCOL_EVENT_OF_REQUEST(ns, Id, keys, ...)              \
  PROTOCOL_OPEN(ns)                                               \
  struct Event##Id {                                              \
    static constexpr auto &kMethod = Request##Id::kMethod;        \
    using Keys = KeyList<PROTOCOL_UNPAREN keys>;                  \
  };                                                              \
  PROTOCOL_CLOSE(ns)
#define PROTOCOL_VALUES(ns, Set, type, doc) \
  PROTOCOL_OPEN(ns)                         \
  struct Set {                              \
    using Value = type;
#define PROTOCOL_VALUE(Id, value, doc)   \
  static constexpr Value Id = value;     \
  static constexpr char Id##Text[] = #value;
#define PROTOCOL_VALUES_END(ns, Set) \
  };                                 \
  PROTOCOL_CLOSE(ns)
#include "velmora_ai_protocol.def"

// The names the code used before the values had sets of their own.
namespace asr {
inline constexpr long kStreamFail = StreamingEvent::kFail;
inline constexpr long kStreamBlock = StreamingEvent::kBlock;
inline constexpr long kStreamFirst = StreamingEvent::kFirst;
inline constexpr long kStreamContinue = StreamingEvent::kContinue;
inline constexpr long kStreamLast = StreamingEvent::kLast;
inline constexpr auto &kResultFinal = ResultEvent::kFinalText;
inline constexpr auto &kResultPartial = ResultEvent::kPartialText;
inline constexpr auto &kSpeechBegin = SpeechStatus::kBeginText;
inline constexpr auto &kSpeechEnd = SpeechStatus::kEndText;
}  // namespace asr

// The wire values are those of the public API: an application compares what
// its callbacks get with the public names.
static_assert(asr::State::kReady == VELMORA_AI_ASR_STATE_READY, "ASR state");
static_assert(asr::State::kRecording == VELMORA_AI_ASR_STATE_RECORDING, "ASR state");
static_assert(asr::ResultEvent::kFinal == VELMORA_AI_ASR_RESULT_EVENT_FINAL, "ASR result event");
static_assert(asr::ResultEvent::kPartial == VELMORA_AI_ASR_RESULT_EVENT_PARTIAL, "ASR result event");
static_assert(asr::StreamingEvent::kFail == VELMORA_AI_ASR_STREAMING_EVENT_FAIL, "ASR streaming event");
static_assert(asr::StreamingEvent::kBlock == VELMORA_AI_ASR_STREAMING_EVENT_BLOCK, "ASR streaming event");
static_assert(asr::StreamingEvent::kFirst == VELMORA_AI_ASR_STREAMING_EVENT_FIRST, "ASR streaming event");
static_assert(asr::StreamingEvent::kContinue == VELMORA_AI_ASR_STREAMING_EVENT_CONTINUE, "ASR streaming event");
static_assert(asr::StreamingEvent::kLast == VELMORA_AI_ASR_STREAMING_EVENT_LAST, "ASR streaming event");
static_assert(asr::Error::kNone == VELMORA_AI_ASR_ERROR_NONE, "ASR error");
static_assert(asr::Error::kOutOfMemory == VELMORA_AI_ASR_ERROR_OUT_OF_MEMORY, "ASR error");
static_assert(asr::Error::kInvalidParameter == VELMORA_AI_ASR_ERROR_INVALID_PARAMETER, "ASR error");
static_assert(asr::Error::kNotSupported == VELMORA_AI_ASR_ERROR_NOT_SUPPORTED, "ASR error");
static_assert(asr::Error::kOperationFailed == VELMORA_AI_ASR_ERROR_OPERATION_FAILED, "ASR error");
static_assert(asr::Error::kInvalidState == VELMORA_AI_ASR_ERROR_INVALID_STATE, "ASR error");
static_assert(nlu::State::kNone == VELMORA_AI_NLU_STATE_NONE, "NLU state");
static_assert(nlu::State::kReady == VELMORA_AI_NLU_STATE_READY, "NLU state");
static_assert(nlu::State::kBusy == VELMORA_AI_NLU_STATE_BUSY, "NLU state");
static_assert(nlu::State::kAwaitingService == VELMORA_AI_NLU_STATE_AWAITING_SERVICE, "NLU state");

}  // namespace protocol

namespace asr {

// The codes the ASR agent returns and reports in asr_send_error events.
enum ErrorCode : int {
  kErrorNone = protocol::asr::Error::kNone,
  kErrorOutOfMemory = protocol::asr::Error::kOutOfMemory,
  kErrorInvalidParameter = protocol::asr::Error::kInvalidParameter,
  kErrorNotSupported = protocol::asr::Error::kNotSupported,
  kErrorOperationFailed = protocol::asr::Error::kOperationFailed,
  kErrorInvalidState = protocol::asr::Error::kInvalidState,
};

}  // namespace asr
}  // namespace velmora

#endif
