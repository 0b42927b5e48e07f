/*
 * Prints the intent of each typed sentence through the NLU API.
 *
 *   nlu-intent [LOCALE] < sentences.txt     (LOCALE defaults to en-US)
 *
 * One sentence a line. velmora_ai_nlu_get_intent blocks until the agent
 * answers: a JSON object for a command, the sentence itself otherwise.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <Ecore.h>
#include <velmora_ai_nlu.h>

typedef struct {
  const char *locale;
  int exit_code;
} app_t;

static void on_connection(velmora_ai_nlu_h nlu, int error, int status, void *user_data) {
  app_t *app = user_data;
  ecore_main_loop_quit();
  if (status != VELMORA_AI_NLU_CONNECTION_CONNECTED) {
    fprintf(stderr, "NLU agent not reachable (status %d, error %d)\n", status, error);
    return;
  }
  int ret = velmora_ai_nlu_set_locale(nlu, app->locale);
  if (ret != VELMORA_AI_NLU_ERROR_NONE) {
    fprintf(stderr, "locale %s: %s\n", app->locale, __error_to_string(ret));
    return;
  }

  char line[1024];
  app->exit_code = 0;
  while (fgets(line, sizeof line, stdin) != NULL) {
    line[strcspn(line, "\r\n")] = '\0';
    if (line[0] == '\0') continue;
    char *answer = NULL;
    ret = velmora_ai_nlu_get_intent(nlu, line, &answer);
    if (ret != VELMORA_AI_NLU_ERROR_NONE) {
      fprintf(stderr, "get_intent: %s\n", __error_to_string(ret));
      app->exit_code = 1;
      break;
    }
    if (answer != NULL && answer[0] == '{')
      printf("%s\t%s\n", line, answer);
    else
      printf("%s\t(not a command)\n", line);
    free(answer);
  }
}

int main(int argc, char **argv) {
  app_t app = {.locale = argc > 1 ? argv[1] : "en-US", .exit_code = 1};
  /* Ecore's system modules only look for a D-Bus system bus, which a
     console program does not need and a headless machine does not have. */
  ecore_app_no_system_modules();
  ecore_init();

  velmora_ai_nlu_info_h info = NULL;
  velmora_ai_nlu_info_create(&info);
  velmora_ai_nlu_info_set_mode(info, 0);
  velmora_ai_nlu_h nlu = NULL;
  int ret = velmora_ai_nlu_initialize(&nlu, info, on_connection, &app);
  velmora_ai_nlu_info_destroy(info);
  if (ret == VELMORA_AI_NLU_ERROR_NONE) {
    /* The connection callback runs on this loop, after initialize. */
    ecore_main_loop_begin();
    velmora_ai_nlu_deinitialize(nlu);
  } else {
    fprintf(stderr, "velmora_ai_nlu_initialize: %s\n", __error_to_string(ret));
  }
  ecore_shutdown();
  return app.exit_code;
}
