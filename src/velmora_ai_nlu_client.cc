// The NLU client registry: one record per live velmora_ai_nlu_h, kept in
// creation order and found by client id.
#include "velmora_ai_nlu_client.h"

#include <stdlib.h>

#include "velmora_ai_client_registry.h"
#include "velmora_ai_common.h"

namespace {

// Deletes the timers still armed for client and frees their entries.
void CancelTimers(velmora_ai_nlu_client_s *client) {
  for (GList *it = client->timers; it != nullptr; it = it->next) {
    auto *entry = static_cast<velmora_ai_nlu_timer_s *>(it->data);
    ecore_timer_del(entry->timer);
    free(entry);
  }
  g_list_free(client->timers);
  client->timers = nullptr;
}

// A released record takes its pending notifications with it.
velmora::client::Registry<velmora_ai_nlu_client_s, velmora_ai_nlu_s, &velmora_ai_nlu_client_s::nlu> g_registry(
    CancelTimers);

#define CLIENT_LOG(prio, ...) VELMORA_AI_LOG(prio, VELMORA_AI_NLU_TAG, __VA_ARGS__)
#define CLIENT_CHECK(expr, code, text) VELMORA_AI_CHECK(expr, VELMORA_AI_NLU_TAG, code, text)

}  // namespace

extern "C" {

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_client_create(velmora_ai_nlu_h *nlu) {
  velmora_ai_nlu_client_s *client = nullptr;
  switch (g_registry.Create(&client)) {
    case velmora::client::CreateResult::kOutOfMemory:
      CLIENT_LOG(DLOG_ERROR, "[CLIENT] Fail to allocate memory");
      return VELMORA_AI_NLU_ERROR_OUT_OF_MEMORY;
    case velmora::client::CreateResult::kNoFreeId:
      CLIENT_LOG(DLOG_ERROR, "[CLIENT] Every client id is in use");
      return VELMORA_AI_NLU_ERROR_OUT_OF_MEMORY;
    case velmora::client::CreateResult::kCreated:
      break;
  }
  CLIENT_LOG(DLOG_DEBUG, "[CLIENT] app_id(%s)", velmora_ai_or_null(client->app_id));
  *nlu = client->nlu;
  CLIENT_LOG(DLOG_DEBUG, "[CLIENT] Success to create a client(%d)", client->nlu->client_id);
  return VELMORA_AI_NLU_ERROR_NONE;
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_client_destroy(velmora_ai_nlu_h nlu) {
  CLIENT_CHECK(nlu != nullptr, VELMORA_AI_NLU_ERROR_INVALID_PARAMETER, "[CLIENT] Invalid parameter");
  const bool released = g_registry.Release(nlu);
  CLIENT_CHECK(released, -1, "[CLIENT ERROR] client NOT found");
  free(nlu);
  return VELMORA_AI_NLU_ERROR_NONE;
}

VELMORA_AI_NLU_EXPORT velmora_ai_nlu_client_s *velmora_ai_nlu_client_get(velmora_ai_nlu_h nlu) {
  CLIENT_CHECK(nlu != nullptr, nullptr, "[CLIENT] Invalid parameter");
  velmora_ai_nlu_client_s *client = g_registry.Find(nlu);
  CLIENT_CHECK(client != nullptr, nullptr, "[CLIENT ERROR] Fail to get client by stt");
  return client;
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_client_get_size(void) {
  int count = g_registry.Size();
  CLIENT_LOG(DLOG_DEBUG, "[CLIENT] The number of clients(%d)", count);
  return count;
}

bool velmora_ai_nlu_client_is_registered(const velmora_ai_nlu_client_s *client) {
  return g_registry.Contains(client);
}

}  // extern "C"
