// velmora-nlu-agent: serves the "VelmoraAIAppPort" port for NLU clients.
//
//   velmora-nlu-agent [--data-dir DIR]
//
// The data folder is DIR, else $VELMORA_NLU_DATA_DIR, else the folder the
// data was installed to. The agent listens under its app id ($VELMORA_APP_ID,
// which the platform sets when it starts the agent for a client) and exits
// $VELMORA_AGENT_IDLE_TIMEOUT_MS (default 60000) after its last client left.
#include <Ecore.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <app_common.h>
#include <dlog.h>

#include "agent_port.h"
#include "intent_engine.h"
#include "nlu_service.h"
#include "sentence_vectors.h"

namespace {

constexpr int kDefaultIdleMs = 60000;

void Usage(FILE *out) {
  fprintf(out,
          "Usage: velmora-nlu-agent [--data-dir DIR] [--help] [--version]\n"
          "The intent agent of velmora-ai. The platform starts it when a client\n"
          "connects (VELMORA_APP_ID and VELMORA_RUNTIME_DIR set); it exits\n"
          "VELMORA_AGENT_IDLE_TIMEOUT_MS (default 60000) after its last client left.\n"
          "  --data-dir DIR  the NLU data folder (else VELMORA_NLU_DATA_DIR, else\n"
          "                  " VELMORA_NLU_DATA_DIR_DEFAULT ")\n");
}

}  // namespace

int main(int argc, char **argv) {
  using velmora::nlu::kLogTag;
  std::string data_dir = VELMORA_NLU_DATA_DIR_DEFAULT;
  if (const char *env = getenv("VELMORA_NLU_DATA_DIR"); env && *env) data_dir = env;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--data-dir") == 0 && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      Usage(stdout);
      return 0;
    } else if (strcmp(argv[i], "--version") == 0) {
      printf("velmora-nlu-agent %s\n", VELMORA_VERSION);
      return 0;
    } else {
      Usage(stderr);
      return 2;
    }
  }

  // The sentence encoder of a trained locale runs on this thread, on one
  // CPU unless VELMORA_NEURAL_THREADS says otherwise: its matrices are a
  // dozen tokens long, too small to share, and BLAS threads that wait for
  // work spin (measured with the 15 CPUs of a busy host: 77 s for what one
  // thread did in 1 s).
  setenv("VELMORA_NEURAL_THREADS", "1", /*overwrite=*/0);
  velmora::nlu::SetUpSentenceVectors(kLogTag);
  velmora::nlu::DataSet installed;
  std::string error;
  switch (velmora::nlu::DataSet::LoadFolder(data_dir, &installed, &error)) {
    case velmora::nlu::FolderStatus::kLoaded:
      break;
    case velmora::nlu::FolderStatus::kNoData:
      dlog_print(DLOG_ERROR, kLogTag, "no NLU data in \"%s\"", data_dir.c_str());
      return 1;
    case velmora::nlu::FolderStatus::kInvalid:
      dlog_print(DLOG_ERROR, kLogTag, "NLU data in \"%s\" refused: %s", data_dir.c_str(), error.c_str());
      return 1;
  }
  for (const std::string &locale : installed.Locales())
    dlog_print(DLOG_INFO, kLogTag, "locale %s: %zu intents", locale.c_str(), installed.Find(locale)->intent_count());

  std::string agent_id;
  char *id = nullptr;
  if (app_get_id(&id) == 0 && id != nullptr) agent_id = id;
  free(id);

  setenv("ECORE_NO_SYSTEM_MODULES", "1", 1);
  if (!ecore_init()) {
    dlog_print(DLOG_ERROR, kLogTag, "ecore_init failed");
    return 1;
  }
  int status = 1;
  {
    velmora::agent::AgentPort port(kLogTag);
    if (!getenv("VELMORA_AGENT_IDLE_TIMEOUT_MS")) port.SetIdleTimeout(kDefaultIdleMs);
    velmora::nlu::NluService service(installed, [&port, &agent_id](const std::string &instance, bundle *event) {
      return port.SendEvent(instance, event, agent_id.c_str());
    });
    if (port.Listen(&service)) {
      dlog_print(DLOG_INFO, kLogTag, "serving as %s", agent_id.c_str());
      ecore_main_loop_begin();
      status = 0;
    }
  }
  ecore_shutdown();
  return status;
}
