// The ASR client registry: one process-wide list of client records, in
// creation order, and the counter that mints client ids.
#include "velmora_ai_asr_client.h"

#include <stdlib.h>

#include <dlog.h>

#include "velmora_ai_client_registry.h"
#include "velmora_ai_common.h"

namespace {

velmora::client::Registry<velmora_ai_asr_client_s, velmora_ai_asr_s, &velmora_ai_asr_client_s::asr> g_registry(
    nullptr);

#define CLIENT_LOG(prio, ...) VELMORA_AI_LOG(prio, VELMORA_AI_ASR_TAG, __VA_ARGS__)
#define CLIENT_CHECK(expr, code, text) VELMORA_AI_CHECK(expr, VELMORA_AI_ASR_TAG, code, text)

}  // namespace

int velmora_ai_asr_client_create(velmora_ai_asr_h *asr) {
  velmora_ai_asr_client_s *client = nullptr;
  switch (g_registry.Create(&client)) {
    case velmora::client::CreateResult::kOutOfMemory:
      CLIENT_LOG(DLOG_ERROR, "[CLIENT] Fail to allocate memory");
      return VELMORA_AI_ASR_ERROR_OUT_OF_MEMORY;
    case velmora::client::CreateResult::kNoFreeId:
      // Ids held by live clients are skipped, so two live clients never share one.
      CLIENT_LOG(DLOG_ERROR, "[CLIENT] No free client id");
      return VELMORA_AI_ASR_ERROR_OUT_OF_MEMORY;
    case velmora::client::CreateResult::kCreated:
      break;
  }
  CLIENT_LOG(DLOG_DEBUG, "[CLIENT] app_id(%s)", velmora_ai_or_null(client->app_id));
  *asr = client->asr;
  CLIENT_LOG(DLOG_DEBUG, "[CLIENT] Success to create a client(%d)", client->asr->client_id);
  return VELMORA_AI_ASR_ERROR_NONE;
}

int velmora_ai_asr_client_remove(velmora_ai_asr_h asr) {
  CLIENT_CHECK(asr != nullptr, VELMORA_AI_ASR_ERROR_INVALID_PARAMETER, "[CLIENT] Invalid parameter");
  const bool released = g_registry.Release(asr);
  CLIENT_CHECK(released, -1, "[CLIENT ERROR] client NOT found");
  return VELMORA_AI_ASR_ERROR_NONE;
}

int velmora_ai_asr_client_destroy(velmora_ai_asr_h asr) {
  CLIENT_CHECK(asr != nullptr, VELMORA_AI_ASR_ERROR_INVALID_PARAMETER, "[CLIENT] Invalid parameter");
  const bool released = g_registry.Release(asr);
  CLIENT_CHECK(released, -1, "[CLIENT ERROR] client NOT found");
  free(asr);
  return VELMORA_AI_ASR_ERROR_NONE;
}

velmora_ai_asr_client_s *velmora_ai_asr_client_get(velmora_ai_asr_h asr) {
  CLIENT_CHECK(asr != nullptr, nullptr, "[CLIENT] Invalid parameter");
  velmora_ai_asr_client_s *client = g_registry.Find(asr);
  CLIENT_CHECK(client != nullptr, nullptr, "[CLIENT ERROR] Fail to get client by stt");
  return client;
}

velmora_ai_asr_client_s *velmora_ai_asr_client_find(velmora_ai_asr_h asr) { return g_registry.Find(asr); }

int velmora_ai_asr_client_get_size(void) {
  int count = g_registry.Size();
  CLIENT_LOG(DLOG_DEBUG, "[CLIENT] The number of clients(%d)", count);
  return count;
}
