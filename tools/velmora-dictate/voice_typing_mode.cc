/*
 * Takes one utterance through the voice-typing library and turns the outcome into an exit code.
 * The library's callbacks record what arrives in a VtSession and the Session behind it, while Run
 * waits on the session's waiter and reads those flags. The order is initialize, wait for the
 * connection, set locale and silence detection, start, wait for a result, print, deinitialize. The
 * source is resolved beforehand, which for a file also yields the length that the time limit is
 * built on.
 */
#include "voice_typing_mode.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <velmora_ai_asr.h>
#include <velmora_ai_voicetyping.h>

#include "audio_file.h"
#include "installed_languages.h"
#include "library_log.h"
#include "printer.h"

namespace {

// Passed to the callbacks as user_data. It lives on the stack of RunVoiceTyping, so the library
// must be shut down before that function returns.
struct VtSession {
  Session *s;
  bool connected = false;
  bool result = false;
  std::string text;
  std::string answer;
};

void OnVtConnection(int, int status, void *user_data) {
  auto *v = static_cast<VtSession *>(user_data);
  if (status == VELMORA_AI_ASR_CONNECTION_CONNECTED) {
    v->connected = true;
    v->s->waiter.Poke();
  } else {
    v->connected = false;
    v->s->Lost(std::string("an agent of voice typing ") + ConnectionText(status));
  }
}

void OnVtResult(const char *asr_result, const char *nlu_result, void *user_data) {
  auto *v = static_cast<VtSession *>(user_data);
  // The first result stands; a later one must not replace text that Run may already be using.
  if (v->result) return;
  v->result = true;
  // A std::string cannot be built from a null pointer, so a missing part becomes empty.
  v->text = asr_result ? asr_result : "";
  v->answer = nlu_result ? nlu_result : "";
  v->s->waiter.Poke();
}

// The states tell nothing the output shows (the recording is no result);
// the callback is set so that the library has a receiver for them.
void OnVtState(int, int, void *) {}

void OnVtError(int error, const char *message, void *user_data) {
  static_cast<VtSession *>(user_data)->s->Error(error, message);
}

int BrokenExit(const Options &o, Session *s) {
  // The order decides which cause is reported when several flags are set: output, then a reported
  // error, then a lost connection. Whatever is left counts as an interrupt.
  if (s->output_failed) {
    // errno may be 0 by now, and strerror(0) would describe a success, so EIO takes its place.
    Fail("cannot write the output: %s", strerror(errno ? errno : EIO));
    return kExitOutput;
  }
  if (s->error) {
    if (s->error_code == VELMORA_AI_ASR_ERROR_NOT_SUPPORTED) {
      std::string installed = InstalledLanguages(&s->waiter);
      Fail("language %s is not installed (%s)%s%s", o.language.c_str(), Printable(s->error_message).c_str(),
           installed.empty() ? "" : "; installed: ", installed.c_str());
      return kExitNotSupported;
    }
    Fail("voice typing reported error %d: %s", s->error_code, Printable(s->error_message).c_str());
    return kExitAgentError;
  }
  if (s->lost) {
    Fail("%s", s->lost_why.c_str());
    return kExitUnreachable;
  }
  return kExitInterrupted;
}

int Run(const Options &o, const std::string &source, double seconds, VtSession *v) {
  Session *s = v->s;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  const bool from_device = source.rfind("alsa:", 0) == 0;
  int ret = velmora_ai_voicetyping_initialize(OnVtConnection, v);
  if (ret == VELMORA_AI_VOICETYPING_ERROR_SERVICE_UNAVAILABLE) {
    Fail("the ASR or NLU agent could not be started (the reason is in %s or %s)",
         LogFileOf(VELMORA_DICTATE_ASR_AGENT_ID).c_str(), LogFileOf(VELMORA_DICTATE_NLU_AGENT_ID).c_str());
    return kExitUnreachable;
  }
  if (ret != 0) {
    Fail("cannot reach the ASR or NLU agent (error %d)", ret);
    return kExitUnreachable;
  }
  velmora_ai_voicetyping_set_result_cb(OnVtResult, v);
  velmora_ai_voicetyping_set_error_cb(OnVtError, v);
  velmora_ai_voicetyping_set_state_changed_cb(OnVtState, v);
  bool in_time = s->waiter.Wait(kConnectTimeout, [v, s] { return v->connected || s->Broken(); });
  // Tested before in_time, because a broken session also ends the wait and has its own message and
  // exit code.
  if (s->Broken()) return BrokenExit(o, s);
  if (!in_time) {
    Fail("the agents of voice typing did not connect within %.0f s", kConnectTimeout);
    return kExitUnreachable;
  }
  velmora_ai_voicetyping_set_locale(o.language.c_str());
  // A device has no end of file to finish the utterance, so silence detection is turned on for it
  // even without the option.
  if (o.silence_detection || from_device) velmora_ai_voicetyping_set_silence_detection(1);
  ret = velmora_ai_voicetyping_start();
  if (ret != 0) {
    Fail("cannot start voice typing (error %d)", ret);
    return kExitUnreachable;
  }
  if (from_device && !o.json) fprintf(stderr, "%s: listening on %s (Ctrl-C ends)\n", g_program, source.c_str());

  // From a device the utterance ends with silence or Ctrl-C, so the wait has
  // no limit unless one was given.
  const double limit = from_device ? (o.timeout_given ? o.timeout : 1e9) : seconds + o.timeout;
  int handled = 0;
  for (;;) {
    // handled is captured by value, so each round compares against the number of signals already
    // acted on and wakes only for a new one.
    in_time = s->waiter.Wait(limit, [v, s, handled] {
      return v->result || s->error || s->lost || s->output_failed || s->interrupts > handled;
    });
    if (v->result || s->error || s->lost || s->output_failed || s->interrupts == handled) break;
    // The first signal ends the utterance and keeps its result; the second
    // gives up.
    handled = s->interrupts;
    // Two signals that arrive before the wait wakes take handled from 0 straight to 2, which
    // cancels without a stop first.
    if (handled > 1) {
      velmora_ai_voicetyping_cancel();
      return kExitInterrupted;
    }
    // The loop then waits again, with the full limit, for the result of what was heard so far.
    velmora_ai_voicetyping_stop();
  }
  // A failure takes precedence over a result that arrived as well.
  if (s->error || s->lost || s->output_failed) return BrokenExit(o, s);
  if (!in_time) {
    if (from_device)
      Fail("no voice-typing result within %s s", o.timeout_text.c_str());
    else
      Fail("no voice-typing result within %s s beyond the length of the audio", o.timeout_text.c_str());
    velmora_ai_voicetyping_cancel();
    return kExitTimedOut;
  }
  // Stopped by an interrupt: what was recognised until then, as partial.
  if (handled > 0) {
    s->printer->Unfinished(v->text, "interrupt");
    if (!s->printer->Flush()) return BrokenExit(o, s);
    return kExitInterrupted;
  }
  // Voice typing always asks the NLU agent; no intent means dictation.
  s->printer->Result("voice_typing", v->text, v->answer, true, "dictation");
  if (!s->printer->Flush()) return BrokenExit(o, s);
  return kExitOk;
}

}  // namespace

int VoiceTypingSource(const Options &o, std::string *source, double *seconds) {
  *source = o.source;
  *seconds = 0;
  // Without a file the source stays as given and the length stays 0.
  if (o.file.empty()) return kExitOk;
  AudioFile audio;
  std::string error;
  if (int ret = audio.Open(o.file, &error)) {
    Fail("%s", error.c_str());
    return ret;
  }
  *seconds = audio.seconds();
  // realpath allocates the returned path, so it is copied into the string and then freed here.
  char *abs = realpath(o.file.c_str(), nullptr);
  if (abs == nullptr) {
    Fail("%s: %s", o.file.c_str(), strerror(errno));
    return kExitNoFile;
  }
  *source = abs;
  free(abs);
  return kExitOk;
}

int RunVoiceTyping(const Options &o, const std::string &source, double seconds, Session *s) {
  VtSession v;
  v.s = s;
  int ret = Run(o, source, seconds, &v);
  // Run returns from many places, so the shutdown sits here, where each of them passes, a failed
  // initialize included, and while v still exists.
  velmora_ai_voicetyping_deinitialize();
  return ret;
}
