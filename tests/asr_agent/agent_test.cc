// The ASR agent as applications meet it: launched on demand through its
// package, driven through the client library's API (and, for malformed
// requests, through the bare port proxy).
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sndfile.h>

#include <VelmoraAIAppProxy.h>
#include <bundle.h>
#include <velmora_ai_asr.h>

#include "speech_fixture.h"
#include "test_env.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace {

using asrtest::Audio;

// An agent started under the sanitizers needs a while to load and listen.
constexpr int kConnectMs = 20000;
// Upper limit for recognition waits. A wait ends as soon as its condition holds, so a generous
// value costs time only when a test fails.
constexpr int kResultMs = 30000;

// Collects what the callbacks report for one handle; the tests poll it from RunLoopUntil
// conditions. Its address is the callbacks' user data, so it must outlive the handle.
struct Recorder {
  // Set on connecting and not cleared on disconnecting. A test that connects again assigns a new
  // Recorder first, or the wait in Connect would be met by the old connection.
  bool connected = false;
  std::vector<std::pair<int, std::string>> results;  // (event, text)
  std::vector<int> states;                           // current state of each change
  std::vector<std::pair<int, std::string>> errors;
  std::vector<std::string> languages;

  // Event 0 marks the final result; partial ones carry 1.
  bool HasFinal() const {
    for (const auto &r : results)
      if (r.first == 0) return true;
    return false;
  }
  // Text of the first final result. An empty final text and no final result both give "", so use
  // HasFinal to tell them apart.
  std::string Final() const {
    for (const auto &r : results)
      if (r.first == 0) return r.second;
    return "";
  }
};

void OnConnection(velmora_ai_asr_h, int error, int status, void *data) {
  if (status == VELMORA_AI_ASR_CONNECTION_CONNECTED) static_cast<Recorder *>(data)->connected = true;
}
// Null text is replaced by a marker, because a std::string cannot be built from a null pointer.
void OnResult(velmora_ai_asr_h, int event, const char *text, void *data) {
  static_cast<Recorder *>(data)->results.emplace_back(event, text ? text : "(null)");
}
void OnState(velmora_ai_asr_h, int previous, int current, void *data) {
  static_cast<Recorder *>(data)->states.push_back(current);
}
void OnError(velmora_ai_asr_h, int error, const char *message, void *data) {
  static_cast<Recorder *>(data)->errors.emplace_back(error, message ? message : "(null)");
}
bool OnLanguage(velmora_ai_asr_h, const char *language, void *data) {
  static_cast<Recorder *>(data)->languages.push_back(language ? language : "(null)");
  return true;
}

// Runs the installed agent behind the client library. Each test gets its own runtime folder, and
// with it its own agent. asr_ and rec_ are the default handle and recorder; tests with several
// clients pass their own to Connect.
class AsrAgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vtest::InstallPackage(VELMORA_ASR_AGENT_ID, VELMORA_ASR_AGENT_PATH);
    // Set before any test launches an agent, since agents inherit the environment they are
    // launched in.
    setenv("VELMORA_AGENT_IDLE_TIMEOUT_MS", "1000", 1);
  }

  void SetUp() override {
    // A runtime folder of its own: each test meets a freshly launched agent,
    // which inherits this test's environment.
    static int count = 0;
    // The counter is static, so the folders are t1, t2 and so on over all tests of this process.
    runtime_dir_ = vtest::RuntimeDir() + "/t" + std::to_string(++count);
    setenv("VELMORA_RUNTIME_DIR", runtime_dir_.c_str(), 1);
    // A source left in the environment would be inherited by the launched agent and change what
    // the tests see.
    unsetenv("VELMORA_ASR_AUDIO_SOURCE");
  }

  void TearDown() override {
    // A test that releases asr_ itself must set it to null, or it would be released twice. rec_ is
    // a member and still exists here, so callbacks during the release have somewhere to write.
    if (asr_) {
      EXPECT_EQ(velmora_ai_asr_deinitialize(asr_), 0);
    }
    setenv("VELMORA_RUNTIME_DIR", vtest::RuntimeDir().c_str(), 1);
  }

  // Connects asr_ (or *h) reporting to rec_ (or *rec).
  void Connect(velmora_ai_asr_h *h = nullptr, Recorder *rec = nullptr) {
    // The handle and recorder go through pointers because gtest's ASSERT macros need a function
    // that returns void.
    if (h == nullptr) h = &asr_;
    if (rec == nullptr) rec = &rec_;
    velmora_ai_asr_info_h info = nullptr;
    ASSERT_EQ(velmora_ai_asr_info_create(&info), 0);
    ASSERT_EQ(velmora_ai_asr_info_set_mode(info, 1), 0);
    ASSERT_EQ(velmora_ai_asr_initialize(h, info, OnConnection, rec), 0);
    velmora_ai_asr_info_destroy(info);
    // The callbacks are registered before the loop runs, so the state change that comes with
    // connecting is recorded too: the tests expect it as states[0].
    ASSERT_EQ(velmora_ai_asr_set_recognition_result_cb(*h, OnResult, rec), 0);
    ASSERT_EQ(velmora_ai_asr_set_state_changed_cb(*h, OnState, rec), 0);
    ASSERT_EQ(velmora_ai_asr_set_error_cb(*h, OnError, rec), 0);
    ASSERT_TRUE(vtest::RunLoopUntil([&] { return rec->connected; }, kConnectMs)) << "agent did not connect";
  }

  // Applies to asr_ only, so Connect must have run. The grammar stays in force for later starts on
  // the same connection until it is replaced.
  void UseCommandGrammar() {
    ASSERT_EQ(velmora_ai_asr_set_private_data(asr_, "grammar", asrtest::CommandGrammar().c_str()), 0);
  }

  // Synthesizes text to a WAV file and reads it back. As the function returns a value it can only
  // use EXPECT: a failed synthesis is reported and the test carries on.
  Audio Speech(const std::string &text, int rate = 16000, int channels = 1) {
    Audio audio = asrtest::ReadWav(asrtest::Synthesize(text, rate, channels));
    EXPECT_FALSE(audio.samples.empty()) << text;
    return audio;
  }

  // Streams audio in 10 ms blocks: the first with event 1, the others with 2,
  // then event 3 without audio.
  void Stream(const Audio &audio, bool last = true) {
    // Samples in 10 ms, counting all channels: 16000 Hz mono gives 160, 44100 Hz stereo gives 441
    // * 2 = 882.
    const size_t block = static_cast<size_t>(audio.rate / 100) * audio.channels;
    for (size_t i = 0; i < audio.samples.size(); i += block) {
      // The last block may be shorter: 400 samples in blocks of 160 go out as 160, 160 and 80.
      int n = static_cast<int>(std::min(block, audio.samples.size() - i));
      ASSERT_EQ(velmora_ai_asr_send_audio_streaming(asr_, i == 0 ? 1 : 2, audio.samples.data() + i, n), 0);
    }
    // With last false the utterance stays open, so the caller can read the volume or time the
    // closing block itself.
    if (last) {
      ASSERT_EQ(velmora_ai_asr_send_audio_streaming(asr_, 3, nullptr, 0), 0);
    }
  }

  // Asks for the volume until it passes 0.3 or the time is up, and returns the last reading. On a
  // timeout the value is too low and the caller's own check fails. It also serves as a plain wait
  // until the agent hears speech.
  float VolumeWhileRecording() {
    float volume = -1.0f;
    vtest::RunLoopUntil([&] { return velmora_ai_asr_get_recording_volume(asr_, &volume) == 0 && volume > 0.3f; },
                        kResultMs);
    return volume;
  }

  // Tests that need a new agent for each case add a suffix to this path, such as "-1", and set the
  // environment again.
  std::string runtime_dir_;
  velmora_ai_asr_h asr_ = nullptr;
  Recorder rec_;
};

// Runs two utterances on one handle, first against the command grammar and then in dictation, so
// state left over from the first would show in the second. It also prints how long the final
// result takes after the closing block.
TEST_F(AsrAgentTest, StreamedAudioGivesTheFinalResult) {
  Connect();
  UseCommandGrammar();
  ASSERT_EQ(velmora_ai_asr_send_audio_format(asr_, 0, 1, 16000), 0);
  ASSERT_EQ(velmora_ai_asr_start(asr_, "en-US", 1), 0);
  const std::string phrase = "turn off the bedroom light";
  // The closing block is held back, so that the volume is read while recording and the clock
  // starts right before the block is sent.
  Stream(Speech(phrase), false);
  EXPECT_GT(VolumeWhileRecording(), 0.3f);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(velmora_ai_asr_send_audio_streaming(asr_, 3, nullptr, 0), 0);
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return rec_.HasFinal(); }, kResultMs));
  std::printf("grammar: last block to final result %.1f ms\n",
              1000 * std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  EXPECT_EQ(rec_.Final(), phrase);
  EXPECT_EQ(rec_.results.back().first, 0) << "nothing after the final result";
  // The streamed text is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(rec_.errors.empty()) << rec_.errors.front().second;
  // Connected (1), recording (2), back to ready with the final result.
  ASSERT_GE(rec_.states.size(), 3u);
  EXPECT_EQ(rec_.states[0], 1);
  EXPECT_EQ(rec_.states[1], 2);
  // Allows up to 2 s for a fourth state change. Whether it comes is not checked; only the last
  // state counts.
  vtest::RunLoopUntil([&] { return rec_.states.size() >= 4; }, 2000);
  EXPECT_EQ(rec_.states.back(), 1);

  // The same handle again, now in dictation with the generic language model,
  // at 44.1 kHz stereo: partial hypotheses, then a final one.
  rec_.results.clear();
  // An empty grammar removes the command grammar and switches to dictation.
  ASSERT_EQ(velmora_ai_asr_set_private_data(asr_, "grammar", ""), 0);
  // Must agree with the audio made below, 44100 Hz and two channels, since the blocks themselves
  // do not carry a rate.
  ASSERT_EQ(velmora_ai_asr_send_audio_format(asr_, 0, 2, 44100), 0);
  ASSERT_EQ(velmora_ai_asr_start(asr_, "en-US", 1), 0);
  const std::string dictated = "what time is it";
  Audio dictation = Speech(dictated, 44100, 2);
  Stream(dictation, false);
  // Decoding keeps up with the audio: wait until the agent has seen it all
  // (its partial results stop changing), then time the end of the utterance.
  vtest::RunLoopFor(1500);
  t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(velmora_ai_asr_send_audio_streaming(asr_, 3, nullptr, 0), 0);
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return rec_.HasFinal(); }, kResultMs));
  std::printf("language model: last block to final result %.1f ms\n",
              1000 * std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  // Free dictation need not be exact: with four words in the phrase, a rate of 0.5 lets two word
  // errors pass.
  EXPECT_LE(asrtest::WordErrorRate({dictated}, {rec_.Final()}), 0.5) << rec_.Final();
  EXPECT_EQ(rec_.results.front().first, 1) << "a partial result came first";
}

// velmora_ai_asr_start returns 0 in every case, as the request was sent; the refusal arrives later
// as an error event. A language that looks like a path is an invalid parameter, while a
// well-formed unknown one is not supported. With is_pcm 0 the agent records by itself, and here no
// source was named.
TEST_F(AsrAgentTest, StartsThatCannotRunSendAnErrorAndNoResult) {
  Connect();
  struct Case {
    const char *language;
    int is_pcm;
    int error;
    const char *in_message;
  } cases[] = {
      {"xx-XX", 1, VELMORA_AI_ASR_ERROR_NOT_SUPPORTED, "xx-XX"},
      {"en-US/../x", 1, VELMORA_AI_ASR_ERROR_INVALID_PARAMETER, "language"},
      {"en-US", 0, VELMORA_AI_ASR_ERROR_OPERATION_FAILED, "VELMORA_ASR_AUDIO_SOURCE"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.language + std::string(" is_pcm ") + std::to_string(c.is_pcm));
    // Without this the wait below would be met by the previous case's error.
    rec_.errors.clear();
    ASSERT_EQ(velmora_ai_asr_start(asr_, c.language, c.is_pcm), 0);
    ASSERT_TRUE(vtest::RunLoopUntil([&] { return !rec_.errors.empty(); }, kResultMs));
    EXPECT_EQ(rec_.errors[0].first, c.error);
    EXPECT_NE(rec_.errors[0].second.find(c.in_message), std::string::npos) << rec_.errors[0].second;
  }
  // Leaves time for a late result or state change to arrive before checking that there was none.
  vtest::RunLoopFor(200);
  EXPECT_TRUE(rec_.results.empty());
  // The single entry is the change made on connecting.
  EXPECT_EQ(rec_.states, std::vector<int>{1}) << "never recording";
}

// Also what a client may not make the agent open: a FIFO no one writes to
// (whose open would block the agent for every client) or a folder, and an
// ALSA plugin definition (the file plugin writes where it is told).
TEST_F(AsrAgentTest, AnAudioSourceThatCannotBeOpenedSendsAnError) {
  const std::string scratch = vtest::RuntimeDir() + "/sources";
  // A folder that already exists is accepted, as is an existing FIFO below.
  ASSERT_EQ(mkdir(scratch.c_str(), 0700) == 0 || errno == EEXIST, true);
  const std::string fifo = scratch + "/silent.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600) == 0 || errno == EEXIST, true);
  // The file that the ALSA file plugin would create if the agent opened the last source; the end
  // of the test checks that it is absent.
  const std::string written = scratch + "/written-by-alsa";
  struct Case {
    std::string source;
    const char *in_message;
  } cases[] = {
      {"/nonexistent/speech.wav", "audio file"},
      {"alsa:velmora_no_such_device", "ALSA device velmora_no_such_device"},
      {fifo, "not a regular file"},
      {scratch, "not a regular file"},
      {"alsa:file:FILE=" + written + ",FORMAT=raw", "not the name of an ALSA capture device"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.source);
    // A new folder for each case launches a new agent, so a case that upset one agent cannot
    // affect the next.
    setenv("VELMORA_RUNTIME_DIR", (runtime_dir_ + "-" + std::to_string(++n)).c_str(), 1);
    rec_ = Recorder();
    Connect();
    // Setting a source succeeds even when it cannot be opened; it is judged at the start.
    ASSERT_EQ(velmora_ai_asr_set_private_data(asr_, "audio_source", c.source.c_str()), 0);
    ASSERT_EQ(velmora_ai_asr_start(asr_, "en-US", 0), 0);
    // An agent blocked in opening the FIFO could not send its error, and this wait would run out.
    ASSERT_TRUE(vtest::RunLoopUntil([&] { return !rec_.errors.empty(); }, kResultMs));
    EXPECT_EQ(rec_.errors[0].first, VELMORA_AI_ASR_ERROR_OPERATION_FAILED);
    EXPECT_NE(rec_.errors[0].second.find(c.in_message), std::string::npos) << rec_.errors[0].second;
    EXPECT_EQ(velmora_ai_asr_deinitialize(asr_), 0);
    // Already released, so TearDown must not do it again.
    asr_ = nullptr;
  }
  EXPECT_NE(access(written.c_str(), F_OK), 0) << "the ALSA file plugin wrote " << written;
}

// The reply comes back as the return value, so no start or event is needed. Rate 0 passes the
// client library's own check and is refused by the agent. At the low end, 6000 is accepted and
// 3999 is not.
TEST_F(AsrAgentTest, AudioFormatRepliesSayWhatIsAccepted) {
  Connect();
  struct Case {
    unsigned type;
    int channels;
    unsigned rate;
    int result;
  } cases[] = {
      {0, 1, 16000, 0},
      {0, 2, 44100, 0},
      {0, 1, 8000, 0},
      {1, 1, 16000, VELMORA_AI_ASR_ERROR_NOT_SUPPORTED},
      {0, 1, 0, VELMORA_AI_ASR_ERROR_NOT_SUPPORTED},
      {0, 2, 6000, 0},
      {0, 2, 3999, VELMORA_AI_ASR_ERROR_NOT_SUPPORTED},
  };
  for (const Case &c : cases)
    EXPECT_EQ(velmora_ai_asr_send_audio_format(asr_, c.type, c.channels, c.rate), c.result)
        << c.type << "/" << c.channels << "/" << c.rate;
}

TEST_F(AsrAgentTest, LanguagesAndPrivateData) {
  Connect();
  ASSERT_EQ(velmora_ai_asr_foreach_supported_languages(asr_, OnLanguage, &rec_), 0);
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return !rec_.languages.empty(); }, kResultMs));
  // Runs on briefly after the first language, so that a second or repeated one would show up in
  // the exact comparison.
  vtest::RunLoopFor(100);
  EXPECT_EQ(rec_.languages, std::vector<std::string>{"en-US"});

  ASSERT_EQ(velmora_ai_asr_set_private_data(asr_, "user", "alice"), 0);
  // Setting the same key again replaces the value, as the read below confirms.
  ASSERT_EQ(velmora_ai_asr_set_private_data(asr_, "user", "bob"), 0);
  char *data = nullptr;
  ASSERT_EQ(velmora_ai_asr_get_private_data(asr_, "user", &data), 0);
  ASSERT_NE(data, nullptr);
  EXPECT_STREQ(data, "bob");
  free(data);
  // The freed pointer is cleared, so the next check cannot see the old address.
  data = nullptr;
  velmora_ai_asr_get_private_data(asr_, "nobody", &data);
  EXPECT_EQ(data, nullptr);
  // A grammar that does not parse is refused, so not kept.
  velmora_ai_asr_set_private_data(asr_, "grammar", "#JSGF V1.0; public <a> = (yes;");
  // Reads the grammar back: null shows that the refused text was not stored.
  velmora_ai_asr_get_private_data(asr_, "grammar", &data);
  EXPECT_EQ(data, nullptr);
  free(data);
}

// A WAV file: the phrase at 22.05 kHz stereo, then 3 s of silence.
std::string PaddedWav(const Audio &speech) {
  // The name is fixed, so each call overwrites the file of the one before. A test that needs two
  // files must rename the first.
  const std::string path = asrtest::ScratchDir() + "/padded.wav";
  SF_INFO info = {};
  info.samplerate = speech.rate;
  info.channels = speech.channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
  // Callers detect failure by the empty path.
  if (f == nullptr) return "";
  std::vector<int16_t> samples = speech.samples;
  // Counts samples over all channels: 3 s at 22050 Hz stereo is 132300 zeros.
  samples.insert(samples.end(), static_cast<size_t>(3 * speech.rate * speech.channels), 0);
  // sf_writef_short counts frames, not samples, hence the division by the channels.
  sf_writef_short(f, samples.data(), static_cast<sf_count_t>(samples.size() / speech.channels));
  // Closing completes the file, so it must happen before the path is given to an agent.
  sf_close(f);
  return path;
}

TEST_F(AsrAgentTest, RecordsFromAFileInRealTimeAndEndsAfterTrailingSilence) {
  const std::string phrase = "call my mother";
  Audio speech = Speech(phrase, 22050, 2);
  // Dividing by channels and then by rate gives seconds: 88200 samples at 22050 Hz stereo last 2
  // s.
  const double speech_s = static_cast<double>(speech.samples.size()) / speech.channels / speech.rate;
  const std::string wav = PaddedWav(speech);
  ASSERT_FALSE(wav.empty());
  Connect();
  // The source, the grammar and silence detection are all set before the start that uses them.
  ASSERT_EQ(velmora_ai_asr_set_private_data(asr_, "audio_source", wav.c_str()), 0);
  UseCommandGrammar();
  ASSERT_EQ(velmora_ai_asr_set_silence_detection(asr_, 1), 0);

  // Opened before the start, so that both the beginning and the end of speech are caught. Recorder
  // has no callback for speech status, so the client's log is checked instead.
  vtest::LogCapture log;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(velmora_ai_asr_start(asr_, "en-US", 0), 0);
  EXPECT_GT(VolumeWhileRecording(), 0.3f);
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return rec_.HasFinal(); }, kResultMs));
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  EXPECT_EQ(rec_.Final(), phrase);
  // Paced in real time (a busy machine only makes it slower), and ended by
  // the trailing silence (the end of speech is reported), not the file's end.
  EXPECT_GT(elapsed, speech_s);
  EXPECT_TRUE(log.Contains("VELMORA_AI_ASR", "speech status(1, 1)"));
  EXPECT_TRUE(log.Contains("VELMORA_AI_ASR", "speech status(2, 2)"));
}

// Recorded files come in every sample format and rate: each is heard at its
// true level and resampled, and a file without audio is an error, not an
// empty result.
TEST_F(AsrAgentTest, RecordsFromFilesOfEverySampleFormatAndRate) {
  const std::string phrase = "open the front door";
  // The path of the synthesized file, which sox converts into each of the shapes below.
  const std::string voice = asrtest::Synthesize(phrase, 16000, 1);
  ASSERT_FALSE(voice.empty());
  struct Case {
    const char *name;
    const char *sox_output;  // sox's options of the file written
  } cases[] = {
      {"32-bit floating point", "-e floating-point -b 32"},
      {"8-bit unsigned", "-e unsigned-integer -b 8"},
      {"96 kHz 24-bit stereo", "-r 96000 -c 2 -b 24"},
      {"8 kHz", "-r 8000"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wav = asrtest::ScratchDir() + "/shape" + std::to_string(++n) + ".wav";
    // "pad 0 2" adds 2 s of silence at the end, which silence detection needs to end the
    // utterance. The options stand before the output name, so they shape the output file and not
    // the input.
    ASSERT_EQ(system(("sox -R '" + voice + "' " + c.sox_output + " '" + wav + "' pad 0 2").c_str()), 0);
    setenv("VELMORA_RUNTIME_DIR", (runtime_dir_ + "-shape" + std::to_string(n)).c_str(), 1);
    rec_ = Recorder();
    Connect();
    ASSERT_EQ(velmora_ai_asr_set_private_data(asr_, "audio_source", wav.c_str()), 0);
    UseCommandGrammar();
    ASSERT_EQ(velmora_ai_asr_set_silence_detection(asr_, 1), 0);
    ASSERT_EQ(velmora_ai_asr_start(asr_, "en-US", 0), 0);
    // Waits for an error as well, so a refused file fails at once instead of using up the whole
    // time limit.
    ASSERT_TRUE(vtest::RunLoopUntil([&] { return rec_.HasFinal() || !rec_.errors.empty(); }, kResultMs));
    EXPECT_TRUE(rec_.errors.empty()) << rec_.errors[0].second;
    EXPECT_EQ(rec_.Final(), phrase);
    EXPECT_EQ(velmora_ai_asr_deinitialize(asr_), 0);
    asr_ = nullptr;
  }

  const std::string empty = asrtest::ScratchDir() + "/empty.wav";
  // sox's null input trimmed to zero length gives a valid WAV header with no audio after it.
  ASSERT_EQ(system(("sox -n -r 16000 -c 1 -b 16 '" + empty + "' trim 0 0").c_str()), 0);
  setenv("VELMORA_RUNTIME_DIR", (runtime_dir_ + "-empty").c_str(), 1);
  rec_ = Recorder();
  Connect();
  ASSERT_EQ(velmora_ai_asr_set_private_data(asr_, "audio_source", empty.c_str()), 0);
  ASSERT_EQ(velmora_ai_asr_start(asr_, "en-US", 0), 0);
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return rec_.HasFinal() || !rec_.errors.empty(); }, kResultMs));
  ASSERT_FALSE(rec_.errors.empty());
  EXPECT_EQ(rec_.errors[0].first, VELMORA_AI_ASR_ERROR_OPERATION_FAILED);
  EXPECT_NE(rec_.errors[0].second.find("no audio"), std::string::npos) << rec_.errors[0].second;
  EXPECT_FALSE(rec_.HasFinal());
}

// Runs both endings on one connection, stop first; the source and grammar set before the loop hold
// for both rounds. The file's three seconds of trailing silence leave time to interrupt before its
// end.
TEST_F(AsrAgentTest, StopGivesTheResultSoFarAndCancelGivesNone) {
  const std::string phrase = "go to the next page";
  Audio speech = Speech(phrase);
  const std::string wav = PaddedWav(speech);
  Connect();
  ASSERT_EQ(velmora_ai_asr_set_private_data(asr_, "audio_source", wav.c_str()), 0);
  UseCommandGrammar();
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "stop");
    rec_.results.clear();
    // Also cleared because the wait below looks for state 1 at the back, where the previous round
    // left it.
    rec_.states.clear();
    ASSERT_EQ(velmora_ai_asr_start(asr_, "en-US", 0), 0);
    VolumeWhileRecording();
    // Lets some more speech in, so that a stop has words to turn into a result.
    vtest::RunLoopFor(300);
    ASSERT_EQ(cancel ? velmora_ai_asr_cancel(asr_) : velmora_ai_asr_stop(asr_), 0);
    ASSERT_TRUE(vtest::RunLoopUntil([&] { return !rec_.states.empty() && rec_.states.back() == 1; }, kResultMs));
    // Gives a result sent after a cancel time to arrive and be caught by the next check.
    vtest::RunLoopFor(200);
    EXPECT_EQ(rec_.HasFinal(), !cancel);
    EXPECT_TRUE(rec_.errors.empty());
  }
}

// What the agent records from is each client's own choice, whoever launched
// the agent: two clients at once each get their own file's text, and a
// client that names no source gets the error, although the agent was
// launched with VELMORA_ASR_AUDIO_SOURCE in its environment.
TEST_F(AsrAgentTest, EachClientRecordsFromItsOwnSource) {
  const std::string phrases[] = {"call my mother", "go to the next page"};
  std::string wavs[2];
  for (int i = 0; i < 2; ++i) {
    Audio speech = Speech(phrases[i]);
    wavs[i] = PaddedWav(speech);
    ASSERT_FALSE(wavs[i].empty());
    // Moves the file aside, because the next PaddedWav call would write over it.
    const std::string own = wavs[i] + std::to_string(i) + ".wav";
    ASSERT_EQ(rename(wavs[i].c_str(), own.c_str()), 0);
    wavs[i] = own;
  }
  // Local handles, released at the end of the test; asr_ stays null, so TearDown has nothing to
  // release.
  velmora_ai_asr_h first = nullptr, second = nullptr, third = nullptr;
  Recorder first_rec, second_rec;
  setenv("VELMORA_ASR_AUDIO_SOURCE", wavs[0].c_str(), 1);  // what the launched agent inherits
  // The first connection launches the agent, so the variable has to be set before it and can be
  // removed straight after.
  Connect(&first, &first_rec);
  unsetenv("VELMORA_ASR_AUDIO_SOURCE");
  Connect(&second, &second_rec);
  Connect(&third, &rec_);  // naming no source
  // The third client starts without a source and must get the error, although the agent inherited
  // one.
  ASSERT_EQ(velmora_ai_asr_start(third, "en-US", 0), 0);
  for (int i = 0; i < 2; ++i) {
    velmora_ai_asr_h h = i == 0 ? first : second;
    ASSERT_EQ(velmora_ai_asr_set_private_data(h, "grammar", asrtest::CommandGrammar().c_str()), 0);
    ASSERT_EQ(velmora_ai_asr_set_silence_detection(h, 1), 0);
  }
  // Each names the other's file, so the agent's inherited one fits neither.
  ASSERT_EQ(velmora_ai_asr_set_private_data(first, "audio_source", wavs[1].c_str()), 0);
  ASSERT_EQ(velmora_ai_asr_set_private_data(second, "audio_source", wavs[0].c_str()), 0);
  ASSERT_EQ(velmora_ai_asr_start(first, "en-US", 0), 0);
  ASSERT_EQ(velmora_ai_asr_start(second, "en-US", 0), 0);
  // Two recordings run at the same time, so the limit is doubled.
  ASSERT_TRUE(vtest::RunLoopUntil([&] { return first_rec.HasFinal() && second_rec.HasFinal(); }, 2 * kResultMs));
  // The texts are crossed because the sources were: the first client named the second file and the
  // second client the first.
  EXPECT_EQ(first_rec.Final(), phrases[1]);
  EXPECT_EQ(second_rec.Final(), phrases[0]);
  EXPECT_TRUE(first_rec.errors.empty());
  EXPECT_TRUE(second_rec.errors.empty());
  ASSERT_FALSE(rec_.errors.empty());
  EXPECT_EQ(rec_.errors[0].first, VELMORA_AI_ASR_ERROR_OPERATION_FAILED);
  EXPECT_NE(rec_.errors[0].second.find("names no audio source"), std::string::npos) << rec_.errors[0].second;
  EXPECT_EQ(velmora_ai_asr_deinitialize(first), 0);
  EXPECT_EQ(velmora_ai_asr_deinitialize(second), 0);
  EXPECT_EQ(velmora_ai_asr_deinitialize(third), 0);
}

// A bare port client that sends what the library never would.
struct RawClient {
  // Stores each event as its method name and error code. The code arrives as decimal text; an
  // event without one is stored with 0.
  static void OnEvent(void *data, const char *text, bundle *b) {
    char *method = nullptr, *error = nullptr;
    bundle_get_str(b, proto::kKeyMethod, &method);
    bundle_get_str(b, proto::asr::kKeyError, &error);
    static_cast<RawClient *>(data)->events.emplace_back(method ? method : "", error ? atoi(error) : 0);
  }
  static void OnConnected(rpc_port_proxy_VelmoraAIAppPort_h, void *data) {
    static_cast<RawClient *>(data)->connected = true;
  }
  static void OnNothing(rpc_port_proxy_VelmoraAIAppPort_h, void *) {}

  // The event callback is registered last, because that call travels over the established
  // connection.
  bool Connect() {
    rpc_port_proxy_VelmoraAIAppPort_callback_s cbs = {OnConnected, OnNothing, OnNothing};
    if (rpc_port_proxy_VelmoraAIAppPort_create(VELMORA_ASR_AGENT_ID, &cbs, this, &proxy) != 0) return false;
    if (rpc_port_proxy_VelmoraAIAppPort_connect(proxy) != 0) return false;
    if (!vtest::RunLoopUntil([&] { return connected; }, kConnectMs)) return false;
    return rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb(
               proxy, rpc_port_VelmoraAIAppPort_response_cb_create(OnEvent, false, this)) == 0;
  }
  ~RawClient() {
    // Null when creating the proxy failed or Connect was never called.
    if (proxy) rpc_port_proxy_VelmoraAIAppPort_destroy(proxy);
  }
  // The error code of the next "asr_send_error" event (0 when none came).
  int NextError() {
    // The wait searches from the first event not yet looked at, so an error that arrived earlier
    // but was not read is found at once.
    size_t seen = errors_seen;
    vtest::RunLoopUntil(
        [&] {
          for (size_t i = seen; i < events.size(); ++i)
            if (events[i].first == proto::asr::kSendError) return true;
          return false;
        },
        kResultMs);
    // Passes over other events and leaves the cursor just behind the error returned. With a state
    // event followed by two errors, the first call returns event 1 and leaves the cursor at 2, and
    // the next call returns event 2.
    for (; errors_seen < events.size(); ++errors_seen)
      if (events[errors_seen].first == proto::asr::kSendError) return events[errors_seen++].second;
    return 0;
  }

  rpc_port_proxy_VelmoraAIAppPort_h proxy = nullptr;
  bool connected = false;
  std::vector<std::pair<std::string, int>> events;
  // An index into events, not a count of errors: NextError has dealt with everything before it.
  size_t errors_seen = 0;
};

// Builds a bundle of text entries only; other types are added by the caller. The caller owns it
// until SendSync or SendOneWay frees it.
bundle *Request(const std::vector<std::pair<std::string, std::string>> &kv) {
  bundle *b = bundle_create();
  for (const auto &e : kv) bundle_add_str(b, e.first.c_str(), e.second.c_str());
  return b;
}

// Frees the bundle after sending, so each one can be sent only once.
int SendSync(RawClient &c, bundle *b) {
  int r = rpc_port_proxy_VelmoraAIAppPort_invoke_send(c.proxy, b);
  bundle_free(b);
  return r;
}

// Gives no result of its own; a refusal shows up later through NextError.
void SendOneWay(RawClient &c, bundle *b) {
  rpc_port_proxy_VelmoraAIAppPort_invoke_send_async(c.proxy, b);
  bundle_free(b);
}

// The event, the stated length and the bytes are independent, so a test can make them disagree.
// The length counts 16-bit samples and bytes counts bytes: "2" goes with 4 bytes.
void SendAudio(RawClient &c, const std::string &event, const std::string &length, const std::string &bytes) {
  rpc_port_array_char_h array = nullptr;
  rpc_port_array_char_create(&array);
  rpc_port_array_char_set_array_chars(array, bytes.data(), static_cast<int>(bytes.size()));
  bundle *b = Request({{proto::kKeyMethod, proto::asr::kSendAudio},
                       {proto::asr::kKeyStreamingEvent, event},
                       {proto::asr::kKeyDataLength, length}});
  rpc_port_proxy_VelmoraAIAppPort_invoke_send_data(c.proxy, array, b);
  bundle_free(b);
  rpc_port_array_char_destroy(array);
}

// Alternates bad requests from the raw client with checks of the exact refusal. The library client
// stays connected throughout and must notice nothing.
TEST_F(AsrAgentTest, MalformedRequestsAreRefusedAndOtherClientsStillServed) {
  Connect();  // the well-behaved client
  RawClient raw;
  ASSERT_TRUE(raw.Connect());

  const int kInvalid = VELMORA_AI_ASR_ERROR_INVALID_PARAMETER;
  bundle *silence_as_text =
      Request({{proto::kKeyMethod, proto::asr::kSetSilenceDetection}, {proto::asr::kKeySilence, "1"}});
  bundle *silence_too_long = Request({{proto::kKeyMethod, proto::asr::kSetSilenceDetection}});
  // The first byte is 1 and the rest are 0, so the content would pass for a switched-on flag and
  // only the size is wrong.
  const char eight[8] = {1};
  bundle_add_byte(silence_too_long, proto::asr::kKeySilence, eight, sizeof(eight));
  // The bundles are created with the table and freed as the loop sends them. The stated rate,
  // 99999999999, exceeds the 32-bit maximum of 4294967295. The valid mode comes last, showing that
  // the connection still works after the refusals.
  struct SyncCase {
    const char *what;
    bundle *request;
    int result;
  } sync_cases[] = {
      {"no method", Request({{proto::kKeyAppId, "x"}}), kInvalid},
      {"unknown method", Request({{proto::kKeyMethod, "asr_make_coffee"}}), kInvalid},
      {"mode missing", Request({{proto::kKeyMethod, proto::asr::kSetMode}}), kInvalid},
      {"mode out of range", Request({{proto::kKeyMethod, proto::asr::kSetMode}, {proto::asr::kKeyMode, "7"}}),
       kInvalid},
      {"mode not a number", Request({{proto::kKeyMethod, proto::asr::kSetMode}, {proto::asr::kKeyMode, "1x"}}),
       kInvalid},
      {"mode with a leading zero",
       Request({{proto::kKeyMethod, proto::asr::kSetMode}, {proto::asr::kKeyMode, "01"}}), kInvalid},
      {"silence as text", silence_as_text, kInvalid},
      {"silence of 8 bytes", silence_too_long, kInvalid},
      {"huge private data",
       Request({{proto::kKeyMethod, proto::asr::kSetPrivateData},
                {proto::asr::kKeyKey, "k"},
                {proto::asr::kKeyData, std::string(100000, 'x')}}),
       kInvalid},
      {"private data without key",
       Request({{proto::kKeyMethod, proto::asr::kSetPrivateData}, {proto::asr::kKeyData, "d"}}), kInvalid},
      {"rate beyond 32 bits",
       Request({{proto::kKeyMethod, proto::asr::kSendAudioFormat},
                {proto::asr::kKeyAudioType, "0"},
                {proto::asr::kKeyChannel, "1"},
                {proto::asr::kKeySamplingRate, "99999999999"}}),
       kInvalid},
      {"valid mode", Request({{proto::kKeyMethod, proto::asr::kSetMode}, {proto::asr::kKeyMode, "0"}}), 0},
  };
  for (const SyncCase &c : sync_cases) EXPECT_EQ(SendSync(raw, c.request), c.result) << c.what;
  // A refused private datum's reason comes as an error event as well.
  for (const char *what : {"huge private data", "private data without key"})
    EXPECT_EQ(raw.NextError(), kInvalid) << what;

  // One-way requests answer with an error event.
  SendAudio(raw, "2", "2", std::string(4, '\0'));
  // The block itself is well formed, two samples in 4 bytes, so the missing start is the only
  // reason to refuse it.
  EXPECT_EQ(raw.NextError(), VELMORA_AI_ASR_ERROR_INVALID_STATE) << "audio before start";
  SendOneWay(raw, Request({{proto::kKeyMethod, proto::asr::kStart}, {proto::asr::kKeyLanguage, "en-US"}}));
  EXPECT_EQ(raw.NextError(), kInvalid) << "start without is_pcm";
  // A valid start, needed because without it the blocks below would be refused for the state
  // rather than for their own defects.
  SendOneWay(raw, Request({{proto::kKeyMethod, proto::asr::kStart},
                           {proto::asr::kKeyLanguage, "en-US"},
                           {proto::asr::kKeyIsPcm, "1"}}));
  // Three bytes cannot be divided into 16-bit samples.
  SendAudio(raw, "2", "1", std::string(3, '\0'));
  EXPECT_EQ(raw.NextError(), kInvalid) << "odd byte count";
  // Five samples would need 10 bytes, and only 4 are sent.
  SendAudio(raw, "2", "5", std::string(4, '\0'));
  EXPECT_EQ(raw.NextError(), kInvalid) << "length does not match";
  SendAudio(raw, "9", "2", std::string(4, '\0'));
  EXPECT_EQ(raw.NextError(), kInvalid) << "event out of range";
  // The no-audio marker is accepted only with event 3, the closing block.
  SendAudio(raw, "2", "5", proto::asr::kNoAudio);
  EXPECT_EQ(raw.NextError(), kInvalid) << "no audio before the last block";
  // Refused as a second start, which also shows that the bad blocks did not end the first.
  SendOneWay(raw, Request({{proto::kKeyMethod, proto::asr::kStart},
                           {proto::asr::kKeyLanguage, "en-US"},
                           {proto::asr::kKeyIsPcm, "1"}}));
  EXPECT_EQ(raw.NextError(), VELMORA_AI_ASR_ERROR_INVALID_STATE) << "second start";
  // Closes the utterance properly, and the wait that follows lets the agent report its change of
  // state before the other client is checked.
  SendAudio(raw, "3", "0", proto::asr::kNoAudio);
  vtest::RunLoopUntil([&] { return !raw.events.empty() && raw.events.back().first == proto::asr::kSendSetState; },
                      kResultMs);

  // The well-behaved client is served all along.
  EXPECT_EQ(velmora_ai_asr_send_audio_format(asr_, 0, 1, 16000), 0);
  ASSERT_EQ(velmora_ai_asr_foreach_supported_languages(asr_, OnLanguage, &rec_), 0);
  EXPECT_TRUE(vtest::RunLoopUntil([&] { return !rec_.languages.empty(); }, kResultMs));
  // The raw client's errors must have gone to the raw client alone.
  EXPECT_TRUE(rec_.errors.empty());
}

}  // namespace
