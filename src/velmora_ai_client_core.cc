#include "velmora_ai_client_core.h"

#include <velmora_ai_asr.h>
#include <velmora_ai_nlu.h>

#ifndef VELMORA_ASR_AGENT_ID
#error "VELMORA_ASR_AGENT_ID must be defined"
#endif
#ifndef VELMORA_NLU_AGENT_ID
#error "VELMORA_NLU_AGENT_ID must be defined"
#endif

namespace velmora {
namespace client {

// The core speaks for both APIs with one set of numbers.
static_assert(VELMORA_AI_ASR_STATE_NONE == kStateNone && VELMORA_AI_NLU_STATE_NONE == kStateNone, "NONE");
static_assert(VELMORA_AI_ASR_CONNECTION_CONNECTED == kConnected && VELMORA_AI_NLU_CONNECTION_CONNECTED == kConnected &&
                  VELMORA_AI_ASR_CONNECTION_DISCONNECTED == kDisconnected &&
                  VELMORA_AI_NLU_CONNECTION_DISCONNECTED == kDisconnected &&
                  VELMORA_AI_ASR_CONNECTION_REJECTED == kRejected && VELMORA_AI_NLU_CONNECTION_REJECTED == kRejected,
              "connection statuses");
static_assert(VELMORA_AI_ASR_ERROR_PERMISSION_DENIED == kPermissionDenied &&
                  VELMORA_AI_NLU_ERROR_PERMISSION_DENIED == kPermissionDenied &&
                  VELMORA_AI_ASR_ERROR_NOT_SUPPORTED == kNotSupported &&
                  VELMORA_AI_NLU_ERROR_NOT_SUPPORTED == kNotSupported &&
                  VELMORA_AI_ASR_ERROR_SERVICE_UNAVAILABLE == kServiceUnavailable &&
                  VELMORA_AI_NLU_ERROR_SERVICE_UNAVAILABLE == kServiceUnavailable &&
                  VELMORA_AI_ASR_ERROR_NOT_CONNECTED == kNotConnected &&
                  VELMORA_AI_NLU_ERROR_NOT_CONNECTED == kNotConnected &&
                  VELMORA_AI_ASR_ERROR_OPERATION_FAILED == kOperationFailed &&
                  VELMORA_AI_NLU_ERROR_OPERATION_FAILED == kOperationFailed &&
                  VELMORA_AI_ASR_ERROR_INVALID_PARAMETER == kInvalidParameter &&
                  VELMORA_AI_NLU_ERROR_INVALID_PARAMETER == kInvalidParameter &&
                  VELMORA_AI_ASR_ERROR_OUT_OF_MEMORY == kOutOfMemory &&
                  VELMORA_AI_NLU_ERROR_OUT_OF_MEMORY == kOutOfMemory,
              "error codes");

int AgentInstalled(Agent agent) {
  // -1 until the package manager has been asked, then 1 or 0 for good.
  static int answers[2] = {-1, -1};
  static const char *const kAgentIds[2] = {VELMORA_ASR_AGENT_ID, VELMORA_NLU_AGENT_ID};
  const int index = agent == Agent::kAsr ? 0 : 1;
  if (answers[index] == -1) answers[index] = velmora_ai_package_installed(kAgentIds[index]);
  return answers[index];
}

}  // namespace client
}  // namespace velmora
