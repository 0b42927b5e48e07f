#include "velmora_ai_client_core.h"

#ifndef VELMORA_ASR_AGENT_ID
#error "VELMORA_ASR_AGENT_ID must be defined"
#endif
#ifndef VELMORA_NLU_AGENT_ID
#error "VELMORA_NLU_AGENT_ID must be defined"
#endif

namespace velmora {
namespace client {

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
