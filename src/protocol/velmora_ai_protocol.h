// The agent port protocol: the one definition of every name and number the
// client library and the agents exchange over "VelmoraAIAppPort". The
// library, both agents, the test peers and the tests take the names from
// here; none of them spells one out. Internal: not installed.
//
// Adding a request means adding its method (and any new key) here, its
// client function in src/ and its handler in the agent.
//
// Wire layout of the messages (each field written with the rpc-port
// operation of its type, the message id first):
//   requests, main port:   kSetCb (delegate: int32 id, int32 seq_id, bool
//                          once), kUnsetCb, kSend (bundle), kGet (bundle),
//                          kSendAsync (bundle), kSendData (array count and
//                          bytes, then bundle)
//   results, main port:    kResult, [get: bundle], int32 return value
//   events, callback port: kCallback, int32 delegate id, int32 seq_id, bool
//                          once, string text, bundle
// Requests and events are bundles whose kKeyMethod names the operation;
// requests carry kKeyAppId next. Numbers travel as decimal text, except the
// 4-byte little-endian asr::kKeySilence.
#ifndef VELMORA_AI_PROTOCOL_H
#define VELMORA_AI_PROTOCOL_H

#include <stdint.h>

#include <velmora_ai_asr.h>
#include <velmora_ai_nlu.h>

namespace velmora {
namespace protocol {

inline constexpr char kPortName[] = "VelmoraAIAppPort";

// The first field of every message.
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

// Keys every request or event may carry.
inline constexpr char kKeyMethod[] = "method";
inline constexpr char kKeyAppId[] = "appid";
inline constexpr char kKeyCurrState[] = "curr_state";
inline constexpr char kKeyPrevState[] = "prev_state";

namespace asr {

// Requests.
inline constexpr char kSetMode[] = "asr_set_mode";
inline constexpr char kForeachSupportedLanguages[] = "asr_foreach_supported_languages";
inline constexpr char kSetSilenceDetection[] = "asr_set_silence_detection";
inline constexpr char kSetPrivateData[] = "asr_set_private_data";
inline constexpr char kGetPrivateData[] = "asr_get_private_data";
inline constexpr char kStart[] = "asr_start";
inline constexpr char kStop[] = "asr_stop";
inline constexpr char kCancel[] = "asr_cancel";
inline constexpr char kSendAudioFormat[] = "asr_send_audio_format";
inline constexpr char kSendAudio[] = "asr_send_audio";

// Events. The library routes an event by the prefix of its method.
inline constexpr char kSendResult[] = "asr_send_result";
inline constexpr char kSendError[] = "asr_send_error";
inline constexpr char kSendSpeechStatus[] = "asr_send_speech_status";
inline constexpr char kSendSetState[] = "asr_send_set_state";
inline constexpr char kSendSetVolume[] = "asr_send_set_volume";
inline constexpr char kSendLanguageChanged[] = "asr_send_language_changed";
inline constexpr char kSendSupportedLanguages[] = "asr_send_supported_languages";

// Keys.
inline constexpr char kKeyMode[] = "mode";                       // kSetMode: 0 or 1
inline constexpr char kKeySilence[] = "silence";                 // kSetSilenceDetection: int32 bytes
inline constexpr char kKeyKey[] = "key";                         // private data
inline constexpr char kKeyData[] = "data";                       // private data; result text
inline constexpr char kKeyLanguage[] = "language";               // kStart; supported languages
inline constexpr char kKeyIsPcm[] = "is_pcm";                    // kStart: 0 or 1
inline constexpr char kKeyAudioType[] = "audio_type";            // kSendAudioFormat
inline constexpr char kKeyChannel[] = "channel";                 // kSendAudioFormat
inline constexpr char kKeySamplingRate[] = "sampling_rate";      // kSendAudioFormat
inline constexpr char kKeyStreamingEvent[] = "streaming_event";  // kSendAudio
inline constexpr char kKeyDataLength[] = "data_length";          // kSendAudio: samples
inline constexpr char kKeyEvent[] = "event";                     // kSendResult
inline constexpr char kKeyError[] = "error";                     // kSendError: an ErrorCode
inline constexpr char kKeyMessage[] = "message";                 // kSendError
inline constexpr char kKeySpeechStatus[] = "speech_status";      // kSendSpeechStatus
inline constexpr char kKeyVolume[] = "volume";                   // kSendSetVolume

// The private-data key whose value the agent uses as the JSGF grammar of
// the next kStart.
inline constexpr char kPrivateDataGrammar[] = "grammar";
// The private-data key whose value names what the agent records from at a
// kStart with is_pcm 0 (a file path or "alsa:NAME").
inline constexpr char kPrivateDataAudioSource[] = "audio_source";

// The audio of a kSendAudio whose kStreamLast block brings no samples.
inline constexpr char kNoAudio[] = "#NULL";

// kKeyStreamingEvent values.
enum StreamingEvent : long {
  kStreamFail = -1,     // the application's recording failed: drop the utterance
  kStreamBlock = 0,     // a block without position
  kStreamFirst = 1,     // the first block of the utterance
  kStreamContinue = 2,  // a following block
  kStreamLast = 3,      // the last block (its audio may be kNoAudio): end the utterance
};

// kKeyEvent values of kSendResult.
inline constexpr char kResultFinal[] = "0";
inline constexpr char kResultPartial[] = "1";

// kKeySpeechStatus values.
inline constexpr char kSpeechBegin[] = "1";
inline constexpr char kSpeechEnd[] = "2";

}  // namespace asr

namespace nlu {

// Requests.
inline constexpr char kSetCulture[] = "nlu_set_culture";
inline constexpr char kSetDataRootPath[] = "nlu_set_data_root_path";
inline constexpr char kSetDialogMode[] = "nlu_set_dialog_mode";
inline constexpr char kGetIntent[] = "nlu_get_intent";
inline constexpr char kHandleUttRequest[] = "nlu_handle_utt_request";
inline constexpr char kHandleServiceCallRequest[] = "nlu_handle_service_call_request";
inline constexpr char kForeachSupportedLanguages[] = "nlu_foreach_supported_languages";  // also its event
inline constexpr char kGetState[] = "nlu_get_state";

// Events. The library routes an event by the prefix of its method.
inline constexpr char kHandleUttResponse[] = "nlu_handle_utt_response";
inline constexpr char kSendSetState[] = "nlu_send_set_state";
inline constexpr char kSendError[] = "nlu_send_error";

// Keys.
inline constexpr char kKeyCulture[] = "culture";       // kSetCulture
inline constexpr char kKeyPath[] = "path";             // kSetDataRootPath
inline constexpr char kKeyMode[] = "mode";             // kSetDialogMode: 0 or 1
inline constexpr char kKeyUtt[] = "utt";               // kGetIntent, kHandle*Request
inline constexpr char kKeyResult[] = "result";         // kGetIntent reply
inline constexpr char kKeyGetState[] = "get_state";    // kGetState reply
inline constexpr char kKeyUttResult[] = "utt_result";  // kHandleUttResponse, kSendError
// The supported-languages event names its languages kKeyLanguagePrefix + 1,
// + 2, ...; the library reads the first two.
inline constexpr char kKeyLanguagePrefix[] = "lang";
inline constexpr char kKeyLanguage1[] = "lang1";
inline constexpr char kKeyLanguage2[] = "lang2";

}  // namespace nlu

}  // namespace protocol

namespace asr {

// The codes the ASR agent returns and reports in asr_send_error events: the
// values of the public VELMORA_AI_ASR_ERROR_ names.
enum ErrorCode : int {
  kErrorNone = VELMORA_AI_ASR_ERROR_NONE,
  kErrorOutOfMemory = VELMORA_AI_ASR_ERROR_OUT_OF_MEMORY,
  kErrorInvalidParameter = VELMORA_AI_ASR_ERROR_INVALID_PARAMETER,
  kErrorNotSupported = VELMORA_AI_ASR_ERROR_NOT_SUPPORTED,
  kErrorOperationFailed = VELMORA_AI_ASR_ERROR_OPERATION_FAILED,
  kErrorInvalidState = VELMORA_AI_ASR_ERROR_INVALID_STATE,
};

}  // namespace asr
}  // namespace velmora

#endif
