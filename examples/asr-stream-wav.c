/*
 * Streams a WAV file through the ASR API and prints the partial results as
 * they come, then the final text.
 *
 *   asr-stream-wav FILE.wav [LANGUAGE]     (LANGUAGE defaults to en-US)
 *
 * The file (mono or stereo, any sample format and rate libsndfile reads) is
 * read as floating point, which libsndfile scales alike from every sample
 * format, resampled to 16 kHz with libsamplerate, and sent as 16-bit PCM in
 * 10 ms blocks at the pace of speech, from an Ecore timer: the results
 * arrive on the same main loop while the audio is still being sent.
 */
#include <stdio.h>
#include <stdlib.h>

#include <Ecore.h>
#include <samplerate.h>
#include <sndfile.h>
#include <velmora_ai_asr.h>

typedef struct {
  velmora_ai_asr_h asr;
  const char *language;
  SNDFILE *file;
  SF_INFO format;
  SRC_STATE *resampler;
  float *in;        /* one 10 ms block of the file */
  float *out;       /* resampled */
  short *block;     /* what is sent */
  sf_count_t block_frames;
  long out_frames;
  int blocks_sent;
  int exit_code;
} app_t;

static void quit(app_t *app, int exit_code) {
  app->exit_code = exit_code;
  ecore_main_loop_quit();
}

/* Sends what the resampler gives for these frames of the file (all it still
 * holds at the end); false when sending failed. */
static int send_resampled(app_t *app, sf_count_t frames, int last) {
  SRC_DATA resample = {.data_in = app->in,
                       .input_frames = (long)frames,
                       .end_of_input = last,
                       .src_ratio = 16000.0 / app->format.samplerate};
  for (;;) {
    resample.data_out = app->out;
    resample.output_frames = app->out_frames;
    int err = src_process(app->resampler, &resample);
    if (err != 0) {
      fprintf(stderr, "cannot resample: %s\n", src_strerror(err));
      return 0;
    }
    int samples = (int)(resample.output_frames_gen * app->format.channels);
    if (samples > 0) {
      src_float_to_short_array(app->out, app->block, samples);
      int event = app->blocks_sent++ == 0 ? VELMORA_AI_ASR_STREAMING_EVENT_FIRST : VELMORA_AI_ASR_STREAMING_EVENT_CONTINUE;
      int ret = velmora_ai_asr_send_audio_streaming(app->asr, event, app->block, samples);
      if (ret != VELMORA_AI_ASR_ERROR_NONE) {
        fprintf(stderr, "sending audio failed: %d\n", ret);
        return 0;
      }
    }
    resample.data_in += resample.input_frames_used * app->format.channels;
    resample.input_frames -= resample.input_frames_used;
    if (resample.input_frames == 0 && (!last || resample.output_frames_gen == 0)) return 1;
  }
}

/* One 10 ms block of the file per tick; at its end the end of the utterance. */
static Eina_Bool send_block(void *data) {
  app_t *app = data;
  sf_count_t frames = sf_readf_float(app->file, app->in, app->block_frames);
  if (frames < app->block_frames && sf_error(app->file) != SF_ERR_NO_ERROR) {
    fprintf(stderr, "cannot read the file: %s\n", sf_strerror(app->file));
    velmora_ai_asr_send_audio_streaming(app->asr, VELMORA_AI_ASR_STREAMING_EVENT_FAIL, NULL, 0);
    quit(app, 1);
    return ECORE_CALLBACK_CANCEL;
  }
  const int last = frames < app->block_frames;
  if (!send_resampled(app, frames, last)) {
    quit(app, 1);
    return ECORE_CALLBACK_CANCEL;
  }
  if (last) {
    velmora_ai_asr_send_audio_streaming(app->asr, VELMORA_AI_ASR_STREAMING_EVENT_LAST, NULL, 0);
    return ECORE_CALLBACK_CANCEL;
  }
  return ECORE_CALLBACK_RENEW;
}

/* A partial hypothesis, or the final one. result belongs to the library and
 * is valid during the call only. */
static void on_result(velmora_ai_asr_h asr, int event, const char *result, void *user_data) {
  app_t *app = user_data;
  if (event == VELMORA_AI_ASR_RESULT_EVENT_PARTIAL) {
    printf("partial: %s\n", result);
    fflush(stdout);
  } else if (event == VELMORA_AI_ASR_RESULT_EVENT_FINAL) {
    printf("text: %s\n", result);
    quit(app, 0);
  }
}

static void on_error(velmora_ai_asr_h asr, int error, const char *message, void *user_data) {
  fprintf(stderr, "ASR agent error %d: %s\n", error, message ? message : "");
  quit(user_data, 1);
}

/* Requests need a connected handle: everything starts here. */
static void on_connection(velmora_ai_asr_h asr, int error, int status, void *user_data) {
  app_t *app = user_data;
  if (status != VELMORA_AI_ASR_CONNECTION_CONNECTED) {
    fprintf(stderr, "ASR agent not reachable (status %d, error %d)\n", status, error);
    quit(app, 1);
    return;
  }
  velmora_ai_asr_set_recognition_result_cb(asr, on_result, app);
  velmora_ai_asr_set_error_cb(asr, on_error, app);
  int ret = velmora_ai_asr_send_audio_format(asr, 0, app->format.channels, 16000);
  if (ret == VELMORA_AI_ASR_ERROR_NONE) ret = velmora_ai_asr_start(asr, app->language, 1);
  if (ret != VELMORA_AI_ASR_ERROR_NONE) {
    fprintf(stderr, "cannot start recognition: %d\n", ret);
    quit(app, 1);
    return;
  }
  ecore_timer_add(0.010, send_block, app);
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE.wav [LANGUAGE]\n", argv[0]);
    return 2;
  }
  app_t app = {.language = argc > 2 ? argv[2] : "en-US", .exit_code = 1};
  app.file = sf_open(argv[1], SFM_READ, &app.format);
  if (app.file == NULL || app.format.channels < 1 || app.format.channels > 2 || app.format.frames <= 0 ||
      app.format.samplerate < 4000 || app.format.samplerate > 384000) {
    fprintf(stderr, "%s: not a mono or stereo audio file of 4 to 384 kHz with audio in it\n", argv[1]);
    return 3;
  }
  int err = 0;
  app.resampler = src_new(SRC_SINC_MEDIUM_QUALITY, app.format.channels, &err);
  app.block_frames = app.format.samplerate / 100;
  app.out_frames = 1024;
  const size_t channels = (size_t)app.format.channels;
  app.in = malloc(sizeof(float) * (size_t)app.block_frames * channels);
  app.out = malloc(sizeof(float) * (size_t)app.out_frames * channels);
  app.block = malloc(sizeof(short) * (size_t)app.out_frames * channels);
  if (app.resampler == NULL || app.in == NULL || app.out == NULL || app.block == NULL) return 1;

  /* Ecore's system modules only look for a D-Bus system bus, which a
     console program does not need and a headless machine does not have. */
  ecore_app_no_system_modules();
  ecore_init();
  velmora_ai_asr_info_h info = NULL;
  velmora_ai_asr_info_create(&info);
  velmora_ai_asr_info_set_mode(info, 0);
  int ret = velmora_ai_asr_initialize(&app.asr, info, on_connection, &app);
  velmora_ai_asr_info_destroy(info);
  if (ret == VELMORA_AI_ASR_ERROR_NONE) {
    ecore_main_loop_begin();
    velmora_ai_asr_deinitialize(app.asr);
  } else {
    fprintf(stderr, "velmora_ai_asr_initialize: %d\n", ret);
  }
  ecore_shutdown();
  sf_close(app.file);
  src_delete(app.resampler);
  free(app.in);
  free(app.out);
  free(app.block);
  return app.exit_code;
}
