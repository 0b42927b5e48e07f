// velmora-asr-agent: serves "VelmoraAIAppPort" under its app id and
// recognises speech for every client that connects.
#include <Ecore.h>

#include <cstdlib>
#include <string>

#include <app_common.h>
#include <dlog.h>

#include "agent_port.h"
#include "asr_agent.h"

namespace {

Eina_Bool OnExitSignal(void *data, int type, void *event) {
  ecore_main_loop_quit();
  return ECORE_CALLBACK_DONE;
}

}  // namespace

int main() {
  setenv("ECORE_NO_SYSTEM_MODULES", "1", 1);
  if (!ecore_init()) return 1;
  Ecore_Event_Handler *on_exit = ecore_event_handler_add(ECORE_EVENT_SIGNAL_EXIT, OnExitSignal, nullptr);

  char *id = nullptr;
  std::string app_id;
  if (app_get_id(&id) == 0 && id != nullptr) app_id = id;
  free(id);

  int rc = 0;
  {
    velmora::agent::AgentPort port(velmora::asr::kAgentTag);
    velmora::asr::AsrAgent agent(&port, app_id);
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
