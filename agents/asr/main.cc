// velmora-asr-agent: serves "VelmoraAIAppPort" under its app id and
// recognises speech for every client that connects. The platform starts it
// on demand; it is no user command.
#include <Ecore.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <app_common.h>
#include <dlog.h>

#include "agent_port.h"
#include "asr_agent.h"

namespace {

Eina_Bool OnExitSignal(void *data, int type, void *event) {
  // Quitting only makes ecore_main_loop_begin return, so main still runs its teardown.
  ecore_main_loop_quit();
  return ECORE_CALLBACK_DONE;
}

void Usage(FILE *out) {
  std::fprintf(out,
               "Usage: velmora-asr-agent [--help] [--version]\n"
               "The speech recognition agent of velmora-ai. The platform starts it when a\n"
               "client connects (VELMORA_APP_ID and VELMORA_RUNTIME_DIR set); it exits\n"
               "VELMORA_AGENT_IDLE_TIMEOUT_MS after its last client left.\n"
               "Extra language models: VELMORA_ASR_MODELS_DIR. Audio source of voice typing:\n"
               "VELMORA_ASR_AUDIO_SOURCE (see docs/agents.md).\n");
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    // Each path through this body returns, so only the first argument is looked at and the agent
    // starts only when there is none.
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("velmora-asr-agent %s\n", VELMORA_VERSION);
      return 0;
    }
    Usage(stderr);
    return 2;
  }
  // Has to precede ecore_init, which consults the variable when it loads its system modules.
  setenv("ECORE_NO_SYSTEM_MODULES", "1", 1);
  if (!ecore_init()) return 1;
  Ecore_Event_Handler *on_exit = ecore_event_handler_add(ECORE_EVENT_SIGNAL_EXIT, OnExitSignal, nullptr);

  char *id = nullptr;
  std::string app_id;
  // The id is a heap string the caller owns: it is copied, then freed. On failure app_id stays
  // empty and startup goes on.
  if (app_get_id(&id) == 0 && id != nullptr) app_id = id;
  free(id);

  int rc = 0;
  {
    velmora::agent::AgentPort port(velmora::asr::kAgentTag);
    velmora::asr::AsrAgent agent(&port, app_id);
    // If listening fails the loop is never entered, and the process exits with 1 after the same
    // cleanup.
    if (port.Listen(&agent)) {
      dlog_print(DLOG_INFO, velmora::asr::kAgentTag, "listening as %s", app_id.c_str());
      ecore_main_loop_begin();
    } else {
      rc = 1;
    }
  }
  ecore_event_handler_del(on_exit);
  ecore_shutdown();
  return rc;
}
