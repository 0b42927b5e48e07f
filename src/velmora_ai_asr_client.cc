// The ASR client registry: one process-wide list of client records, in
// creation order, and the counter that mints client ids.
#include "velmora_ai_asr_client.h"

#include "velmora_ai_client_registry.h"

namespace {

// Ids held by live clients are skipped, so two live clients never share one.
velmora::client::Registry<velmora_ai_asr_client_s, velmora_ai_asr_s, &velmora_ai_asr_client_s::asr> g_registry(
    nullptr, "[CLIENT] No free client id");

#define HERE VELMORA_AI_LOG_SITE(VELMORA_AI_ASR_TAG)

}  // namespace

int velmora_ai_asr_client_create(velmora_ai_asr_h *asr) { return g_registry.Create(asr, HERE); }

int velmora_ai_asr_client_destroy(velmora_ai_asr_h asr) { return g_registry.Destroy(asr, HERE); }

velmora_ai_asr_client_s *velmora_ai_asr_client_get(velmora_ai_asr_h asr) { return g_registry.Get(asr, HERE); }

velmora_ai_asr_client_s *velmora_ai_asr_client_find(velmora_ai_asr_h asr) { return g_registry.Find(asr); }

bool velmora_ai_asr_client_knows(velmora_ai_asr_h asr) { return g_registry.Knows(asr); }

bool velmora_ai_asr_client_is_registered(const velmora_ai_asr_client_s *client) { return g_registry.Contains(client); }

int velmora_ai_asr_client_get_size(void) { return g_registry.Size(HERE); }
