/*
 * A small Elementary window for dictation: a text entry, a microphone
 * button, the recording volume as a bar and a status line.
 *
 *   VELMORA_ASR_AUDIO_SOURCE=alsa:default dictation-window [LANGUAGE]
 *
 * The button starts a recognition that the ASR agent records itself
 * (VELMORA_ASR_AUDIO_SOURCE: alsa:NAME or an audio file); a second click
 * stops it. Partial results show in the status line as they come; the final
 * text is inserted at the entry's cursor and then given to the NLU agent: a
 * command shows as its intent. This is what the voice-typing API does, done
 * with the ASR and NLU APIs because a window wants the partial results and
 * the volume too, which voice typing does not report. On exit (closing the
 * window, or SIGTERM) the entry's text is printed to stdout.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <Elementary.h>
#include <velmora_ai_asr.h>
#include <velmora_ai_nlu.h>

typedef struct {
  Evas_Object *win;
  const char *language;
  velmora_ai_asr_h asr;
  velmora_ai_nlu_h nlu;
  int connected; /* one bit per agent */
  int state;
  Evas_Object *entry, *button, *volume, *status;
  Ecore_Timer *volume_timer;
} app_t;

/* Elementary does not draw a withdrawn window, and without a window manager
 * (a virtual X server, a kiosk) a shown window stays withdrawn: draw it all
 * the same. */
static void keep_drawing(app_t *app) {
  if (elm_win_withdrawn_get(app->win))
    ecore_evas_manual_render_set(ecore_evas_ecore_evas_get(evas_object_evas_get(app->win)), EINA_FALSE);
}

static void set_status(app_t *app, const char *prefix, const char *text) {
  keep_drawing(app);
  char *markup = elm_entry_utf8_to_markup(text);
  char line[512];
  snprintf(line, sizeof line, "%s%s", prefix, markup ? markup : "");
  elm_object_text_set(app->status, line);
  free(markup);
}

/* The intent name of a command result such as {"intent":"open_app",...}. */
static void show_intent(app_t *app, const char *answer) {
  const char *key = answer != NULL ? strstr(answer, "\"intent\":\"") : NULL;
  if (answer == NULL || answer[0] != '{' || key == NULL) {
    set_status(app, "dictation", "");
    return;
  }
  char intent[128];
  key += strlen("\"intent\":\"");
  size_t length = strcspn(key, "\"");
  snprintf(intent, sizeof intent, "%.*s", (int)length, key);
  set_status(app, "command: ", intent);
  printf("intent: %s\n", intent);
}

static Eina_Bool poll_volume(void *data) {
  app_t *app = data;
  float volume = 0.0f;
  if (velmora_ai_asr_get_recording_volume(app->asr, &volume) == VELMORA_AI_ASR_ERROR_NONE)
    elm_progressbar_value_set(app->volume, volume);
  return ECORE_CALLBACK_RENEW;
}

static void on_state(velmora_ai_asr_h asr, int previous, int current, void *user_data) {
  app_t *app = user_data;
  app->state = current;
  int recording = current == VELMORA_AI_ASR_STATE_RECORDING;
  printf("state: %d\n", current);
  fflush(stdout);
  elm_object_text_set(app->button, recording ? "Stop" : "Speak");
  if (recording && app->volume_timer == NULL) {
    app->volume_timer = ecore_timer_add(0.1, poll_volume, app);
  } else if (!recording && app->volume_timer != NULL) {
    ecore_timer_del(app->volume_timer);
    app->volume_timer = NULL;
    elm_progressbar_value_set(app->volume, 0.0);
  }
}

/* True when the character before the cursor is not white space, so that a
   dictation is not glued to the word before it. */
static Eina_Bool needs_space_before_cursor(Evas_Object *entry) {
  if (!elm_entry_cursor_prev(entry)) return EINA_FALSE; /* at the start */
  char *before = elm_entry_cursor_content_get(entry);   /* markup: " ", "<br/>", "a", "&lt;" */
  elm_entry_cursor_next(entry);
  Eina_Bool needs = before != NULL && before[0] != '\0' && before[0] != ' ' && before[0] != '<';
  free(before);
  return needs;
}

static void on_result(velmora_ai_asr_h asr, int event, const char *result, void *user_data) {
  app_t *app = user_data;
  if (event == VELMORA_AI_ASR_RESULT_EVENT_PARTIAL) {
    set_status(app, "hearing: ", result);
    return;
  }
  if (event != VELMORA_AI_ASR_RESULT_EVENT_FINAL || result[0] == '\0') return;
  char *markup = elm_entry_utf8_to_markup(result);
  if (needs_space_before_cursor(app->entry)) elm_entry_entry_insert(app->entry, " ");
  elm_entry_entry_insert(app->entry, markup);
  free(markup);
  printf("final: %s\n", result);

  char *answer = NULL; /* blocks until the NLU agent answers */
  if (velmora_ai_nlu_get_intent(app->nlu, result, &answer) == VELMORA_AI_NLU_ERROR_NONE) show_intent(app, answer);
  free(answer);
  fflush(stdout);
}

static void on_asr_error(velmora_ai_asr_h asr, int error, const char *message, void *user_data) {
  set_status(user_data, "error: ", message ? message : "");
}

static void on_click(void *data, Evas_Object *button, void *event_info) {
  app_t *app = data;
  if (app->connected != 3) return;
  if (app->state == VELMORA_AI_ASR_STATE_RECORDING) {
    velmora_ai_asr_stop(app->asr);
  } else {
    set_status(app, "listening", "");
    velmora_ai_asr_start(app->asr, app->language, 0);
  }
}

static void agent_ready(app_t *app, int bit) {
  app->connected |= bit;
  if (app->connected == 3) {
    elm_object_disabled_set(app->button, EINA_FALSE);
    set_status(app, "ready", "");
    printf("ready\n");
    fflush(stdout);
  }
}

static void on_asr_connection(velmora_ai_asr_h asr, int error, int status, void *user_data) {
  app_t *app = user_data;
  if (status != VELMORA_AI_ASR_CONNECTION_CONNECTED) {
    app->connected &= ~1;
    elm_object_disabled_set(app->button, EINA_TRUE);
    set_status(app, "ASR agent not reachable", "");
    return;
  }
  velmora_ai_asr_set_state_changed_cb(asr, on_state, app);
  velmora_ai_asr_set_recognition_result_cb(asr, on_result, app);
  velmora_ai_asr_set_error_cb(asr, on_asr_error, app);
  velmora_ai_asr_set_silence_detection(asr, 1);
  agent_ready(app, 1);
}

static void on_nlu_connection(velmora_ai_nlu_h nlu, int error, int status, void *user_data) {
  app_t *app = user_data;
  if (status != VELMORA_AI_NLU_CONNECTION_CONNECTED) {
    app->connected &= ~2;
    elm_object_disabled_set(app->button, EINA_TRUE);
    set_status(app, "NLU agent not reachable", "");
    return;
  }
  velmora_ai_nlu_set_locale(nlu, app->language);
  agent_ready(app, 2);
}

static Evas_Object *add_to(Evas_Object *box, Evas_Object *object, double weight_y) {
  evas_object_size_hint_weight_set(object, EVAS_HINT_EXPAND, weight_y);
  evas_object_size_hint_align_set(object, EVAS_HINT_FILL, EVAS_HINT_FILL);
  elm_box_pack_end(box, object);
  evas_object_show(object);
  return object;
}

static Eina_Bool on_exit_signal(void *data, int type, void *event) {
  elm_exit();
  return ECORE_CALLBACK_DONE;
}

int main(int argc, char **argv) {
  app_t app = {.language = argc > 1 ? argv[1] : "en-US"};
  /* Ecore's system modules only look for a D-Bus system bus, which this
     window does not need; they are chosen at the first initialisation. */
  ecore_app_no_system_modules();
  /* Without this, Elementary's icon and desktop-file lookups start efreetd,
     a cache daemon of its own that initialises Ecore with the system
     modules and, where the kernel refuses SO_REUSEPORT on Unix sockets,
     prints an error with a backtrace. This window looks up no icons. */
  efreet_cache_disable();
  if (!elm_init(argc, argv)) return 1;
  elm_policy_set(ELM_POLICY_QUIT, ELM_POLICY_QUIT_LAST_WINDOW_CLOSED);

  Evas_Object *win = elm_win_util_standard_add("dictation", "Dictation");
  app.win = win;
  elm_win_autodel_set(win, EINA_TRUE);
  Evas_Object *box = elm_box_add(win);
  evas_object_size_hint_weight_set(box, EVAS_HINT_EXPAND, EVAS_HINT_EXPAND);
  elm_win_resize_object_add(win, box);
  evas_object_show(box);

  app.entry = add_to(box, elm_entry_add(win), EVAS_HINT_EXPAND);
  elm_entry_scrollable_set(app.entry, EINA_TRUE);
  app.status = add_to(box, elm_label_add(win), 0.0);
  app.volume = add_to(box, elm_progressbar_add(win), 0.0);
  app.button = add_to(box, elm_button_add(win), 0.0);
  elm_object_text_set(app.button, "Speak");
  elm_object_disabled_set(app.button, EINA_TRUE);
  evas_object_smart_callback_add(app.button, "clicked", on_click, &app);
  set_status(&app, "connecting", "");

  evas_object_resize(win, 480, 240);
  evas_object_show(win);
  keep_drawing(&app);

  velmora_ai_asr_info_h asr_info = NULL;
  velmora_ai_asr_info_create(&asr_info);
  velmora_ai_asr_info_set_mode(asr_info, 0);
  int ret = velmora_ai_asr_initialize(&app.asr, asr_info, on_asr_connection, &app);
  velmora_ai_asr_info_destroy(asr_info);

  velmora_ai_nlu_info_h nlu_info = NULL;
  velmora_ai_nlu_info_create(&nlu_info);
  velmora_ai_nlu_info_set_mode(nlu_info, 0);
  if (ret == VELMORA_AI_ASR_ERROR_NONE) ret = velmora_ai_nlu_initialize(&app.nlu, nlu_info, on_nlu_connection, &app);
  velmora_ai_nlu_info_destroy(nlu_info);
  if (ret != 0) {
    fprintf(stderr, "cannot reach the agents: %d\n", ret);
    if (app.asr != NULL) velmora_ai_asr_deinitialize(app.asr);
    elm_shutdown();
    return 1;
  }

  ecore_event_handler_add(ECORE_EVENT_SIGNAL_EXIT, on_exit_signal, NULL);
  elm_run();

  const char *markup = elm_entry_entry_get(app.entry);
  char *text = markup ? elm_entry_markup_to_utf8(markup) : NULL;
  printf("entry: %s\n", text ? text : "");
  free(text);
  if (app.volume_timer != NULL) ecore_timer_del(app.volume_timer);
  velmora_ai_nlu_deinitialize(app.nlu);
  velmora_ai_asr_deinitialize(app.asr);
  elm_shutdown();
  return 0;
}
