// velmora-dictate: recognises the speech of a WAV file through velmora-ai and
// prints the text and its intent.
//
//   velmora-dictate [options] FILE.wav
//   velmora-dictate --voice-typing [options] [FILE.wav]
//
// Without --voice-typing the file is streamed through the ASR API as 16-bit
// PCM in 10 ms blocks (in real time with --realtime, else as fast as the ASR
// agent takes it), the partial results are shown on one updating line when
// stdout is a terminal, and the final text goes to the NLU agent for its
// intent. With --voice-typing the voice-typing API does the work and the ASR
// agent records by itself, from the file or from --source alsa:NAME.
//
// Exit codes: 0 done, 2 bad usage, 3 missing or unreadable file, 4 audio
// format not supported, 5 an agent cannot be reached or went away, 6 an agent
// reported an error, 7 no result in time, 130 interrupted.
#include <Ecore.h>
#include <sndfile.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <velmora_ai_asr.h>
#include <velmora_ai_nlu.h>
#include <velmora_ai_voicetyping.h>

namespace {

enum Exit {
  kExitOk = 0,
  kExitUsage = 2,
  kExitNoFile = 3,
  kExitBadFormat = 4,
  kExitUnreachable = 5,
  kExitAgentError = 6,
  kExitTimedOut = 7,
  kExitInterrupted = 130,
};

// 10 ms of audio per block; a round trip to the ASR agent after every
// second of audio keeps the sender at the agent's pace.
constexpr int kBlocksPerSecond = 100;
constexpr int kBlocksPerSync = 100;
// Private data the tool stores with the ASR agent and reads back as that
// round trip: the agent answers it only after the audio sent before it.
constexpr char kSyncKey[] = "velmora-dictate";
constexpr char kGrammarKey[] = "grammar";
constexpr double kConnectTimeout = 30.0;
constexpr size_t kMaxGrammarBytes = 64 * 1024;

const char *g_program = "velmora-dictate";

void Fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "%s: ", g_program);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
}

void Usage(FILE *out) {
  fprintf(out,
          "usage: %s [options] FILE.wav\n"
          "       %s --voice-typing [options] [FILE.wav]\n"
          "\n"
          "Recognises the speech in FILE.wav with the ASR agent and prints the text and\n"
          "the intent the NLU agent finds in it.\n"
          "\n"
          "  --language TAG       recognition language (default en-US); also the NLU locale\n"
          "  --realtime           stream the audio in real time, not as fast as possible\n"
          "  --voice-typing       use the voice-typing API: the ASR agent records itself\n"
          "  --source SOURCE      with --voice-typing: what the agent records from, a WAV\n"
          "                       path or alsa:NAME (default: FILE.wav)\n"
          "  --grammar FILE.jsgf  recognise only the phrases of this JSGF grammar\n"
          "  --silence-detection  let the agent end the utterance after trailing silence\n"
          "  --timeout SECONDS    longest wait for a result after the audio (default 30)\n"
          "  --json               print one JSON object per result\n"
          "  -h, --help           this text\n"
          "\n"
          "Exit codes: 0 done, 2 bad usage, 3 missing or unreadable file, 4 audio format\n"
          "not supported, 5 an agent cannot be reached, 6 an agent reported an error,\n"
          "7 no result in time, 130 interrupted.\n",
          g_program, g_program);
}

struct Options {
  std::string file;
  std::string language = "en-US";
  std::string source;
  std::string grammar_file;
  bool realtime = false;
  bool voice_typing = false;
  bool json = false;
  bool silence_detection = false;
  double timeout = 30.0;
  bool timeout_given = false;
};

// Returns -1 when the arguments are fine, else the exit code.
int ParseOptions(int argc, char **argv, Options *o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char *name) -> const char * {
      if (i + 1 >= argc) {
        Fail("%s needs a value", name);
        return nullptr;
      }
      return argv[++i];
    };
    if (a == "-h" || a == "--help") {
      Usage(stdout);
      return kExitOk;
    } else if (a == "--realtime") {
      o->realtime = true;
    } else if (a == "--voice-typing") {
      o->voice_typing = true;
    } else if (a == "--json") {
      o->json = true;
    } else if (a == "--silence-detection") {
      o->silence_detection = true;
    } else if (a == "--language" || a == "--source" || a == "--grammar" || a == "--timeout") {
      const char *v = value(a.c_str());
      if (v == nullptr) return kExitUsage;
      if (a == "--language") {
        o->language = v;
      } else if (a == "--source") {
        o->source = v;
      } else if (a == "--grammar") {
        o->grammar_file = v;
      } else {
        char *end = nullptr;
        errno = 0;
        double t = strtod(v, &end);
        if (errno != 0 || end == v || *end != '\0' || !(t > 0) || t > 86400) {
          Fail("--timeout wants a number of seconds above 0, not \"%s\"", v);
          return kExitUsage;
        }
        o->timeout = t;
        o->timeout_given = true;
      }
    } else if (!a.empty() && a[0] == '-' && a != "-") {
      Fail("unknown option %s", a.c_str());
      Usage(stderr);
      return kExitUsage;
    } else if (o->file.empty()) {
      o->file = a;
    } else {
      Fail("one audio file at a time");
      return kExitUsage;
    }
  }
  if (o->language.empty()) {
    Fail("--language wants a language tag such as en-US");
    return kExitUsage;
  }
  if (o->voice_typing) {
    if (o->file.empty() && o->source.empty()) {
      Fail("--voice-typing needs FILE.wav or --source");
      return kExitUsage;
    }
    if (!o->grammar_file.empty()) {
      Fail("--grammar works only without --voice-typing");
      return kExitUsage;
    }
    if (!o->file.empty() && !o->source.empty()) {
      Fail("give FILE.wav or --source, not both");
      return kExitUsage;
    }
  } else {
    if (o->file.empty()) {
      Fail("no audio file given");
      Usage(stderr);
      return kExitUsage;
    }
    if (!o->source.empty()) {
      Fail("--source works only with --voice-typing");
      return kExitUsage;
    }
  }
  return -1;
}

// Text from an agent, made safe for a terminal: control characters become
// '?', so a peer cannot move the cursor or change the terminal's settings.
std::string Printable(const std::string &s) {
  std::string out = s;
  for (char &c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// ---------------------------------------------------------------------------
// The audio file, read with libsndfile in 10 ms blocks of 16-bit samples.

class AudioFile {
 public:
  ~AudioFile() {
    if (file_) sf_close(file_);
  }

  // Returns kExitOk, or the exit code with *error set.
  int Open(const std::string &path, std::string *error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      *error = path + ": " + strerror(errno);
      return kExitNoFile;
    }
    if (!S_ISREG(st.st_mode)) {
      *error = path + ": not a regular file";
      return kExitNoFile;
    }
    if (access(path.c_str(), R_OK) != 0) {
      *error = path + ": " + strerror(errno);
      return kExitNoFile;
    }
    memset(&info_, 0, sizeof(info_));
    file_ = sf_open(path.c_str(), SFM_READ, &info_);
    if (file_ == nullptr) {
      *error = path + ": not an audio file that can be read (" + sf_strerror(nullptr) + ")";
      return kExitBadFormat;
    }
    if (info_.channels < 1 || info_.samplerate < 1) {
      *error = path + ": the file names no channels or no sampling rate";
      return kExitBadFormat;
    }
    frames_per_block_ = info_.samplerate / kBlocksPerSecond;
    if (frames_per_block_ < 1) frames_per_block_ = 1;
    return kExitOk;
  }

  int rate() const { return info_.samplerate; }
  int channels() const { return info_.channels; }
  double seconds() const {
    return info_.frames > 0 ? static_cast<double>(info_.frames) / info_.samplerate : 0.0;
  }

  // The next block of interleaved samples: empty at the end of the file.
  // False on a read error.
  bool Read(std::vector<short> *block) {
    block->resize(static_cast<size_t>(frames_per_block_) * info_.channels);
    sf_count_t got = sf_readf_short(file_, block->data(), frames_per_block_);
    if (got < 0) got = 0;
    block->resize(static_cast<size_t>(got) * info_.channels);
    return got == frames_per_block_ || sf_error(file_) == SF_ERR_NO_ERROR;
  }

  std::string ErrorText() const { return sf_strerror(file_); }

 private:
  SNDFILE *file_ = nullptr;
  SF_INFO info_{};
  int frames_per_block_ = 0;
};

// ---------------------------------------------------------------------------
// Waiting on the main loop for something the callbacks report: no polling,
// every callback that changes the state calls Poke().

class Waiter {
 public:
  // Runs the main loop until done() holds or timeout seconds have passed;
  // false on the timeout.
  bool Wait(double timeout, std::function<bool()> done) {
    if (done()) return true;
    done_ = std::move(done);
    timed_out_ = false;
    timer_ = ecore_timer_add(timeout, OnTimeout, this);
    ecore_main_loop_begin();
    if (timer_) ecore_timer_del(timer_);
    timer_ = nullptr;
    done_ = nullptr;
    return !timed_out_;
  }

  void Poke() {
    if (done_ && done_()) {
      done_ = nullptr;
      ecore_main_loop_quit();
    }
  }

 private:
  static Eina_Bool OnTimeout(void *self) {
    auto *w = static_cast<Waiter *>(self);
    w->timer_ = nullptr;
    w->timed_out_ = true;
    w->done_ = nullptr;
    ecore_main_loop_quit();
    return ECORE_CALLBACK_CANCEL;
  }

  std::function<bool()> done_;
  Ecore_Timer *timer_ = nullptr;
  bool timed_out_ = false;
};

// ---------------------------------------------------------------------------
// Output.

class Printer {
 public:
  explicit Printer(bool json) : json_(json), tty_(isatty(STDOUT_FILENO) == 1) {}

  void Partial(const std::string &text) {
    if (json_) {
      Emit({{"type", "partial"}, {"text", text}});
      return;
    }
    if (!tty_) return;
    std::string line = "... " + Printable(text);
    size_t width = TerminalWidth();
    if (line.size() >= width) line = "... " + line.substr(line.size() - (width - 5));
    printf("\r\033[K%s", line.c_str());
    fflush(stdout);
    partial_shown_ = true;
  }

  // A final text and the NLU agent's answer for it (empty: not asked).
  void Result(const char *type, const std::string &text, const std::string &answer, bool asked,
              const char *no_intent = "not a command") {
    ClearPartial();
    nlohmann::ordered_json intent = ParseIntent(answer);
    if (json_) {
      nlohmann::ordered_json o = {{"type", type}, {"text", text}, {"intent", intent}};
      if (asked && intent.is_null()) o["answer"] = answer;
      Emit(o);
      return;
    }
    printf("text: %s\n", text.empty() ? "(nothing recognised)" : Printable(text).c_str());
    if (!asked) {
      printf("intent: (not looked up)\n");
    } else if (intent.is_null()) {
      printf("intent: none (%s)\n", no_intent);
    } else {
      printf("intent: %s\n", DescribeIntent(intent).c_str());
    }
    fflush(stdout);
  }

  void ClearPartial() {
    if (partial_shown_) {
      printf("\r\033[K");
      fflush(stdout);
      partial_shown_ = false;
    }
  }

  // The NLU agent answers a command with a JSON object and anything else
  // with the plain utterance.
  static nlohmann::ordered_json ParseIntent(const std::string &answer) {
    if (answer.empty() || answer[0] != '{') return nullptr;
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(answer, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return nullptr;
    return j;
  }

 private:
  static std::string DescribeIntent(const nlohmann::ordered_json &intent) {
    std::ostringstream out;
    auto text = [](const nlohmann::ordered_json &v) {
      return v.is_string() ? Printable(v.get<std::string>()) : Printable(v.dump());
    };
    out << (intent.contains("intent") ? text(intent["intent"]) : std::string("(unnamed)"));
    if (intent.contains("slots") && intent["slots"].is_object() && !intent["slots"].empty()) {
      out << " (";
      bool first = true;
      for (auto it = intent["slots"].begin(); it != intent["slots"].end(); ++it) {
        out << (first ? "" : ", ") << Printable(it.key()) << "=" << text(it.value());
        first = false;
      }
      out << ")";
    }
    if (intent.contains("confidence") && intent["confidence"].is_number()) {
      char c[32];
      snprintf(c, sizeof(c), "%.2f", intent["confidence"].get<double>());
      out << ", confidence " << c;
    }
    return out.str();
  }

  static size_t TerminalWidth() {
    struct winsize ws;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) return ws.ws_col;
    return 80;
  }

  void Emit(const nlohmann::ordered_json &o) {
    // Invalid UTF-8 from a peer is replaced, not thrown on.
    printf("%s\n", o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
    fflush(stdout);
  }

  bool json_;
  bool tty_;
  bool partial_shown_ = false;
};

// ---------------------------------------------------------------------------
// What the callbacks report, for either API.

struct Session {
  Waiter waiter;
  Printer *printer = nullptr;

  // ASR and NLU handles (ASR API mode).
  velmora_ai_asr_h asr = nullptr;
  velmora_ai_nlu_h nlu = nullptr;
  bool asr_connected = false;
  bool nlu_connected = false;
  bool recording = false;

  // Voice typing.
  bool vt_connected = false;
  bool vt_result = false;
  std::string vt_text;
  std::string vt_answer;

  // Failures and ends, for both.
  bool lost = false;  // rejected or disconnected
  std::string lost_why;
  bool error = false;
  int error_code = 0;
  std::string error_message;
  bool final_result = false;
  std::string final_text;
  bool interrupted = false;
  int interrupts = 0;

  void Lost(const std::string &why) {
    if (!lost) lost_why = why;
    lost = true;
    waiter.Poke();
  }
  void Error(int code, const char *message) {
    if (!error) {
      error_code = code;
      error_message = message ? message : "";
    }
    error = true;
    waiter.Poke();
  }
};

Session *g_session = nullptr;

Eina_Bool OnSignal(void *data, int type, void *event) {
  if (g_session) {
    g_session->interrupted = true;
    ++g_session->interrupts;
    g_session->waiter.Poke();
  }
  return ECORE_CALLBACK_DONE;
}

const char *ConnectionText(int status) {
  switch (status) {
    case VELMORA_AI_ASR_CONNECTION_CONNECTED: return "connected";
    case VELMORA_AI_ASR_CONNECTION_DISCONNECTED: return "disconnected";
    case VELMORA_AI_ASR_CONNECTION_REJECTED: return "rejected the connection";
    default: return "reported an unknown connection status";
  }
}

// ---- ASR API mode ----------------------------------------------------------

void OnAsrConnection(velmora_ai_asr_h asr, int error, int status, void *user_data) {
  auto *s = static_cast<Session *>(user_data);
  if (status == VELMORA_AI_ASR_CONNECTION_CONNECTED) {
    s->asr_connected = true;
    s->waiter.Poke();
  } else {
    s->asr_connected = false;
    s->Lost(std::string("the ASR agent ") + ConnectionText(status));
  }
}

void OnAsrResult(velmora_ai_asr_h asr, int event, const char *result, void *user_data) {
  auto *s = static_cast<Session *>(user_data);
  if (s->final_result) return;
  if (event == 0) {
    s->final_result = true;
    s->final_text = result ? result : "";
    s->waiter.Poke();
  } else if (result != nullptr) {
    s->printer->Partial(result);
  }
}

void OnAsrState(velmora_ai_asr_h asr, int previous, int current, void *user_data) {
  auto *s = static_cast<Session *>(user_data);
  if (current == VELMORA_AI_ASR_STATE_RECORDING) s->recording = true;
  s->waiter.Poke();
}

void OnAsrError(velmora_ai_asr_h asr, int error, const char *message, void *user_data) {
  static_cast<Session *>(user_data)->Error(error, message);
}

void OnNluConnection(velmora_ai_nlu_h nlu, int error, int status, void *user_data) {
  auto *s = static_cast<Session *>(user_data);
  if (status == VELMORA_AI_NLU_CONNECTION_CONNECTED) {
    s->nlu_connected = true;
    s->waiter.Poke();
  } else {
    s->nlu_connected = false;
    s->Lost(std::string("the NLU agent ") + ConnectionText(status));
  }
}

// Sends the file in 10 ms blocks from an Ecore timer: in real time, or a
// second of audio per main-loop turn, each second followed by a round trip
// so that the tool never runs ahead of the agent.
class Streamer {
 public:
  Streamer(Session *s, AudioFile *audio, bool realtime) : s_(s), audio_(audio), realtime_(realtime) {}
  ~Streamer() {
    if (timer_) ecore_timer_del(timer_);
  }

  bool Start() {
    if (!audio_->Read(&next_)) {
      read_error_ = true;
      return false;
    }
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
    st->s_->waiter.Poke();
    return ECORE_CALLBACK_CANCEL;
  }

  // False once nothing more is to be sent.
  bool Tick() {
    if (s_->final_result || s_->error || s_->lost || s_->interrupted) return false;
    long due = sent_ + kBlocksPerSync;
    if (realtime_) due = static_cast<long>((ecore_time_get() - start_) * kBlocksPerSecond) + 1;
    while (sent_ < due) {
      if (!SendOne()) return false;
      if (finished_) return false;
      if (sent_ % kBlocksPerSync == 0) {
        char *data = nullptr;
        int ret = velmora_ai_asr_get_private_data(s_->asr, kSyncKey, &data);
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
    block.swap(next_);
    if (!audio_->Read(&next_)) {
      // Tell the agent that the recording broke off: it drops the utterance.
      read_error_ = true;
      velmora_ai_asr_send_audio_streaming(s_->asr, -1, nullptr, 0);
      return false;
    }
    const bool last = next_.empty();
    const int event = last ? 3 : (sent_ == 0 ? 1 : 2);
    int ret = block.empty()
                  ? velmora_ai_asr_send_audio_streaming(s_->asr, 3, nullptr, 0)
                  : velmora_ai_asr_send_audio_streaming(s_->asr, event, block.data(),
                                                         static_cast<int>(block.size()));
    if (ret != VELMORA_AI_ASR_ERROR_NONE) {
      send_error_ = ret;
      return false;
    }
    ++sent_;
    if (last) finished_ = true;
    return true;
  }

  Session *s_;
  AudioFile *audio_;
  bool realtime_;
  std::vector<short> next_;
  long sent_ = 0;
  double start_ = 0;
  bool finished_ = false;
  bool read_error_ = false;
  int send_error_ = 0;
  Ecore_Timer *timer_ = nullptr;
};

int ReadGrammar(const std::string &path, std::string *grammar) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Fail("%s: %s", path.c_str(), strerror(errno));
    return kExitNoFile;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
  else
    Fail("cannot reach the %s agent (error %d)", agent, ret);
  return kExitUnreachable;
}

int RunAsr(const Options &o, Session *s) {
  AudioFile audio;
  std::string error;
  if (int ret = audio.Open(o.file, &error)) {
    Fail("%s", error.c_str());
    return ret;
  }
  std::string grammar;
  if (!o.grammar_file.empty())
    if (int ret = ReadGrammar(o.grammar_file, &grammar)) return ret;

  velmora_ai_asr_info_h asr_info = nullptr;
  velmora_ai_nlu_info_h nlu_info = nullptr;
  int ret = velmora_ai_asr_info_create(&asr_info);
  if (ret != 0) return Reachability("ASR", ret);
  ret = velmora_ai_asr_initialize(&s->asr, asr_info, OnAsrConnection, s);
  velmora_ai_asr_info_destroy(asr_info);
  if (ret != 0) {
    s->asr = nullptr;
    return Reachability("ASR", ret);
  }
  ret = velmora_ai_nlu_info_create(&nlu_info);
  if (ret == 0) {
    ret = velmora_ai_nlu_initialize(&s->nlu, nlu_info, OnNluConnection, s);
    velmora_ai_nlu_info_destroy(nlu_info);
  }
  if (ret != 0) {
    s->nlu = nullptr;
    return Reachability("NLU", ret);
  }
  velmora_ai_asr_set_recognition_result_cb(s->asr, OnAsrResult, s);
  velmora_ai_asr_set_error_cb(s->asr, OnAsrError, s);
  velmora_ai_asr_set_state_changed_cb(s->asr, OnAsrState, s);

  bool in_time = s->waiter.Wait(kConnectTimeout, [s] {
    return (s->asr_connected && s->nlu_connected) || s->lost || s->interrupted;
  });
  if (s->interrupted) return kExitInterrupted;
  if (s->lost) {
    Fail("%s", s->lost_why.c_str());
    return kExitUnreachable;
  }
  if (!in_time) {
    Fail("the %s did not connect within %.0f s",
         !s->asr_connected && !s->nlu_connected ? "ASR and NLU agents"
         : !s->asr_connected                    ? "ASR agent"
                                                : "NLU agent",
         kConnectTimeout);
    return kExitUnreachable;
  }

  bool nlu_locale = velmora_ai_nlu_set_locale(s->nlu, o.language.c_str()) == 0;
  if (!nlu_locale)
    Fail("warning: the NLU agent has no data for %s: the intent is not looked up", o.language.c_str());

  if (!grammar.empty()) {
    // The agent's answer to a refused grammar is only its absence.
    velmora_ai_asr_set_private_data(s->asr, kGrammarKey, grammar.c_str());
    char *stored = nullptr;
    velmora_ai_asr_get_private_data(s->asr, kGrammarKey, &stored);
    bool taken = stored != nullptr && grammar == stored;
    free(stored);
    if (!taken) {
      Fail("%s: the ASR agent refused the grammar", o.grammar_file.c_str());
      return kExitAgentError;
    }
  }
  velmora_ai_asr_set_private_data(s->asr, kSyncKey, "sync");
  if (o.silence_detection) velmora_ai_asr_set_silence_detection(s->asr, 1);

  ret = velmora_ai_asr_send_audio_format(s->asr, 0, audio.channels(), static_cast<unsigned>(audio.rate()));
  if (ret != 0) {
    if (s->lost) {
      Fail("%s", s->lost_why.c_str());
      return kExitUnreachable;
    }
    Fail("%s: audio format not supported (%d Hz, %d channels; the ASR agent takes 16-bit PCM, "
         "mono or stereo, 8000 to 48000 Hz; error %d)",
         o.file.c_str(), audio.rate(), audio.channels(), ret);
    return kExitBadFormat;
  }
  ret = velmora_ai_asr_start(s->asr, o.language.c_str(), 1);
  if (ret != 0) {
    Fail("cannot start recognition (error %d)", ret);
    return kExitUnreachable;
  }

  // The agent reports RECORDING once it has taken the start, or an error
  // (an unsupported language, for one): no audio goes out before that.
  in_time = s->waiter.Wait(o.timeout, [s] { return s->recording || s->error || s->lost || s->interrupted; });
  if (!s->recording && !s->error && !s->lost && !s->interrupted) {
    Fail("the ASR agent did not start recognising within %.0f s", o.timeout);
    return kExitTimedOut;
  }

  Streamer streamer(s, &audio, o.realtime);
  if (!streamer.Start()) {
    Fail("%s: %s", o.file.c_str(), streamer.read_error() ? audio.ErrorText().c_str() : "cannot stream");
    velmora_ai_asr_cancel(s->asr);
    return streamer.read_error() ? kExitNoFile : kExitUnreachable;
  }
  in_time = s->waiter.Wait(audio.seconds() + o.timeout, [s, &streamer] {
    return s->final_result || s->error || s->lost || s->interrupted || streamer.read_error() ||
           streamer.send_error() != 0;
  });
  s->printer->ClearPartial();
  if (s->interrupted) {
    velmora_ai_asr_cancel(s->asr);
    return kExitInterrupted;
  }
  if (s->error) {
    Fail("the ASR agent reported error %d: %s", s->error_code, Printable(s->error_message).c_str());
    return kExitAgentError;
  }
  if (s->lost) {
    Fail("%s", s->lost_why.c_str());
    return kExitUnreachable;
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
    Fail("no result from the ASR agent within %.0f s of the audio", o.timeout);
    velmora_ai_asr_cancel(s->asr);
    return kExitTimedOut;
  }

  std::string answer;
  bool asked = false;
  if (nlu_locale && !s->final_text.empty()) {
    char *intent = nullptr;
    ret = velmora_ai_nlu_get_intent(s->nlu, s->final_text.c_str(), &intent);
    if (ret != 0) {
      free(intent);
      Fail("the NLU agent did not answer (error %d)", ret);
      s->printer->Result("final", s->final_text, "", false);
      return s->lost ? kExitUnreachable : kExitAgentError;
    }
    answer = intent ? intent : "";
    asked = true;
    free(intent);
  }
  s->printer->Result("final", s->final_text, answer, asked);
  return kExitOk;
}

// ---- Voice typing mode -----------------------------------------------------

void OnVtConnection(int error, int status, void *user_data) {
  auto *s = static_cast<Session *>(user_data);
  if (status == VELMORA_AI_ASR_CONNECTION_CONNECTED) {
    s->vt_connected = true;
    s->waiter.Poke();
  } else {
    s->vt_connected = false;
    s->Lost(std::string("an agent of voice typing ") + ConnectionText(status));
  }
}

void OnVtResult(const char *asr_result, const char *nlu_result, void *user_data) {
  auto *s = static_cast<Session *>(user_data);
  if (s->vt_result) return;
  s->vt_result = true;
  s->vt_text = asr_result ? asr_result : "";
  s->vt_answer = nlu_result ? nlu_result : "";
  s->waiter.Poke();
}

void OnVtState(int previous, int current, void *user_data) {
  auto *s = static_cast<Session *>(user_data);
  if (current == VELMORA_AI_ASR_STATE_RECORDING) s->printer->Partial("(recording)");
}

void OnVtError(int error, const char *message, void *user_data) {
  static_cast<Session *>(user_data)->Error(error, message);
}

int RunVoiceTyping(const Options &o, Session *s) {
  std::string source = o.source;
  double seconds = 0;
  if (!o.file.empty()) {
    // The agent opens the file itself: check it here for a clear message,
    // and hand it over as an absolute path (the agent has its own cwd).
    AudioFile audio;
    std::string error;
    if (int ret = audio.Open(o.file, &error)) {
      Fail("%s", error.c_str());
      return ret;
    }
    seconds = audio.seconds();
    char *abs = realpath(o.file.c_str(), nullptr);
    if (abs == nullptr) {
      Fail("%s: %s", o.file.c_str(), strerror(errno));
      return kExitNoFile;
    }
    source = abs;
    free(abs);
  }
  // An ASR agent started on demand gets this process's environment.
  setenv("VELMORA_ASR_AUDIO_SOURCE", source.c_str(), 1);
  const bool from_device = source.rfind("alsa:", 0) == 0;

  int ret = velmora_ai_voicetyping_initialize(OnVtConnection, s);
  if (ret != 0) return Reachability("ASR or NLU", ret);
  velmora_ai_voicetyping_set_result_cb(OnVtResult, s);
  velmora_ai_voicetyping_set_error_cb(OnVtError, s);
  velmora_ai_voicetyping_set_state_changed_cb(OnVtState, s);
  bool in_time = s->waiter.Wait(kConnectTimeout, [s] { return s->vt_connected || s->lost || s->interrupted; });
  if (s->interrupted) return kExitInterrupted;
  if (s->lost) {
    Fail("%s", s->lost_why.c_str());
    return kExitUnreachable;
  }
  if (!in_time) {
    Fail("the agents of voice typing did not connect within %.0f s", kConnectTimeout);
    return kExitUnreachable;
  }
  velmora_ai_voicetyping_set_locale(o.language.c_str());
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
    in_time = s->waiter.Wait(limit, [s, handled] {
      return s->vt_result || s->error || s->lost || s->interrupts > handled;
    });
    if (s->vt_result || s->error || s->lost || s->interrupts == handled) break;
    // The first Ctrl-C ends the utterance and keeps its result; the second
    // gives up.
    handled = s->interrupts;
    if (handled > 1) {
      velmora_ai_voicetyping_cancel();
      return kExitInterrupted;
    }
    velmora_ai_voicetyping_stop();
  }
  if (s->error) {
    Fail("voice typing reported error %d: %s", s->error_code, Printable(s->error_message).c_str());
    if (s->error_code == VELMORA_AI_ASR_ERROR_OPERATION_FAILED)
      Fail("note: an ASR agent that was already running records from the audio source it was "
           "started with (VELMORA_ASR_AUDIO_SOURCE)");
    return kExitAgentError;
  }
  if (s->lost) {
    Fail("%s", s->lost_why.c_str());
    return kExitUnreachable;
  }
  if (!in_time) {
    Fail("no voice-typing result within %.0f s", limit);
    velmora_ai_voicetyping_cancel();
    return kExitTimedOut;
  }
  // Voice typing always asks the NLU agent; no answer means dictation.
  s->printer->Result("voice_typing", s->vt_text, s->vt_answer, true,
                     "dictation: voice typing asks the NLU agent in its own locale, ko-KR");
  return kExitOk;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 0 && argv[0] && strrchr(argv[0], '/')) g_program = strrchr(argv[0], '/') + 1;
  Options options;
  int ret = ParseOptions(argc, argv, &options);
  if (ret >= 0) return ret;

  setenv("ECORE_NO_SYSTEM_MODULES", "1", 1);
  if (!ecore_init()) {
    Fail("cannot initialise Ecore");
    return 1;
  }
  Printer printer(options.json);
  Session session;
  session.printer = &printer;
  g_session = &session;
  Ecore_Event_Handler *on_signal = ecore_event_handler_add(ECORE_EVENT_SIGNAL_EXIT, OnSignal, nullptr);

  if (options.voice_typing) {
    ret = RunVoiceTyping(options, &session);
    velmora_ai_voicetyping_deinitialize();
  } else {
    ret = RunAsr(options, &session);
    if (session.asr) velmora_ai_asr_deinitialize(session.asr);
    if (session.nlu) velmora_ai_nlu_deinitialize(session.nlu);
  }

  g_session = nullptr;
  ecore_event_handler_del(on_signal);
  ecore_shutdown();
  return ret;
}
