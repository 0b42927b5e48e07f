// The ASR client registry: one process-wide list of client records, in
// creation order, and the counter that mints client ids.
#include "velmora_ai_asr_client.h"

#include <stdlib.h>

#include <glib.h>

#include <app_common.h>
#include <dlog.h>

#include "velmora_ai_common.h"

namespace {

GList *g_clients = nullptr;
int32_t g_client_counter = 0;

bool IdInUse(int32_t id, void * /*data*/) {
  for (GList *it = g_clients; it != nullptr; it = it->next) {
    auto *client = static_cast<velmora_ai_asr_client_s *>(it->data);
    if (client != nullptr && client->asr != nullptr && client->asr->client_id == id) return true;
  }
  return false;
}

// The first node whose record's handle carries client_id, or NULL.
GList *FindNode(int32_t client_id) {
  for (GList *it = g_clients; it != nullptr; it = it->next) {
    auto *client = static_cast<velmora_ai_asr_client_s *>(it->data);
    if (client != nullptr && client->asr != nullptr && client->asr->client_id == client_id) return it;
  }
  return nullptr;
}

}  // namespace

int velmora_ai_asr_client_create(velmora_ai_asr_h *asr) {
  auto *client = static_cast<velmora_ai_asr_client_s *>(calloc(1, sizeof(velmora_ai_asr_client_s)));
  if (client == nullptr) {
    VELMORA_AI_LOG(DLOG_ERROR, VELMORA_AI_ASR_TAG, "[CLIENT] Fail to allocate memory");
    return VELMORA_AI_ASR_ERROR_OUT_OF_MEMORY;
  }
  auto *handle = static_cast<velmora_ai_asr_s *>(calloc(1, sizeof(velmora_ai_asr_s)));
  if (handle == nullptr) {
    VELMORA_AI_LOG(DLOG_ERROR, VELMORA_AI_ASR_TAG, "[CLIENT] Fail to allocate memory");
    free(client);
    return VELMORA_AI_ASR_ERROR_OUT_OF_MEMORY;
  }

  // Ids held by live clients are skipped, so two live clients never share one.
  int32_t id = 0;
  if (!velmora_ai_next_client_id(&g_client_counter, IdInUse, nullptr, &id)) {
    VELMORA_AI_LOG(DLOG_ERROR, VELMORA_AI_ASR_TAG, "[CLIENT] No free client id");
    free(handle);
    free(client);
    return VELMORA_AI_ASR_ERROR_OUT_OF_MEMORY;
  }
  handle->client_id = id;
  client->asr = handle;

  app_get_id(&client->app_id);
  VELMORA_AI_LOG(DLOG_DEBUG, VELMORA_AI_ASR_TAG, "[CLIENT] app_id(%s)",
                 client->app_id != nullptr ? client->app_id : "(null)");

  g_clients = g_list_append(g_clients, client);

  *asr = handle;
  VELMORA_AI_LOG(DLOG_DEBUG, VELMORA_AI_ASR_TAG, "[CLIENT] Success to create a client(%d)", id);
  return VELMORA_AI_ASR_ERROR_NONE;
}

namespace {

// Takes the record with asr's client id out of the list and releases it (not
// the handle). 0, -22 for a NULL handle, -1 when no record has the id.
int Unregister(velmora_ai_asr_h asr) {
  if (asr == nullptr) return VELMORA_AI_ASR_ERROR_INVALID_PARAMETER;
  GList *node = FindNode(asr->client_id);
  if (node == nullptr) return -1;
  auto *client = static_cast<velmora_ai_asr_client_s *>(node->data);
  g_clients = g_list_delete_link(g_clients, node);
  free(client->app_id);
  free(client);
  return VELMORA_AI_ASR_ERROR_NONE;
}

}  // namespace

int velmora_ai_asr_client_remove(velmora_ai_asr_h asr) {
  int ret = Unregister(asr);
  if (ret == VELMORA_AI_ASR_ERROR_INVALID_PARAMETER)
    VELMORA_AI_LOG(DLOG_ERROR, VELMORA_AI_ASR_TAG, "[CLIENT] Invalid parameter");
  else if (ret != VELMORA_AI_ASR_ERROR_NONE)
    VELMORA_AI_LOG(DLOG_ERROR, VELMORA_AI_ASR_TAG, "[CLIENT ERROR] client NOT found");
  return ret;
}

int velmora_ai_asr_client_destroy(velmora_ai_asr_h asr) {
  int ret = Unregister(asr);
  if (ret == VELMORA_AI_ASR_ERROR_INVALID_PARAMETER) {
    VELMORA_AI_LOG(DLOG_ERROR, VELMORA_AI_ASR_TAG, "[CLIENT] Invalid parameter");
    return ret;
  }
  if (ret != VELMORA_AI_ASR_ERROR_NONE) {
    VELMORA_AI_LOG(DLOG_ERROR, VELMORA_AI_ASR_TAG, "[CLIENT ERROR] client NOT found");
    return ret;
  }
  free(asr);
  return VELMORA_AI_ASR_ERROR_NONE;
}

velmora_ai_asr_client_s *velmora_ai_asr_client_get(velmora_ai_asr_h asr) {
  if (asr == nullptr) {
    VELMORA_AI_LOG(DLOG_ERROR, VELMORA_AI_ASR_TAG, "[CLIENT] Invalid parameter");
    return nullptr;
  }
  GList *node = FindNode(asr->client_id);
  if (node == nullptr) {
    VELMORA_AI_LOG(DLOG_ERROR, VELMORA_AI_ASR_TAG, "[CLIENT ERROR] Fail to get client by stt");
    return nullptr;
  }
  return static_cast<velmora_ai_asr_client_s *>(node->data);
}

velmora_ai_asr_client_s *velmora_ai_asr_client_find(velmora_ai_asr_h asr) {
  if (asr == nullptr) return nullptr;
  GList *node = FindNode(asr->client_id);
  return node != nullptr ? static_cast<velmora_ai_asr_client_s *>(node->data) : nullptr;
}

int velmora_ai_asr_client_get_size(void) {
  int count = static_cast<int>(g_list_length(g_clients));
  VELMORA_AI_LOG(DLOG_DEBUG, VELMORA_AI_ASR_TAG, "[CLIENT] The number of clients(%d)", count);
  return count;
}
