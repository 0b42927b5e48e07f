#include "asr_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <velmora_ai_asr.h>
#include <velmora_ai_nlu.h>

#include "audio_file.h"
#include "installed_languages.h"
#include "library_log.h"
#include "printer.h"

namespace {

// A round trip to the ASR agent after every second of audio keeps the
// sender at the agent's pace.
constexpr int kBlocksPerSync = 100;
// Private data the tool stores with the ASR agent and reads back as that
// round trip: the agent answers it only after the audio sent before it.
constexpr char kSyncKey[] = "velmora-dictate";
constexpr char kGrammarKey[] = "grammar";
constexpr size_t kMaxGrammarBytes = 64 * 1024;
// The agent ends an utterance at 60 s of audio: a longer file goes as
// several utterances of at most 50 s, each ending at the quietest 10 ms of
// its last 10 s.
constexpr long kMaxUtteranceBlocks = 50L * kBlocksPerSecond;
constexpr long kCutSearchBlocks = 10L * kBlocksPerSecond;
// How long the error event of a refused request may take to follow the
// reply that came after it (it is sent first, on the other connection).
constexpr double kErrorEventGrace = 5.0;

struct AsrSession {
  Session *s;
  velmora_ai_asr_h asr = nullptr;
  velmora_ai_nlu_h nlu = nullptr;
  bool asr_connected = false;
  bool nlu_connected = false;
  bool recording = false;
  bool final_result = false;
  std::string final_text;
  std::string partial_text;  // the utterance's latest partial result
};

void OnAsrConnection(velmora_ai_asr_h, int, int status, void *user_data) {
  auto *a = static_cast<AsrSession *>(user_data);
  if (status == VELMORA_AI_ASR_CONNECTION_CONNECTED) {
    a->asr_connected = true;
    a->s->waiter.Poke();
  } else {
    a->asr_connected = false;
    a->s->Lost(std::string("the ASR agent ") + ConnectionText(status));
  }
}

void OnAsrResult(velmora_ai_asr_h, int event, const char *result, void *user_data) {
  auto *a = static_cast<AsrSession *>(user_data);
  if (a->final_result) return;
  if (event == VELMORA_AI_ASR_RESULT_EVENT_FINAL) {
    a->final_result = true;
    a->final_text = result ? result : "";
    a->s->waiter.Poke();
  } else if (result != nullptr) {
    a->partial_text = result;
    a->s->printer->Partial(result);
  }
}

void OnAsrState(velmora_ai_asr_h, int, int current, void *user_data) {
  auto *a = static_cast<AsrSession *>(user_data);
  a->recording = current == VELMORA_AI_ASR_STATE_RECORDING;
  a->s->waiter.Poke();
}

void OnAsrError(velmora_ai_asr_h, int error, const char *message, void *user_data) {
  static_cast<AsrSession *>(user_data)->s->Error(error, message);
}

void OnNluConnection(velmora_ai_nlu_h, int, int status, void *user_data) {
  auto *a = static_cast<AsrSession *>(user_data);
  if (status == VELMORA_AI_NLU_CONNECTION_CONNECTED) {
    a->nlu_connected = true;
    a->s->waiter.Poke();
  } else {
    a->nlu_connected = false;
    a->s->Lost(std::string("the NLU agent ") + ConnectionText(status));
  }
}

// Sends one utterance of the file, blocks [from, to) (to < 0: to the end),
// in 10 ms blocks from an Ecore timer: in real time, or a second of audio
// per main-loop turn, each second followed by a round trip so that the tool
// never runs ahead of the agent. The last block carries event 3.
class Streamer {
 public:
  Streamer(AsrSession *a, AudioFile *audio, bool realtime, std::vector<short> *next, long *position, long end)
      : a_(a), audio_(audio), realtime_(realtime), next_(next), position_(position), end_(end) {}
  ~Streamer() {
    if (timer_) ecore_timer_del(timer_);
  }

  bool Start() {
    start_ = ecore_time_get();
    timer_ = ecore_timer_add(realtime_ ? 1.0 / kBlocksPerSecond : 0.0, OnTick, this);
    return timer_ != nullptr;
  }

  bool finished() const { return finished_; }
  bool read_error() const { return read_error_; }
  int send_error() const { return send_error_; }

 private:
  static Eina_Bool OnTick(void *self) {
    auto *st = static_cast<Streamer *>(self);
    if (st->Tick()) return ECORE_CALLBACK_RENEW;
    st->timer_ = nullptr;
    st->a_->s->waiter.Poke();
    return ECORE_CALLBACK_CANCEL;
  }

  // False once nothing more is to be sent.
  bool Tick() {
    if (a_->final_result || a_->s->Broken()) return false;
    long due = sent_ + kBlocksPerSync;
    if (realtime_) due = static_cast<long>((ecore_time_get() - start_) * kBlocksPerSecond) + 1;
    while (sent_ < due) {
      if (!SendOne()) return false;
      if (finished_) return false;
      if (sent_ % kBlocksPerSync == 0) {
        char *data = nullptr;
        int ret = velmora_ai_asr_get_private_data(a_->asr, kSyncKey, &data);
        free(data);
        if (ret != VELMORA_AI_ASR_ERROR_NONE) {
          send_error_ = ret;
          return false;
        }
        // Events that came in meanwhile are handled before the next second.
        break;
      }
    }
    return true;
  }

  bool SendOne() {
    std::vector<short> block;
    block.swap(*next_);
    if (!audio_->Read(next_)) {
      // Tell the agent that the recording broke off: it drops the utterance.
      read_error_ = true;
      velmora_ai_asr_send_audio_streaming(a_->asr, VELMORA_AI_ASR_STREAMING_EVENT_FAIL, nullptr, 0);
      return false;
    }
    ++*position_;
    const bool last = next_->empty() || *position_ == end_;
    const int event = last         ? VELMORA_AI_ASR_STREAMING_EVENT_LAST
                      : sent_ == 0 ? VELMORA_AI_ASR_STREAMING_EVENT_FIRST
                                   : VELMORA_AI_ASR_STREAMING_EVENT_CONTINUE;
    int ret = block.empty()
                  ? velmora_ai_asr_send_audio_streaming(a_->asr, VELMORA_AI_ASR_STREAMING_EVENT_LAST, nullptr, 0)
                  : velmora_ai_asr_send_audio_streaming(a_->asr, event, block.data(), static_cast<int>(block.size()));
    if (ret != VELMORA_AI_ASR_ERROR_NONE) {
      send_error_ = ret;
      return false;
    }
    ++sent_;
    if (last) finished_ = true;
    return true;
  }

  AsrSession *a_;
  AudioFile *audio_;
  bool realtime_;
  std::vector<short> *next_;  // the block after the one sent last
  long *position_;            // blocks of the file sent so far
  long end_;
  long sent_ = 0;
  double start_ = 0;
  bool finished_ = false;
  bool read_error_ = false;
  int send_error_ = 0;
  Ecore_Timer *timer_ = nullptr;
};

int ReadGrammar(const std::string &path, std::string *grammar) {
  // Non-blocking: a FIFO given as the grammar must not hang the open.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    Fail("%s: %s", path.c_str(), strerror(errno));
    return kExitNoFile;
  }
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  if (!known || !S_ISREG(st.st_mode)) {
    Fail("%s: %s", path.c_str(),
         !known                 ? strerror(errno)
         : S_ISDIR(st.st_mode) ? "a folder, not a grammar file"
                               : "not a regular file");
    close(fd);
    return kExitNoFile;
  }
  // One byte more than allowed tells a file that is too large.
  std::string text(kMaxGrammarBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = read(fd, &text[got], text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Fail("%s: read error: %s", path.c_str(), strerror(errno));
      close(fd);
      return kExitNoFile;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  text.resize(got);
  if (text.empty() || text.size() > kMaxGrammarBytes) {
    Fail("%s: a grammar has 1 byte to 64 KiB", path.c_str());
    return kExitUsage;
  }
  *grammar = text;
  return kExitOk;
}

int Reachability(const char *agent, int ret) {
  if (ret == VELMORA_AI_ASR_ERROR_NOT_SUPPORTED)
    Fail("the %s agent is not installed (no package file in VELMORA_PACKAGES_DIR)", agent);
  else if (ret == VELMORA_AI_ASR_ERROR_PERMISSION_DENIED)
    Fail("the %s agent refused access (permission denied)", agent);
  else if (ret == VELMORA_AI_ASR_ERROR_SERVICE_UNAVAILABLE)
    // The platform could not start the program its package names; why is
    // in the agent's log.
    Fail("the %s agent could not be started (the reason is in %s)", agent,
         LogFileOf(strcmp(agent, "NLU") == 0 ? VELMORA_DICTATE_NLU_AGENT_ID : VELMORA_DICTATE_ASR_AGENT_ID).c_str());
  else
    Fail("cannot reach the %s agent (error %d)", agent, ret);
  return kExitUnreachable;
}

// The exit code of a run that ended early (Broken()), with its message.
// What was recognised of the utterance so far is printed first, marked as
// partial.
int BrokenExit(const Options &o, AsrSession *a) {
  const Session *s = a->s;
  if (s->output_failed) {
    Fail("cannot write the output: %s", strerror(errno ? errno : EIO));
    return kExitOutput;
  }
  if (!a->final_result) {
    s->printer->Unfinished(a->partial_text, s->interrupted() ? "interrupt" : "error");
    a->partial_text.clear();
  }
  if (s->interrupted()) return kExitInterrupted;
  if (s->error) {
    if (s->error_code == VELMORA_AI_ASR_ERROR_NOT_SUPPORTED) {
      std::string installed = a->asr && !s->lost ? InstalledLanguages(a->asr, &a->s->waiter) : "";
      Fail("language %s is not installed (%s)%s%s", o.language.c_str(), Printable(s->error_message).c_str(),
           installed.empty() ? "" : "; installed: ", installed.c_str());
      return kExitNotSupported;
    }
    Fail("the ASR agent reported error %d: %s", s->error_code, Printable(s->error_message).c_str());
    return kExitAgentError;
  }
  Fail("%s", s->lost_why.c_str());
  return kExitUnreachable;
}

int Connect(const Options &o, AsrSession *a) {
  Session *s = a->s;
  velmora_ai_asr_info_h asr_info = nullptr;
  velmora_ai_nlu_info_h nlu_info = nullptr;
  int ret = velmora_ai_asr_info_create(&asr_info);
  if (ret != 0) return Reachability("ASR", ret);
  ret = velmora_ai_asr_initialize(&a->asr, asr_info, OnAsrConnection, a);
  velmora_ai_asr_info_destroy(asr_info);
  if (ret != 0) {
    a->asr = nullptr;
    return Reachability("ASR", ret);
  }
  ret = velmora_ai_nlu_info_create(&nlu_info);
  if (ret == 0) {
    ret = velmora_ai_nlu_initialize(&a->nlu, nlu_info, OnNluConnection, a);
    velmora_ai_nlu_info_destroy(nlu_info);
  }
  if (ret != 0) {
    a->nlu = nullptr;
    return Reachability("NLU", ret);
  }
  velmora_ai_asr_set_recognition_result_cb(a->asr, OnAsrResult, a);
  velmora_ai_asr_set_error_cb(a->asr, OnAsrError, a);
  velmora_ai_asr_set_state_changed_cb(a->asr, OnAsrState, a);

  bool in_time =
      s->waiter.Wait(kConnectTimeout, [a, s] { return (a->asr_connected && a->nlu_connected) || s->Broken(); });
  if (s->Broken()) return BrokenExit(o, a);
  if (!in_time) {
    Fail("the %s did not connect within %.0f s",
         !a->asr_connected && !a->nlu_connected ? "ASR and NLU agents"
         : !a->asr_connected                    ? "ASR agent"
                                                : "NLU agent",
         kConnectTimeout);
    return kExitUnreachable;
  }
  return kExitOk;
}

// The final text of one utterance given to the NLU agent and printed.
int Report(const Options &o, AsrSession *a, bool nlu_locale) {
  std::string answer;
  bool asked = false;
  if (nlu_locale && !a->final_text.empty()) {
    char *intent = nullptr;
    int ret = velmora_ai_nlu_get_intent(a->nlu, a->final_text.c_str(), &intent);
    if (ret != 0) {
      free(intent);
      Fail("the NLU agent did not answer (error %d)", ret);
      a->s->printer->Result("final", a->final_text, "", false);
      return a->s->lost ? kExitUnreachable : kExitAgentError;
    }
    answer = intent ? intent : "";
    asked = true;
    free(intent);
  }
  a->s->printer->Result("final", a->final_text, answer, asked, "not a command", o.language);
  return kExitOk;
}

int Run(const Options &o, AsrSession *a) {
  Session *s = a->s;
  AudioFile audio;
  std::string error;
  if (int ret = audio.Open(o.file, &error)) {
    Fail("%s", error.c_str());
    return ret;
  }
  std::vector<long> ends;
  if (!audio.PlanUtterances(kMaxUtteranceBlocks, kCutSearchBlocks, &ends)) {
    Fail("%s: read error: %s", o.file.c_str(), audio.ErrorText().c_str());
    return kExitNoFile;
  }
  std::string grammar;
  if (!o.grammar_file.empty())
    if (int ret = ReadGrammar(o.grammar_file, &grammar)) return ret;

  if (int ret = Connect(o, a)) return ret;

  bool nlu_locale = velmora_ai_nlu_set_locale(a->nlu, o.language.c_str()) == 0;
  if (!nlu_locale) Fail("warning: the NLU agent has no data for %s: the intent is not looked up", o.language.c_str());

  if (!grammar.empty()) {
    // A refused grammar is refused by the call or, sent one-way, missing
    // when read back; the agent's reason comes as an error event.
    int set = velmora_ai_asr_set_private_data(a->asr, kGrammarKey, grammar.c_str());
    char *stored = nullptr;
    if (set == VELMORA_AI_ASR_ERROR_NONE) velmora_ai_asr_get_private_data(a->asr, kGrammarKey, &stored);
    bool taken = set == VELMORA_AI_ASR_ERROR_NONE && stored != nullptr && grammar == stored;
    free(stored);
    if (!taken) {
      if (s->lost) return BrokenExit(o, a);
      s->waiter.Wait(kErrorEventGrace, [s] { return s->Broken(); });
      if (s->interrupted() || s->output_failed || s->lost) return BrokenExit(o, a);
      if (s->error)
        Fail("%s: the ASR agent refused the grammar: %s", o.grammar_file.c_str(),
             Printable(s->error_message).c_str());
      else
        Fail("%s: the ASR agent refused the grammar (error %d; its log, %s, may say why)", o.grammar_file.c_str(),
             set, LogFileOf(VELMORA_DICTATE_ASR_AGENT_ID).c_str());
      return kExitAgentError;
    }
  }
  velmora_ai_asr_set_private_data(a->asr, kSyncKey, "sync");
  if (o.silence_detection) velmora_ai_asr_set_silence_detection(a->asr, 1);

  int ret = velmora_ai_asr_send_audio_format(a->asr, 0, audio.channels(), static_cast<unsigned>(audio.rate()));
  if (ret != 0) {
    if (s->lost) return BrokenExit(o, a);
    Fail(
        "%s: audio format not supported (%d Hz, %d channels; the ASR agent takes 16-bit PCM, "
        "mono or stereo, 8000 to 48000 Hz; error %d)",
        o.file.c_str(), audio.rate(), audio.channels(), ret);
    return kExitNotSupported;
  }

  std::vector<short> next;
  if (!audio.Read(&next)) {
    Fail("%s: read error: %s", o.file.c_str(), audio.ErrorText().c_str());
    return kExitNoFile;
  }
  long position = 0;
  size_t utterance = 0;
  bool agent_ended_early = false;
  // Utterance after utterance to the end of the file.
  do {
    const long end = utterance < ends.size() ? ends[utterance] : -1;
    a->final_result = false;
    a->final_text.clear();
    a->partial_text.clear();
    ret = velmora_ai_asr_start(a->asr, o.language.c_str(), 1);
    if (ret != 0) {
      Fail("cannot start recognition (error %d)", ret);
      return kExitUnreachable;
    }
    // The agent reports RECORDING once it has taken the start, or an error
    // (an unsupported language, for one): no audio goes out before that.
    // That takes a model load at most: not a wait for a result, so not
    // --timeout's.
    s->waiter.Wait(kConnectTimeout, [a, s] { return a->recording || s->Broken(); });
    if (s->Broken()) return BrokenExit(o, a);
    if (!a->recording) {
      Fail("the ASR agent did not start recognising within %.0f s", kConnectTimeout);
      return kExitTimedOut;
    }

    const long before = position;
    Streamer streamer(a, &audio, o.realtime, &next, &position, end);
    if (!streamer.Start()) {
      Fail("%s: cannot stream", o.file.c_str());
      velmora_ai_asr_cancel(a->asr);
      return kExitUnreachable;
    }
    const double seconds =
        static_cast<double>((end < 0 ? audio.seconds() * kBlocksPerSecond : end) - before) / kBlocksPerSecond;
    bool in_time = s->waiter.Wait(seconds + o.timeout, [a, s, &streamer] {
      return a->final_result || s->Broken() || streamer.read_error() || streamer.send_error() != 0;
    });
    s->printer->ClearPartial();
    if (s->Broken()) {
      velmora_ai_asr_cancel(a->asr);
      return BrokenExit(o, a);
    }
    if (streamer.read_error()) {
      Fail("%s: read error: %s", o.file.c_str(), audio.ErrorText().c_str());
      return kExitNoFile;
    }
    if (streamer.send_error() != 0) {
      Fail("the audio could not be sent to the ASR agent (error %d)", streamer.send_error());
      return kExitUnreachable;
    }
    if (!in_time) {
      Fail("no result from the ASR agent within %s s beyond the length of the audio", o.timeout_text.c_str());
      velmora_ai_asr_cancel(a->asr);
      return kExitTimedOut;
    }
    // The agent may end an utterance before its last block (silence
    // detection): the rest of the file goes on as the next utterance.
    if (!streamer.finished()) {
      agent_ended_early = true;
    } else if (end >= 0) {
      ++utterance;
    }
    // Wait for the end of the agent's recording state before the next start.
    s->waiter.Wait(kConnectTimeout, [a, s] { return !a->recording || s->Broken(); });
    if (int r = Report(o, a, nlu_locale)) return r;
    if (s->Broken()) return BrokenExit(o, a);
  } while (!next.empty());
  if (agent_ended_early && !o.json)
    Fail(
        "note: the ASR agent ended utterances at trailing silence; audio sent after such an end and "
        "before the next start (at most a second each time) was not recognised");
  if (!s->printer->Flush()) return BrokenExit(o, a);
  return kExitOk;
}

}  // namespace

int RunAsr(const Options &o, Session *s) {
  AsrSession a;
  a.s = s;
  int ret = Run(o, &a);
  if (a.asr) velmora_ai_asr_deinitialize(a.asr);
  if (a.nlu) velmora_ai_nlu_deinitialize(a.nlu);
  return ret;
}
