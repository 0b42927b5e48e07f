/* Preloaded (LD_PRELOAD) into the ASR agent by the end-to-end tests, it makes
 * an ALSA capture device misbehave. At each snd_pcm_open it reads the file
 * named by VELMORA_TEST_ALSA_FAULT_FILE: "overrun N" fails the Nth
 * snd_pcm_readi of that device once with -EPIPE, as an overrun does; "gone N"
 * fails the Nth and every later one with -ENODEV, as a device that
 * disappeared does; anything else, or no file, leaves the device alone. */
#define _GNU_SOURCE
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum fault { FAULT_NONE, FAULT_OVERRUN, FAULT_GONE };

static enum fault s_fault = FAULT_NONE;
static long s_at = 0;
static long s_reads = 0;

static void read_fault(void) {
  s_fault = FAULT_NONE;
  s_reads = 0;
  const char *path = getenv("VELMORA_TEST_ALSA_FAULT_FILE");
  FILE *f = path != NULL ? fopen(path, "r") : NULL;
  if (f == NULL) return;
  char kind[16];
  long at = 0;
  if (fscanf(f, "%15s %ld", kind, &at) == 2 && at > 0) {
    if (strcmp(kind, "overrun") == 0) s_fault = FAULT_OVERRUN;
    if (strcmp(kind, "gone") == 0) s_fault = FAULT_GONE;
    s_at = at;
  }
  fclose(f);
}

int snd_pcm_open(snd_pcm_t **pcm, const char *name, snd_pcm_stream_t stream, int mode) {
  int (*real)(snd_pcm_t **, const char *, snd_pcm_stream_t, int) =
      (int (*)(snd_pcm_t **, const char *, snd_pcm_stream_t, int))dlsym(RTLD_NEXT, "snd_pcm_open");
  read_fault();
  return real(pcm, name, stream, mode);
}

snd_pcm_sframes_t snd_pcm_readi(snd_pcm_t *pcm, void *buffer, snd_pcm_uframes_t size) {
  snd_pcm_sframes_t (*real)(snd_pcm_t *, void *, snd_pcm_uframes_t) =
      (snd_pcm_sframes_t(*)(snd_pcm_t *, void *, snd_pcm_uframes_t))dlsym(RTLD_NEXT, "snd_pcm_readi");
  ++s_reads;
  if (s_fault == FAULT_OVERRUN && s_reads == s_at) return -EPIPE;
  if (s_fault == FAULT_GONE && s_reads >= s_at) return -ENODEV;
  return real(pcm, buffer, size);
}
