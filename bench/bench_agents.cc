// The reference agents measured through velmora-ai, each run as a real
// process of the build:
//
//   ASR agent, dictation (the generic model with the domain model): the real-time factor
//     (the agent's CPU time, from /proc, over the audio duration) on the
//     end-to-end phrase set, streamed in 10 ms blocks at the pace of real
//     audio, and the time from the last block sent to the final result; the
//     word error rate beside them, so a speed setting can be judged.
//   NLU agent: velmora_ai_nlu_get_intent over a locale of 200 intents (the
//     shipped en-US data plus generated intents, written to a scratch
//     folder), against a raw ping-pong of the same frames answered by an
//     Ecore fd handler.
//
// Both pinned to one CPU (this process, the agent and the raw server) and
// unpinned. Writes a Markdown fragment (tables with baseline, ratio and
// target) to --out=FILE, and a line per phrase to stderr.
//
// usage: bench-agents --out=FILE [--nlu_calls=N] [--only=asr|nlu]
#include <Ecore.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>


#include <app_common.h>
#include <nlohmann/json.hpp>
#include <velmora_ai_asr.h>
#include <velmora_ai_nlu.h>

#include "bench_peers.h"
#include "bench_util.h"

#include "word_error_rate.h"

namespace {

using bench::Die;

const char kNluId[] = VELMORA_NLU_AGENT_ID;
const char kAsrId[] = VELMORA_ASR_AGENT_ID;
// Dictation with the domain model: the agent's CPU over the audio.
constexpr double kAsrRealTimeFactorGoal = 0.2;

// The phrase set of the end-to-end tests.
const std::vector<std::string> kPhrases = {
    "turn on the flashlight",
    "open the camera",
    "close the browser",
    "what time is it",
    "take a photo",
    "set an alarm for seven",
    "increase the brightness",
    "what is the weather like today",
    "play some music",
    "volume up",
};

// get_intent is measured with the shipped models on a command (classifier
// and slot tagger) and on a dictated sentence (classifier only: it comes back
// as itself), and under ko-KR on a request its patterns answer and on one
// they do not (the en-US fine-tuned encoder's, when the models have it).
const std::vector<std::pair<std::string, std::string>> kUtterances = {
    {"en-US", "set an alarm for seven tomorrow morning"},
    {"en-US", "the quick brown fox jumps over the lazy dog"},
    {"ko-KR", "카메라 열어줘"},
    {"ko-KR", "침실 불 꺼 줘"}};

std::string g_scratch;
std::vector<pid_t> g_peers;
// The affinity mask found at start-up, which Place restores for the unpinned runs.
cpu_set_t g_all_cpus;
int g_pin_cpu = -1;

// Moves this process and all peers together, so that both ends of a round trip share the same
// placement. A process that cannot be moved ends the benchmark, since its figures would carry the
// wrong label.
void Place(bool pinned) {
  cpu_set_t set = g_all_cpus;
  if (pinned) {
    CPU_ZERO(&set);
    CPU_SET(g_pin_cpu, &set);
  }
  std::vector<pid_t> all = {getpid()};
  all.insert(all.end(), g_peers.begin(), g_peers.end());
  for (pid_t pid : all)
    if (!bench::PlaceProcess(pid, set)) {
      std::fprintf(stderr, "bench-agents: cannot place process %d\n", static_cast<int>(pid));
      std::exit(1);
    }
}

pid_t StartAgent(const char *path, const char *app_id) {
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    // Set in the child only, where it replaces the benchmark's own id that main put in the
    // environment.
    setenv("VELMORA_APP_ID", app_id, 1);
    execl(path, path, static_cast<char *>(nullptr));
    // Reached only when execl fails. _exit leaves the stdio buffers and exit handlers inherited
    // from the parent untouched.
    _exit(127);
  }
  return pid;
}

// Takes a copy, so the caller's samples keep their order. An even count gives the upper of the two
// middle values: {1, 2, 3, 4} gives 3.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Makes one shell word of any text: it closes the quotes, adds an escaped quote and opens them
// again, so it's becomes 'it'\''s'.
std::string Quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The format may use up to four conversions, all for doubles; arguments it does not use are
// ignored. Results are cut at 255 characters.
std::string Fmt(const char *format, double a, double b = 0, double c = 0, double d = 0) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, a, b, c, d);
  return buf;
}

// ---------------------------------------------------------------- NLU

int g_nlu_status = -1;

// Asks the helper program for two byte counts, which the caller takes as the request size and the
// reply size. The command goes through a shell, hence the quoting of the utterance and the answer.
std::pair<size_t, size_t> IntentFrames(const std::string &app_id, const std::string &utt, const std::string &answer) {
  const std::string cmd =
      std::string(BENCH_FRAME_SIZE_PATH) + " intent " + Quote(app_id) + " " + Quote(utt) + " " + Quote(answer);
  FILE *p = popen(cmd.c_str(), "r");
  size_t a = 0, b = 0;
  if (p == nullptr || std::fscanf(p, "%zu %zu", &a, &b) != 2) Die("frame sizes");
  pclose(p);
  return {a, b};
}

// The goal of get_intent beyond the raw round trip follows the models the
// agent answers with: the words alone take microseconds, a sentence
// encoder's forward pass milliseconds.
struct NluGoal {
  double beyond_raw_us;
  const char *text;
  const char *models;
};

NluGoal GoalOfModels(const std::string &data_dir, const std::string &locale) {
  std::ifstream in(data_dir + "/" + locale + ".json");
  const nlohmann::json file = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (file.is_discarded() || !file.is_object()) Die(("NLU locale file " + data_dir + "/" + locale + ".json").c_str());
  if (file.contains("intent_encoder"))
    return {10000, "≤ +10 ms (sentence encoder)", "over the fine-tuned sentence encoder"};
  return {200, "≤ +200 µs (words alone)", "on the words alone"};
}

std::string MeasureNlu(int calls, int raw_fd, const std::string &app_id) {
  const NluGoal goal = GoalOfModels(VELMORA_NLU_DATA_BUILT, "en-US");
  velmora_ai_nlu_info_h info = nullptr;
  velmora_ai_nlu_h nlu = nullptr;
  velmora_ai_nlu_info_create(&info);
  int rc = velmora_ai_nlu_initialize(
      &nlu, info, [](velmora_ai_nlu_h, int, int status, void *) { g_nlu_status = status; }, nullptr);
  velmora_ai_nlu_info_destroy(info);
  if (rc != 0 || !bench::RunUntil([] { return g_nlu_status == VELMORA_AI_NLU_CONNECTION_CONNECTED; }, 30.0))
    Die("NLU agent connection");

  std::string out = "#### NLU agent: velmora_ai_nlu_get_intent with the shipped models (" + std::string(goal.models) +
                    ")\n\nMedian of " + std::to_string(calls) +
                    " calls each, in blocks of 100 alternating with the baseline; the baseline is a raw Unix-socket "
                    "ping-pong of the very frames of the call, answered by an Ecore fd handler.\n\n"
                    "| Locale | Utterance | placement | velmora-ai + NLU agent | raw, same bytes | beyond raw | Target | |\n"
                    "|---|---|---|---|---|---|---|---|\n";
  for (const auto &[locale, utt] : kUtterances) {
    if (velmora_ai_nlu_set_locale(nlu, locale.c_str()) != 0) Die("NLU set_locale");
    char *answer = nullptr;
    if (velmora_ai_nlu_get_intent(nlu, utt.c_str(), &answer) != 0 || answer == nullptr) Die("get_intent");
    std::fprintf(stderr, "nlu: \"%s\" -> %s\n", utt.c_str(), answer);
    auto frames = IntentFrames(app_id, utt, answer);
    free(answer);
    bench::RawRequest request(frames.first, frames.second);
    std::vector<uint8_t> reply(frames.second);
    for (int pinned : {1, 0}) {
      Place(pinned != 0);
      std::vector<double> lib, raw;
      for (int done = -100; done < calls; done += 100) {  // the first block warms up
        for (int i = 0; i < 100; ++i) {
          auto t0 = std::chrono::steady_clock::now();
          char *a = nullptr;
          if (velmora_ai_nlu_get_intent(nlu, utt.c_str(), &a) != 0) Die("get_intent");
          free(a);
          if (done >= 0)
            lib.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        for (int i = 0; i < 100; ++i) {
          auto t0 = std::chrono::steady_clock::now();
          if (!bench::WriteExact(raw_fd, request.bytes.data(), request.bytes.size()) ||
              !bench::ReadExact(raw_fd, reply.data(), reply.size()))
            Die("raw ping-pong");
          if (done >= 0)
            raw.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
      }
      const double v = Median(lib), r = Median(raw);
      out += "| " + locale + " | \"" + utt + "\" | " + (pinned ? "pinned to one CPU" : "unpinned") + " | " +
             Fmt("%.1f µs", v) + " | " + Fmt("%.1f µs", r) + " | " + Fmt("%+.1f µs", v - r) + " | " + goal.text + " | " +
             (v - r <= goal.beyond_raw_us ? "met" : "**missed**") + " |\n";
    }
  }
  velmora_ai_nlu_deinitialize(nlu);
  bench::RunUntil([] { return false; }, 0.05);
  return out + "\n";
}

// ---------------------------------------------------------------- ASR

long AgentCpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses and may itself contain spaces or a ')', so
  // counting starts behind the last one.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  long utime = 0, stime = 0;
  // Skipping ") " leaves field 3, the state, as the first word, so i matches the numbering of the
  // proc manual: 14 is user time and 15 is system time.
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::atol(f.c_str());
    if (i == 15) stime = std::atol(f.c_str());
  }
  return utime + stime;
}

// espeak-ng with the voice and rate of the end-to-end tests, then sox with
// its repeatable dither, to 16 kHz mono 16-bit samples.
std::vector<int16_t> Synthesize(const std::string &text, int index) {
  // The index keeps the files of different phrases apart.
  const std::string base = g_scratch + "/utt" + std::to_string(index);
  const std::string cmd = "espeak-ng -v en-us+klatt -s 150 -w " + Quote(base + ".wav") + " " + Quote(text) +
                          " && sox -R " + Quote(base + ".wav") + " -r 16000 -c 1 -b 16 -e signed-integer -t raw " +
                          Quote(base + ".raw") + " 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) Die(("espeak-ng/sox for \"" + text + "\"").c_str());
  std::ifstream in(base + ".raw", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Two bytes make a sample; an odd byte at the end would be dropped.
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// State shared by the library's callbacks, the pacing timer and the waiting code. The callbacks
// hold a pointer to it, so it must outlive the handle. Its times all come from ecore_time_get and
// can be subtracted from one another.
struct AsrRun {
  velmora_ai_asr_h asr = nullptr;
  bool connected = false;
  bool recording = false;
  bool final = false;
  int error = 0;
  double final_at = 0;
  std::string text;

  // Streaming state of the utterance under way.
  const std::vector<int16_t> *pcm = nullptr;
  size_t sent = 0;
  double begin = 0;
  double last_block_at = 0;
};

constexpr size_t kBlock = 160;  // 10 ms at 16 kHz

// Timer callback that sends the blocks due by now and ends the main loop after the last one.
Eina_Bool OnPace(void *data) {
  auto *r = static_cast<AsrRun *>(data);
  const double now = ecore_time_get();
  // Counts from elapsed time, not from ticks, so a late timer catches up instead of slowing the
  // stream. After 25 ms, 0.025 / 0.01 + 1 is 3.5, cut to 3 blocks or 480 samples, and never more
  // than the utterance has.
  const size_t due = std::min(r->pcm->size(), static_cast<size_t>((now - r->begin) / 0.01 + 1) * kBlock);
  while (r->sent < due) {
    const size_t n = std::min(kBlock, r->pcm->size() - r->sent);
    const bool last = r->sent + n >= r->pcm->size();
    // The last block is tested first, so an utterance of a single block is sent with 3 and not 1.
    const int event = last ? 3 : r->sent == 0 ? 1 : 2;
    if (velmora_ai_asr_send_audio_streaming(r->asr, event, r->pcm->data() + r->sent, static_cast<int>(n)) != 0)
      Die("send_audio_streaming");
    r->sent += n;
    // Taken after the send returns; the latency is counted from here.
    if (last) r->last_block_at = ecore_time_get();
  }
  if (r->sent < r->pcm->size()) return ECORE_CALLBACK_RENEW;
  // Ends the loop that Recognise started; returning CANCEL then removes the timer.
  ecore_main_loop_quit();
  return ECORE_CALLBACK_CANCEL;
}

// Streams one utterance at the pace of real audio; false when no final
// result came.
bool Recognise(AsrRun *r, const std::vector<int16_t> &pcm) {
  // Cleared before the start call, so that whatever the callbacks set afterwards belongs to this
  // utterance.
  r->recording = r->final = false;
  r->error = 0;
  r->text.clear();
  if (velmora_ai_asr_start(r->asr, "en-US", 1) != 0) Die("asr_start");
  // Audio is streamed only once the recording state has been reported. An error event ends the
  // wait early and fails the utterance.
  if (!bench::RunUntil([r] { return r->recording || r->error; }, 30.0) || r->error) return false;
  r->pcm = &pcm;
  r->sent = 0;
  // The pace is measured from here, after the wait, so starting up does not make blocks overdue.
  r->begin = ecore_time_get();
  ecore_timer_add(0.01, OnPace, r);
  // Returns when OnPace has sent everything. A final result that arrives during this loop is kept
  // in the flag, and the wait below then finds it set.
  ecore_main_loop_begin();
  return bench::RunUntil([r] { return r->final || r->error; }, 30.0) && r->final;
}

// Connects, synthesises all phrases, then runs the whole set once per placement. The agent's
// process id is needed to read its CPU time, which this process could not otherwise see.
std::string MeasureAsr(pid_t agent) {
  AsrRun run;
  velmora_ai_asr_info_h info = nullptr;
  velmora_ai_asr_info_create(&info);
  int rc = velmora_ai_asr_initialize(
      &run.asr, info,
      [](velmora_ai_asr_h, int, int status, void *d) {
        static_cast<AsrRun *>(d)->connected = status == VELMORA_AI_ASR_CONNECTION_CONNECTED;
      },
      &run);
  velmora_ai_asr_info_destroy(info);
  if (rc != 0 || !bench::RunUntil([&] { return run.connected; }, 30.0)) Die("ASR agent connection");
  velmora_ai_asr_set_recognition_result_cb(
      run.asr,
      [](velmora_ai_asr_h, int event, const char *result, void *d) {
        auto *r = static_cast<AsrRun *>(d);
        // Only event 0 is taken, and only the first per utterance, so a later one cannot overwrite
        // the time or the text.
        if (event != 0 || r->final) return;
        r->final = true;
        r->final_at = ecore_time_get();
        r->text = result ? result : "";
      },
      &run);
  velmora_ai_asr_set_error_cb(
      run.asr,
      [](velmora_ai_asr_h, int error, const char *message, void *d) {
        std::fprintf(stderr, "asr: error event %d: %s\n", error, message ? message : "");
        // An error event with code 0 is stored as -1, because the waits treat any nonzero value as
        // an error.
        static_cast<AsrRun *>(d)->error = error ? error : -1;
      },
      &run);
  velmora_ai_asr_set_state_changed_cb(
      run.asr,
      [](velmora_ai_asr_h, int, int current, void *d) {
        if (current == VELMORA_AI_ASR_STATE_RECORDING) static_cast<AsrRun *>(d)->recording = true;
      },
      &run);

  std::vector<std::vector<int16_t>> audio;
  double audio_seconds = 0;
  for (size_t i = 0; i < kPhrases.size(); ++i) {
    // All audio is made before the first Place call and the first CPU reading, so synthesis does
    // not disturb the figures.
    audio.push_back(Synthesize(kPhrases[i], static_cast<int>(i)));
    audio_seconds += static_cast<double>(audio.back().size()) / 16000.0;
  }
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));

  std::string out =
      "#### ASR agent: dictation (generic language model interpolated with the domain model) on the end-to-end phrase set\n\n"
      "The " +
      std::to_string(kPhrases.size()) + " phrases of the end-to-end tests (" + Fmt("%.1f", audio_seconds) +
      " s of audio, espeak-ng and sox -R as the tests make them), streamed in 10 ms blocks at the pace of "
      "real audio after one unmeasured phrase that loads the decoder. Real-time factor: the agent's CPU time "
      "(user + system, /proc) from start to final result over the audio duration. Latency: from the last "
      "block sent to the final result in the application's callback. PocketSphinx's own figures on this "
      "machine (../shared/measurements.md): real-time factor 0.13–0.30, final hypothesis 60–100 ms after the "
      "end of the utterance.\n\n"
      "| placement | real-time factor | Target | | last block → final, median (max) | Target | | word error rate |\n"
      "|---|---|---|---|---|---|---|---|\n";
  for (int pinned : {1, 0}) {
    Place(pinned != 0);
    // Repeated for each placement and left out of its sums; only the lack of a final result
    // matters here.
    if (!Recognise(&run, audio[0])) Die("warm-up recognition");
    long cpu = 0;
    std::vector<double> latency;
    size_t errors = 0, words = 0;
    for (size_t i = 0; i < audio.size(); ++i) {
      const long before = AgentCpuTicks(agent);
      if (!Recognise(&run, audio[i])) Die(("no final result for \"" + kPhrases[i] + "\"").c_str());
      // The two readings enclose the whole of Recognise, so work done while starting counts as
      // well as the streaming.
      cpu += AgentCpuTicks(agent) - before;
      latency.push_back((run.final_at - run.last_block_at) * 1000.0);
      const auto ref = vtest::Words(kPhrases[i]);
      // Errors and reference words are summed over the set and divided once at the end, so a long
      // phrase weighs more than a short one.
      errors += vtest::EditDistance(ref, vtest::Words(run.text));
      words += ref.size();
      std::fprintf(stderr, "asr %s: \"%s\" -> \"%s\" (%.1f ms)\n", pinned ? "pinned" : "unpinned", kPhrases[i].c_str(),
                   run.text.c_str(), latency.back());
    }
    // Ticks to seconds, then over the audio: 300 ticks at 100 a second are 3 s, and over 15 s of
    // audio give 0.2, which still meets the goal.
    const double rtf = cpu / tick / audio_seconds;
    const double lat = Median(latency), worst = *std::max_element(latency.begin(), latency.end());
    out += std::string("| ") + (pinned ? "pinned to one CPU" : "unpinned") + " | " + Fmt("%.3f", rtf) + " | ≤ " +
           Fmt("%.1f", kAsrRealTimeFactorGoal) + " | " + (rtf <= kAsrRealTimeFactorGoal ? "met" : "**missed**") +
           " | " + Fmt("%.1f ms (%.1f ms)", lat, worst) + " | ≤ 100 ms | " + (lat <= 100 ? "met" : "**missed**") +
           " | " + Fmt("%.1f%%", 100.0 * static_cast<double>(errors) / static_cast<double>(words)) + " |\n";
  }
  // Must come before run goes out of scope, since the callbacks registered above point to it.
  velmora_ai_asr_deinitialize(run.asr);
  bench::RunUntil([] { return false; }, 0.05);
  return out + "\n";
}

}  // namespace

int main(int argc, char **argv) {
  // A write to a socket whose peer has gone then fails with an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
  std::string out_path, only;
  int nlu_calls = 2000;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--out=", 6) == 0) {
      out_path = argv[i] + 6;
    } else if (std::strncmp(argv[i], "--nlu_calls=", 12) == 0) {
      // Text that is not a number converts to 0 and is raised to 100, which is one recorded block.
      nlu_calls = std::max(100, std::atoi(argv[i] + 12));
    } else if (std::strncmp(argv[i], "--only=", 7) == 0) {
      // Not checked against the usage text: a value other than asr or nlu runs both.
      only = argv[i] + 7;
    } else {
      std::fprintf(stderr, "usage: bench-agents --out=FILE [--nlu_calls=N] [--only=asr|nlu]\n");
      return 2;
    }
  }
  if (out_path.empty()) {
    std::fprintf(stderr, "bench-agents: --out=FILE is required\n");
    return 2;
  }

  // Read before anything is pinned, since this mask is what unpinned means later.
  sched_getaffinity(0, sizeof(g_all_cpus), &g_all_cpus);
  // Counting down makes the last assignment the lowest allowed CPU: with 2 and 5 allowed, 2 is
  // chosen.
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu)
    if (CPU_ISSET(cpu, &g_all_cpus)) g_pin_cpu = cpu;

  // An array and not a pointer to a literal, because mkdtemp writes the chosen name into it.
  char tmpl[] = "/tmp/vbench-agents-XXXXXX";
  if (!mkdtemp(tmpl)) Die("mkdtemp");
  g_scratch = tmpl;
  const std::string packages = g_scratch + "/packages";
  std::filesystem::create_directory(packages);
  // Installed but not launchable: the bench starts the agents itself (to
  // place them), and a connect made before one listens must not start a
  // second instance.
  std::ofstream(packages + "/" + kNluId + ".package") << "name=" << kNluId << "\n";
  std::ofstream(packages + "/" + kAsrId + ".package") << "name=" << kAsrId << "\n";
  // The environment is completed before any fork, so the agents inherit the same scratch folders
  // and settings.
  setenv("VELMORA_RUNTIME_DIR", g_scratch.c_str(), 1);
  setenv("VELMORA_PACKAGES_DIR", packages.c_str(), 1);
  setenv("VELMORA_APP_ID", "org.velmora.bench", 1);
  // The final 0 keeps a level that the caller has already set.
  setenv("VELMORA_LOG_LEVEL", "E", 0);
  setenv("ECORE_NO_SYSTEM_MODULES", "1", 1);
  setenv("VELMORA_NLU_DATA_DIR", VELMORA_NLU_DATA_BUILT, 1);
  setenv("VELMORA_ASR_MODELS_DIR", (g_scratch + "/no-extra-models").c_str(), 1);
  setenv("VELMORA_ASR_DOMAIN_LM", VELMORA_ASR_DOMAIN_LM_BUILT, 1);
  // One hour, so that an agent left idle while the other is measured does not time out.
  setenv("VELMORA_AGENT_IDLE_TIMEOUT_MS", "3600000", 1);
  char *self = nullptr;
  app_get_id(&self);
  const std::string app_id = self ? self : "";
  free(self);

  // Peers with a main loop of their own are forked before ecore_init.
  int raw_fd = -1;
  pid_t raw_pid = bench::ForkRawServer(true, &raw_fd);
  // -1 marks an agent that is not wanted; the later steps test for a positive id.
  pid_t nlu_pid = only == "asr" ? -1 : StartAgent(VELMORA_NLU_AGENT_BUILT, kNluId);
  pid_t asr_pid = only == "nlu" ? -1 : StartAgent(VELMORA_ASR_AGENT_BUILT, kAsrId);
  g_peers = {raw_pid};
  for (pid_t p : {nlu_pid, asr_pid})
    if (p > 0) g_peers.push_back(p);

  ecore_app_no_system_modules();
  ecore_init();
  // Wait until the agents listen: a handle would otherwise launch a second one.
  for (auto [pid, id] : {std::pair<pid_t, const char *>{nlu_pid, kNluId}, {asr_pid, kAsrId}}) {
    if (pid <= 0) continue;
    rpc_port_proxy_VelmoraAIAppPort_h probe = bench::ConnectProxy(id);
    if (probe == nullptr) Die("agent did not listen");
    // The probe only shows that the agent accepts connections; the measurements open handles of
    // their own.
    rpc_port_proxy_VelmoraAIAppPort_destroy(probe);
  }

  std::string report;
  if (asr_pid > 0) report += MeasureAsr(asr_pid);
  if (nlu_pid > 0) report += MeasureNlu(nlu_calls, raw_fd, app_id);
  // The temporary stream is closed at the end of the statement, so the report is on disk before
  // the clean-up starts.
  std::ofstream(out_path) << report;
  std::fputs(report.c_str(), stdout);

  // The raw server gets no signal below, so its socket has to be closed before the wait for it.
  close(raw_fd);
  for (pid_t p : g_peers)
    if (p != raw_pid) kill(p, SIGTERM);
  // Reaps every peer before the scratch folder, which the agents use as their runtime directory,
  // is removed.
  for (pid_t p : g_peers) waitpid(p, nullptr, 0);
  ecore_shutdown();
  std::error_code ec;
  // With an error code the call does not throw, so a folder that cannot be removed does not spoil
  // a finished run.
  std::filesystem::remove_all(g_scratch, ec);
  return 0;
}
