#include "velmora_ai_common.h"

#include <unistd.h>

#include <package_manager.h>

int velmora_ai_package_installed(const char *agent_id) {
  package_info_h info = nullptr;
  int ret = package_info_create(agent_id, &info);
  if (info != nullptr) package_info_destroy(info);
  return ret == PACKAGE_MANAGER_ERROR_NO_SUCH_PACKAGE ? 0 : 1;
}

int velmora_ai_agent_result_code(int result, int operation_failed) {
  switch (result) {
    case 0:
    case -12:  // out of memory
    case -13:  // permission denied
    case -22:  // invalid parameter
      return result;
    default:
      return operation_failed;
  }
}

bool velmora_ai_next_client_id(int32_t *counter, bool (*in_use)(int32_t id, void *data), void *data, int32_t *id) {
  // With pid 4242 and a counter of 7, the first candidate is 4242008, as the counter advances
  // before use.
  const uint32_t base = static_cast<uint32_t>(getpid()) * 1000u;
  for (int tries = 0; tries < 999; ++tries) {
    *counter = *counter + 1;
    if (*counter >= 1000) *counter = 1;
    const int32_t candidate = static_cast<int32_t>(base + static_cast<uint32_t>(*counter));
    if (in_use == nullptr || !in_use(candidate, data)) {
      *id = candidate;
      return true;
    }
  }
  return false;
}
