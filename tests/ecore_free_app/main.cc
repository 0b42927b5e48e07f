// An application that never calls ecore_init(): it initializes an ASR and an
// NLU handle, runs the Ecore main loop until both report CONNECTED, and
// deinitializes them. Exit status 0 when both connected; 2..4 name the step
// that failed. The agents are found through the inherited
// VELMORA_RUNTIME_DIR and VELMORA_PACKAGES_DIR.
#include <Ecore.h>

#include <velmora_ai_asr.h>
#include <velmora_ai_nlu.h>

namespace {

int g_connected = 0;
bool g_refused = false;

void Count(int status) {
  if (status == VELMORA_AI_ASR_CONNECTION_CONNECTED)
    ++g_connected;
  else
    g_refused = true;
  if (g_connected == 2 || g_refused) ecore_main_loop_quit();
}

void OnAsr(velmora_ai_asr_h, int, int status, void *) { Count(status); }
void OnNlu(velmora_ai_nlu_h, int, int status, void *) { Count(status); }

}  // namespace

int main() {
  velmora_ai_asr_info_h asr_info = nullptr;
  velmora_ai_nlu_info_h nlu_info = nullptr;
  if (velmora_ai_asr_info_create(&asr_info) != 0 || velmora_ai_nlu_info_create(&nlu_info) != 0) return 2;
  velmora_ai_asr_h asr = nullptr;
  velmora_ai_nlu_h nlu = nullptr;
  if (velmora_ai_asr_initialize(&asr, asr_info, OnAsr, nullptr) != 0) return 3;
  if (velmora_ai_nlu_initialize(&nlu, nlu_info, OnNlu, nullptr) != 0) return 3;
  ecore_main_loop_begin();
  velmora_ai_nlu_deinitialize(nlu);
  velmora_ai_asr_deinitialize(asr);
  velmora_ai_nlu_info_destroy(nlu_info);
  velmora_ai_asr_info_destroy(asr_info);
  return g_connected == 2 ? 0 : 4;
}
