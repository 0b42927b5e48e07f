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
    CancelTimers, "[CLIENT] Every client id is in use");

#define HERE VELMORA_AI_LOG_SITE(VELMORA_AI_NLU_TAG)

}  // namespace

extern "C" {

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_client_create(velmora_ai_nlu_h *nlu) { return g_registry.Create(nlu, HERE); }

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_client_destroy(velmora_ai_nlu_h nlu) { return g_registry.Destroy(nlu, HERE); }

VELMORA_AI_NLU_EXPORT velmora_ai_nlu_client_s *velmora_ai_nlu_client_get(velmora_ai_nlu_h nlu) {
  return g_registry.Get(nlu, HERE);
}

VELMORA_AI_NLU_EXPORT int velmora_ai_nlu_client_get_size(void) { return g_registry.Size(HERE); }

velmora_ai_nlu_client_s *velmora_ai_nlu_client_find(velmora_ai_nlu_h nlu) { return g_registry.Find(nlu); }

bool velmora_ai_nlu_client_is_registered(const velmora_ai_nlu_client_s *client) { return g_registry.Contains(client); }

bool velmora_ai_nlu_client_knows(velmora_ai_nlu_h nlu) { return g_registry.Knows(nlu); }

}  // extern "C"
