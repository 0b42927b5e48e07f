// velmora-dictate: recognises the speech of a WAV file through velmora-ai and
// prints the text and its intent.
//
//   velmora-dictate [options] FILE.wav
//   velmora-dictate --voice-typing [options] [FILE.wav]
//
// Without --voice-typing the file is streamed through the ASR API
// (asr_mode); with it the voice-typing API does the work and the ASR agent
// records by itself (voice_typing_mode). The options, the exit codes and
// the output are in options.cc and printer.cc.
#include <Ecore.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "asr_mode.h"
#include "common.h"
#include "library_log.h"
#include "options.h"
#include "printer.h"
#include "voice_typing_mode.h"

namespace {

constexpr char kAudioSourceEnv[] = "VELMORA_ASR_AUDIO_SOURCE";

// The ASR agent takes a client's audio source from the environment the
// client process was started with: a source that is not in ours yet puts
// it there by starting this program again. False (logged) when that failed.
bool ReexecWithSource(char **argv, const std::string &source) {
  const char *current = getenv(kAudioSourceEnv);
  if (current != nullptr && source == current) return true;
  setenv(kAudioSourceEnv, source.c_str(), 1);
  execv("/proc/self/exe", argv);
  Fail("cannot start again with %s set: %s", kAudioSourceEnv, strerror(errno));
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 0 && argv[0] && strrchr(argv[0], '/')) g_program = strrchr(argv[0], '/') + 1;
  Options options;
  int ret = ParseOptions(argc, argv, &options);
  if (ret >= 0) return ret;
  RouteLibraryLog(options.verbose);

  std::string source;
  double seconds = 0;
  if (options.voice_typing) {
    ret = VoiceTypingSource(options, &source, &seconds);
    if (ret != kExitOk) return ret;
    if (!ReexecWithSource(argv, source)) return kExitUnreachable;
  }

  setenv("ECORE_NO_SYSTEM_MODULES", "1", 1);
  if (!ecore_init()) {
    Fail("cannot initialise Ecore");
    return 1;
  }
  Session session;
  Printer printer(options.json, [&session] { session.OutputFailed(); });
  session.printer = &printer;
  WatchSignals(&session);

  ret = options.voice_typing ? RunVoiceTyping(options, source, seconds, &session) : RunAsr(options, &session);
  if (ret == kExitOk && !printer.Flush()) {
    Fail("cannot write the output: %s", strerror(errno ? errno : EIO));
    ret = kExitOutput;
  }

  UnwatchSignals();
  ecore_shutdown();
  // What stdio still holds is written out on exit: its failure counts too.
  if (fclose(stdout) != 0 && ret == kExitOk) {
    Fail("cannot write the output: %s", strerror(errno));
    ret = kExitOutput;
  }
  return ret;
}
