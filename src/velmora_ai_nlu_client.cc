// The NLU client registry: one record per live velmora_ai_nlu_h, kept in
// creation order and found by client id.
#include "velmora_ai_nlu_client.h"

#include <stdlib.h>

#include <app_common.h>

#include "velmora_ai_common.h"

namespace {

GList *g_clients = nullptr;  // velmora_ai_nlu_client_s *, in creation order
int32_t g_id_counter = 0;

bool IdInUse(int32_t id, void *) {
  for (GList *it = g_clients; it != nullptr; it = it->next) {
    auto *client = static_cast<velmora_ai_nlu_client_s *>(it->data);
    if (client != nullptr && client->nlu->client_id == id) return true;
  }
  return false;
}

GList *FindNode(const velmora_ai_nlu_h nlu) {
  for (GList *it = g_clients; it != nullptr; it = it->next) {
    auto *client = static_cast<velmora_ai_nlu_client_s *>(it->data);
    if (client != nullptr && client->nlu->client_id == nlu->client_id) return it;
  }
  return nullptr;
}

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

}  // namespace

extern "C" {

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_client_create(velmora_ai_nlu_h *nlu) {
  auto *client = static_cast<velmora_ai_nlu_client_s *>(calloc(1, sizeof(velmora_ai_nlu_client_s)));
  if (client == nullptr) {
    VELMORA_AI_LOG(DLOG_ERROR, VELMORA_AI_NLU_TAG, "[CLIENT] Fail to allocate memory");
    return VELMORA_AI_NLU_ERROR_OUT_OF_MEMORY;
  }
  auto *handle = static_cast<velmora_ai_nlu_s *>(calloc(1, sizeof(velmora_ai_nlu_s)));
  if (handle == nullptr) {
    VELMORA_AI_LOG(DLOG_ERROR, VELMORA_AI_NLU_TAG, "[CLIENT] Fail to allocate memory");
    free(client);
    return VELMORA_AI_NLU_ERROR_OUT_OF_MEMORY;
  }

  int32_t id = 0;
  if (!velmora_ai_next_client_id(&g_id_counter, IdInUse, nullptr, &id)) {
    VELMORA_AI_LOG(DLOG_ERROR, VELMORA_AI_NLU_TAG, "[CLIENT] Every client id is in use");
    free(handle);
    free(client);
    return VELMORA_AI_NLU_ERROR_OUT_OF_MEMORY;
  }
  handle->client_id = id;
  client->nlu = handle;

  app_get_id(&client->app_id);
  VELMORA_AI_LOG(DLOG_DEBUG, VELMORA_AI_NLU_TAG, "[CLIENT] app_id(%s)",
                 client->app_id != nullptr ? client->app_id : "(null)");

  g_clients = g_list_append(g_clients, client);

  *nlu = handle;
  VELMORA_AI_LOG(DLOG_DEBUG, VELMORA_AI_NLU_TAG, "[CLIENT] Success to create a client(%d)", id);
  return VELMORA_AI_NLU_ERROR_NONE;
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_client_destroy(velmora_ai_nlu_h nlu) {
  if (nlu == nullptr) {
    VELMORA_AI_LOG(DLOG_ERROR, VELMORA_AI_NLU_TAG, "[CLIENT] Invalid parameter");
    return VELMORA_AI_NLU_ERROR_INVALID_PARAMETER;
  }
  GList *node = FindNode(nlu);
  if (node == nullptr) {
    VELMORA_AI_LOG(DLOG_ERROR, VELMORA_AI_NLU_TAG, "[CLIENT ERROR] client NOT found");
    return -1;
  }
  auto *client = static_cast<velmora_ai_nlu_client_s *>(node->data);
  g_clients = g_list_delete_link(g_clients, node);
  CancelTimers(client);
  free(client->app_id);
  free(client);
  free(nlu);
  return VELMORA_AI_NLU_ERROR_NONE;
}

VELMORA_AI_NLU_EXPORT velmora_ai_nlu_client_s *velmora_ai_nlu_client_get(velmora_ai_nlu_h nlu) {
  if (nlu == nullptr) {
    VELMORA_AI_LOG(DLOG_ERROR, VELMORA_AI_NLU_TAG, "[CLIENT] Invalid parameter");
    return nullptr;
  }
  GList *node = FindNode(nlu);
  if (node == nullptr) {
    VELMORA_AI_LOG(DLOG_ERROR, VELMORA_AI_NLU_TAG, "[CLIENT ERROR] Fail to get client by stt");
    return nullptr;
  }
  return static_cast<velmora_ai_nlu_client_s *>(node->data);
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_client_get_size(void) {
  int count = static_cast<int>(g_list_length(g_clients));
  VELMORA_AI_LOG(DLOG_DEBUG, VELMORA_AI_NLU_TAG, "[CLIENT] The number of clients(%d)", count);
  return count;
}

bool velmora_ai_nlu_client_is_registered(const velmora_ai_nlu_client_s *client) {
  return client != nullptr && g_list_find(g_clients, client) != nullptr;
}

}  // extern "C"
