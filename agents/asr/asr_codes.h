// Error codes the ASR agent reports, in replies and in "asr_send_error"
// events: the values of the client library's VELMORA_AI_ASR_ERROR_ names.
#ifndef VELMORA_AGENTS_ASR_ASR_CODES_H
#define VELMORA_AGENTS_ASR_ASR_CODES_H

namespace velmora {
namespace asr {

enum ErrorCode : int {
  kErrorNone = 0,
  kErrorOutOfMemory = -12,
  kErrorInvalidParameter = -22,
  kErrorNotSupported = -1073741822,       // 0xC0000002
  kErrorOperationFailed = -1073741827,    // 0xBFFFFFFD
  kErrorInvalidState = -1073741828,       // 0xBFFFFFFC
};

}  // namespace asr
}  // namespace velmora

#endif
