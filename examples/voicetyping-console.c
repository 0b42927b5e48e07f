/*
 * Voice typing on the console: one utterance, recorded by the ASR agent,
 * printed as text, and as a command when the NLU agent took it for one.
 *
 *   VELMORA_ASR_AUDIO_SOURCE=alsa:default voicetyping-console [LANGUAGE]
 *
 * The agent records from VELMORA_ASR_AUDIO_SOURCE (a microphone as
 * alsa:NAME, or an audio file). Silence detection ends the utterance when
 * the speaker stops; Enter ends it at once. LANGUAGE defaults to en-US.
 */
#include <stdio.h>
#include <unistd.h>

#include <Ecore.h>
#include <velmora_ai_asr.h>
#include <velmora_ai_voicetyping.h>

typedef struct {
  const char *language;
  int exit_code;
} app_t;

static Eina_Bool on_stdin(void *data, Ecore_Fd_Handler *handler) {
  char buffer[256];
  if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0) return ECORE_CALLBACK_CANCEL;
  velmora_ai_voicetyping_stop();
  return ECORE_CALLBACK_RENEW;
}

/* nlu_result is the command's JSON object, or NULL for plain dictation. Both
 * strings belong to the library and are valid during the call only. */
static void on_result(const char *asr_result, const char *nlu_result, void *user_data) {
  app_t *app = user_data;
  printf("text: %s\n", asr_result);
  if (nlu_result != NULL) printf("command: %s\n", nlu_result);
  app->exit_code = 0;
  ecore_main_loop_quit();
}

static void on_error(int error, const char *message, void *user_data) {
  fprintf(stderr, "error %d: %s\n", error, message ? message : "");
  ecore_main_loop_quit();
}

/* Connected, or lost. This example starts from the state callback's first
 * READY, where the state is known; starting from here would work too. */
static void on_connection(int error, int status, void *user_data) {
  if (status != 0) {
    fprintf(stderr, "agents not reachable (status %d, error %d)\n", status, error);
    ecore_main_loop_quit();
  }
}

static void on_state(int previous, int current, void *user_data) {
  /* Voice typing reports the ASR states. */
  if (previous == VELMORA_AI_ASR_STATE_NONE && current == VELMORA_AI_ASR_STATE_READY) {
    velmora_ai_voicetyping_set_silence_detection(1);
    int ret = velmora_ai_voicetyping_start();
    if (ret != VELMORA_AI_VOICETYPING_ERROR_NONE) {
      fprintf(stderr, "start: %d\n", ret);
      ecore_main_loop_quit();
    }
  } else if (current == VELMORA_AI_ASR_STATE_RECORDING) {
    printf("listening...%s\n", isatty(STDIN_FILENO) ? " (Enter to stop)" : "");
    fflush(stdout);
  }
}

int main(int argc, char **argv) {
  app_t app = {.language = argc > 1 ? argv[1] : "en-US", .exit_code = 1};
  /* Ecore's system modules only look for a D-Bus system bus, which a
     console program does not need and a headless machine does not have. */
  ecore_app_no_system_modules();
  ecore_init();
  if (isatty(STDIN_FILENO)) ecore_main_fd_handler_add(STDIN_FILENO, ECORE_FD_READ, on_stdin, NULL, NULL, NULL);
  int ret = velmora_ai_voicetyping_initialize(on_connection, &app);
  if (ret == VELMORA_AI_VOICETYPING_ERROR_NONE) {
    /* The client exists from here on; the agents answer later. */
    velmora_ai_voicetyping_set_result_cb(on_result, &app);
    velmora_ai_voicetyping_set_state_changed_cb(on_state, &app);
    velmora_ai_voicetyping_set_error_cb(on_error, &app);
    velmora_ai_voicetyping_set_locale(app.language);
    ecore_main_loop_begin();
    velmora_ai_voicetyping_deinitialize();
  } else {
    fprintf(stderr, "velmora_ai_voicetyping_initialize: %d\n", ret);
  }
  ecore_shutdown();
  return app.exit_code;
}
