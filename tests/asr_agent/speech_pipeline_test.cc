// The agent's speech pipeline without the port: the PocketSphinx engine
// decoding, audio conversion, levels, the speech detector, recognition,
// grammar checks and the model catalog.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "velmora_ai_protocol.h"
#include "audio_processing.h"
#include "model_catalog.h"
#include "recognition.h"
#include "engine_pool.h"
#include "engine_registry.h"
#include "pocketsphinx_engine.h"
#include "speech_detector.h"
#include "speech_fixture.h"
#include "test_env.h"
#include "word_error_rate.h"

namespace velmora {
namespace asr {
namespace {

using asrtest::Audio;
using asrtest::kPhrases;

Audio Speech(const std::string &text, int rate = kModelRate, int channels = 1) {
  std::string path = asrtest::Synthesize(text, rate, channels);
  EXPECT_FALSE(path.empty()) << "espeak-ng or sox failed for: " << text;
  Audio audio = asrtest::ReadWav(path);
  EXPECT_EQ(audio.rate, rate);
  EXPECT_EQ(audio.channels, channels);
  return audio;
}

// Feeds the audio in 10 ms blocks, as a streaming client would.
std::string Decode(Recognition &rec, const Audio &audio, std::vector<RecognitionEvent> *events) {
  std::string error;
  EXPECT_TRUE(rec.Open({audio.rate, audio.channels}, &error)) << error;
  const size_t block = static_cast<size_t>(audio.rate / 100) * audio.channels;
  for (size_t i = 0; i < audio.samples.size() && !rec.over(); i += block) {
    size_t n = std::min(block, audio.samples.size() - i);
    EXPECT_TRUE(rec.Feed(audio.samples.data() + i, n / audio.channels, events));
  }
  return rec.Finish();
}

struct DecodeRun {
  std::vector<std::string> hypotheses;
  double audio_seconds = 0.0;
  double cpu_seconds = 0.0;
};

DecodeRun DecodeAll(EnginePool &pool, const std::vector<std::string> &phrases, const std::string &grammar,
                    const ModelSpec &model = PocketSphinxBuiltinEnglish()) {
  DecodeRun run;
  for (const std::string &phrase : phrases) {
    Audio audio = Speech(phrase);
    std::string error;
    std::unique_ptr<Engine> d = pool.Take(model, {model.language, grammar}, &error);
    EXPECT_TRUE(d) << error;
    if (!d) return run;
    Recognition rec(std::move(d), false);
    std::vector<RecognitionEvent> events;
    auto t0 = std::chrono::steady_clock::now();
    run.hypotheses.push_back(Decode(rec, audio, &events));
    run.cpu_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.audio_seconds += static_cast<double>(audio.samples.size()) / audio.rate;
    pool.Give(rec.Release());
  }
  return run;
}

TEST(WordErrorRate, CountsSubstitutionsInsertionsAndDeletions) {
  EXPECT_DOUBLE_EQ(asrtest::WordErrorRate({"a b c d"}, {"a b c d"}), 0.0);
  EXPECT_DOUBLE_EQ(asrtest::WordErrorRate({"a b c d"}, {"a x c"}), 0.5);          // 1 sub, 1 del
  EXPECT_DOUBLE_EQ(asrtest::WordErrorRate({"a b", "c d"}, {"a b e", ""}), 0.75);  // 1 ins, 2 del
}

// The end-to-end tests' and the benchmarks' measure: case and punctuation
// are not errors, a letter outside ASCII is.
TEST(WordErrorRate, TheSharedOneNormalisesCaseAndPunctuationOnly) {
  struct Case {
    const char *reference, *hypothesis;
    double wer;
  } cases[] = {
      {"Set an alarm.", "set an alarm", 0.0},
      {"it's seven o'clock", "It's seven, o'clock!", 0.0},
      {"naïve café", "nave caf", 1.0},
      {"naïve café", "naïve café", 0.0},
      {"a b c d", "a x c", 0.5},
  };
  for (const Case &c : cases)
    EXPECT_DOUBLE_EQ(vtest::WordErrorRate({c.reference}, {c.hypothesis}), c.wer) << c.reference << " / " << c.hypothesis;
}

TEST(PocketSphinxDecoding, CommandGrammarRecognisesEveryCommand) {
  EnginePool pool;
  DecodeRun run = DecodeAll(pool, kPhrases, asrtest::CommandGrammar());
  ASSERT_EQ(run.hypotheses.size(), kPhrases.size());
  double wer = asrtest::WordErrorRate(kPhrases, run.hypotheses);
  std::printf("grammar: WER %.1f%%, real-time factor %.3f\n", 100 * wer, run.cpu_seconds / run.audio_seconds);
  EXPECT_LE(wer, 0.05);
  // One decoder served all phrases.
  EXPECT_EQ(pool.idle(), 1u);
}

// Dictation interpolates the generic model with the domain model of device
// commands and assistant requests: over these commands it must stay under
// its threshold and make far fewer errors than the generic model alone
// (measured: about 20% against 40-55%).
TEST(PocketSphinxDecoding, TheDomainModelCutsDictationErrorsOnCommands) {
  const ModelSpec with_domain = PocketSphinxBuiltinEnglish();
  ASSERT_FALSE(with_domain.Get("domain_lm").empty()) << "no domain model at " << PocketSphinxDomainModelPath();
  ModelSpec generic = with_domain;
  generic.settings.erase("domain_lm");
  struct Result {
    const char *name;
    DecodeRun run;
    double wer;
  } results[] = {{"generic model", {}, 0}, {"with the domain model", {}, 0}};
  for (Result &r : results) {
    EnginePool pool;
    r.run = DecodeAll(pool, kPhrases, "", &r == &results[0] ? generic : with_domain);
    ASSERT_EQ(r.run.hypotheses.size(), kPhrases.size());
    r.wer = asrtest::WordErrorRate(kPhrases, r.run.hypotheses);
    std::printf("%s: WER %.1f%% over %zu phrases, real-time factor %.3f\n", r.name, 100 * r.wer, kPhrases.size(),
                r.run.cpu_seconds / r.run.audio_seconds);
    for (size_t i = 0; i < kPhrases.size(); ++i)
      std::printf("  %-28s -> %s\n", kPhrases[i].c_str(), r.run.hypotheses[i].c_str());
  }
  EXPECT_LE(results[1].wer, 0.35);
  EXPECT_LE(results[1].wer, results[0].wer - 0.15);
}

// A domain model that cannot be read is an error, not a silent fall-back.
TEST(PocketSphinxDecoding, AnUnreadableDomainModelIsAnError) {
  ModelSpec model = PocketSphinxBuiltinEnglish();
  model.settings["domain_lm"] = asrtest::ScratchDir() + "/not-a-model.lm.bin";
  std::ofstream(model.settings["domain_lm"]) << "not a language model\n";
  std::string error;
  EXPECT_FALSE(CreateEngine(model, {"en-US", ""}, &error));
  EXPECT_NE(error.find("domain"), std::string::npos) << error;
  // A grammar does not need it.
  EXPECT_TRUE(CreateEngine(model, {"en-US", asrtest::CommandGrammar()}, &error)) << error;
}

// Audio of other rates and of two channels reaches the decoder as 16 kHz mono.
// (Audio below 16 kHz lacks the upper band the en-US model was trained on:
// it is converted, but the model recognises little of it; see docs/agents.md.)
TEST(PocketSphinxDecoding, OtherRatesAndStereoAreConverted) {
  struct Case {
    int rate, channels;
  } cases[] = {{22050, 1}, {32000, 2}, {44100, 2}, {48000, 1}, {96000, 2}};
  EnginePool pool;
  for (const Case &c : cases) {
    for (const std::string phrase : {"open the front door", "set an alarm for seven"}) {
      SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch: " + phrase);
      std::string error;
      Recognition rec(pool.Take(PocketSphinxBuiltinEnglish(), {"en-US", asrtest::CommandGrammar()}, &error), false);
      std::vector<RecognitionEvent> events;
      EXPECT_EQ(Decode(rec, Speech(phrase, c.rate, c.channels), &events), phrase);
      pool.Give(rec.Release());
    }
  }
}

// A decoder handed from one session to the next starts as a new one would:
// what one client's audio made it adapt to must not spoil the next result.
TEST(PocketSphinxDecoding, AReusedDecoderForgetsThePreviousSession) {
  const std::string phrase = "turn on the flashlight";
  EnginePool pool;
  auto decode = [&pool](const Audio &audio) {
    std::string error;
    Recognition rec(pool.Take(PocketSphinxBuiltinEnglish(), {"en-US", ""}, &error), false);
    std::vector<RecognitionEvent> events;
    std::string text = Decode(rec, audio, &events);
    pool.Give(rec.Release());
    return text;
  };
  const std::string fresh = decode(Speech(phrase));
  decode(Speech(phrase, 8000));  // narrow-band audio of another level
  EXPECT_EQ(decode(Speech(phrase)), fresh);
  EXPECT_EQ(decode(Speech(phrase)), fresh);
  EXPECT_EQ(pool.idle(), 1u);
}

TEST(AudioConverter, MixesChannelsAndResamplesToTheModelRate) {
  AudioConverter stereo;
  std::string error;
  ASSERT_TRUE(stereo.Open({kModelRate, 2}, &error)) << error;
  const int16_t frames[] = {1000, 3000, -32768, -32768, 32767, -32767};
  std::vector<int16_t> out;
  ASSERT_TRUE(stereo.Convert(frames, 3, &out));
  EXPECT_EQ(out, (std::vector<int16_t>{2000, -32768, 0}));

  // One second of a 440 Hz tone: one second at 16 kHz, same loudness.
  for (int rate : {8000, 48000}) {
    SCOPED_TRACE(rate);
    AudioConverter conv;
    ASSERT_TRUE(conv.Open({rate, 1}, &error)) << error;
    std::vector<int16_t> tone(static_cast<size_t>(rate));
    for (size_t i = 0; i < tone.size(); ++i)
      tone[i] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 440 * i / rate));
    out.clear();
    const size_t block = static_cast<size_t>(rate / 100);
    for (size_t i = 0; i < tone.size(); i += block) ASSERT_TRUE(conv.Convert(tone.data() + i, block, &out));
    ASSERT_TRUE(conv.Flush(&out));
    EXPECT_NEAR(static_cast<double>(out.size()), 16000.0, 160.0);
    double sum = 0;
    for (size_t i = 1000; i < 15000; ++i) sum += static_cast<double>(out[i]) * out[i];
    EXPECT_NEAR(std::sqrt(sum / 14000), 10000 / std::sqrt(2.0), 200.0);
  }
}

TEST(AudioFormat, AcceptsSixteenBitPcmOfOneOrTwoChannelsFrom4To384kHz) {
  struct Case {
    long type, channels, rate;
    int code;
  } cases[] = {
      {0, 1, 16000, kErrorNone},         {0, 2, 8000, kErrorNone},           {0, 1, 48000, kErrorNone},
      {0, 1, 44100, kErrorNone},         {0, 1, 4000, kErrorNone},           {0, 2, 96000, kErrorNone},
      {0, 1, 384000, kErrorNone},        {1, 1, 16000, kErrorNotSupported},  {-1, 1, 16000, kErrorNotSupported},
      {0, 0, 16000, kErrorNotSupported}, {0, 3, 16000, kErrorNotSupported},  {0, 1, 0, kErrorNotSupported},
      {0, 1, 3999, kErrorNotSupported},  {0, 1, 384001, kErrorNotSupported}, {0, 1, -16000, kErrorNotSupported},
  };
  for (const Case &c : cases) {
    std::string message;
    EXPECT_EQ(CheckAudioFormat(c.type, c.channels, c.rate, &message), c.code)
        << c.type << "/" << c.channels << "/" << c.rate;
    EXPECT_EQ(message.empty(), c.code == kErrorNone);
  }
}

TEST(LevelMeter, ReportsEveryHundredMillisecondsOnADecibelScale) {
  struct Case {
    int16_t amplitude;
    float level;
  } cases[] = {{0, 0.0f}, {32767, 1.0f}, {1036, 0.5f} /* -30 dBFS */, {33, 0.0f} /* below -60 */};
  for (const Case &c : cases) {
    LevelMeter meter;
    std::vector<int16_t> square(2 * LevelMeter::kWindow + 10);
    for (size_t i = 0; i < square.size(); ++i) square[i] = static_cast<int16_t>(i % 2 ? c.amplitude : -c.amplitude);
    std::vector<float> levels;
    meter.Add(square.data(), square.size(), &levels);
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_NEAR(levels[0], c.level, 0.01) << c.amplitude;
  }
}

// Frames of silence, noise and tone for the speech detector.
std::vector<int16_t> Signal(std::initializer_list<std::pair<int, int>> parts /* ms, amplitude */) {
  std::vector<int16_t> out;
  unsigned seed = 1;
  for (auto [ms, amplitude] : parts) {
    for (int i = 0; i < ms * 16; ++i) {
      seed = seed * 1103515245 + 12345;
      int noise = static_cast<int>((seed >> 16) % 61) - 30;  // about -63 dBFS
      out.push_back(static_cast<int16_t>(noise + amplitude * std::sin(2 * M_PI * 300 * out.size() / 16000.0)));
    }
  }
  return out;
}

TEST(SpeechDetector, FindsBeginAndEndOfSpeechAfterTrailingSilence) {
  struct Case {
    const char *name;
    std::vector<int16_t> signal;
    std::vector<SpeechDetector::Event> events;
  } cases[] = {
      {"noise only", Signal({{2000, 0}}), {}},
      {"a click is not speech", Signal({{500, 0}, {20, 8000}, {1500, 0}}), {}},
      {"speech then silence",
       Signal({{500, 0}, {1000, 8000}, {1000, 0}}),
       {SpeechDetector::kBegin, SpeechDetector::kEnd}},
      {"a short pause does not end it",
       Signal({{300, 0}, {500, 8000}, {400, 0}, {500, 8000}, {300, 0}}),
       {SpeechDetector::kBegin}},
      {"two utterances",
       Signal({{300, 0}, {500, 8000}, {900, 0}, {500, 8000}, {900, 0}}),
       {SpeechDetector::kBegin, SpeechDetector::kEnd, SpeechDetector::kBegin, SpeechDetector::kEnd}},
  };
  for (const Case &c : cases) {
    SpeechDetector detector(800);
    std::vector<SpeechDetector::Event> events;
    // Uneven pieces: frames straddle the calls.
    for (size_t i = 0; i < c.signal.size(); i += 333)
      detector.Add(c.signal.data() + i, std::min<size_t>(333, c.signal.size() - i), &events);
    EXPECT_EQ(events, c.events) << c.name;
  }
}

TEST(SpeechDetector, EndComesTrailingTimeAfterTheLastSpeech) {
  std::vector<int16_t> signal = Signal({{500, 0}, {1000, 8000}, {2000, 0}});
  SpeechDetector detector(800);
  size_t begin_at = 0, end_at = 0;
  for (size_t i = 0; i < signal.size(); i += 160) {
    std::vector<SpeechDetector::Event> events;
    detector.Add(signal.data() + i, 160, &events);
    for (auto e : events) (e == SpeechDetector::kBegin ? begin_at : end_at) = (i + 160) / 16;
  }
  EXPECT_NEAR(static_cast<double>(begin_at), 530, 20);  // 3 frames into the tone
  EXPECT_NEAR(static_cast<double>(end_at), 2300, 20);   // 800 ms after it
}

TEST(Recognition, SilenceDetectionEndsTheUtteranceAndReportsLevelsAndPartials) {
  const std::string phrase = "show me the weather";
  Audio audio = Speech(phrase);
  size_t last_loud = 0;
  for (size_t i = 0; i < audio.samples.size(); ++i)
    if (std::abs(audio.samples[i]) > 300) last_loud = i;
  const double speech_ends = static_cast<double>(last_loud) / kModelRate;
  audio.samples.insert(audio.samples.end(), 3 * kModelRate, 0);  // 3 s of silence after it
  std::string error;
  Recognition rec(CreateEngine(PocketSphinxBuiltinEnglish(), {"en-US", asrtest::CommandGrammar()}, &error), true);
  std::vector<RecognitionEvent> events;
  EXPECT_EQ(Decode(rec, audio, &events), phrase);

  std::vector<RecognitionEvent::Kind> speech;
  size_t volumes = 0, partials = 0;
  float loudest = 0.0f;
  for (const RecognitionEvent &e : events) {
    if (e.kind == RecognitionEvent::kSpeechBegin || e.kind == RecognitionEvent::kSpeechEnd) speech.push_back(e.kind);
    if (e.kind == RecognitionEvent::kVolume) {
      ++volumes;
      loudest = std::max(loudest, e.value);
    }
    if (e.kind == RecognitionEvent::kPartial) {
      ++partials;
      EXPECT_FALSE(e.text.empty());
    }
  }
  EXPECT_EQ(speech,
            (std::vector<RecognitionEvent::Kind>{RecognitionEvent::kSpeechBegin, RecognitionEvent::kSpeechEnd}));
  // It stopped about 800 ms after the speech, not at the end of the audio.
  double stopped_at = static_cast<double>(rec.samples_decoded()) / kModelRate;
  EXPECT_GT(stopped_at, speech_ends + 0.6);
  EXPECT_LT(stopped_at, speech_ends + 1.1);
  EXPECT_EQ(volumes, rec.samples_decoded() / LevelMeter::kWindow);
  EXPECT_GT(loudest, 0.5f);
  EXPECT_GE(partials, 1u);
}

// Audio goes to the decoder in batches, whatever the size of the blocks it
// arrives in: every sample must be decoded once, so the final result of a
// dictated phrase (longer than the held-back start) is the same for 10 ms
// blocks, blocks of odd sizes (one sample, several batches in one block) and
// the whole phrase in one block, and partial results still come and change
// while it streams.
TEST(Recognition, TheResultDoesNotDependOnHowTheAudioIsCut) {
  Audio audio = Speech("what will the weather be like in paris tomorrow morning");
  // Cut at the end of the speech so that, streamed in 10 ms blocks, the
  // audio still pending at the end is nearly a whole batch of speech.
  size_t last_loud = 0;
  for (size_t i = 0; i < audio.samples.size(); ++i)
    if (std::abs(audio.samples[i]) > 300) last_loud = i;
  const size_t batch = Recognition::kDecodeBatch;
  audio.samples.resize((last_loud + 1) / batch * batch - 1);
  ASSERT_GT(audio.samples.size(), 2u * kModelRate);
  struct Cut {
    const char *name;
    std::vector<size_t> blocks;  // used in turn
  } cuts[] = {{"10 ms", {160}}, {"odd sizes", {1, 97, 613, 1999, 9001}}, {"one block", {audio.samples.size()}}};
  EnginePool pool;
  std::vector<std::string> results;
  for (const Cut &cut : cuts) {
    SCOPED_TRACE(cut.name);
    std::string error;
    Recognition rec(pool.Take(PocketSphinxBuiltinEnglish(), {"en-US", ""}, &error), false);
    ASSERT_TRUE(rec.Open({kModelRate, 1}, &error)) << error;
    std::vector<RecognitionEvent> events;
    for (size_t i = 0, k = 0; i < audio.samples.size(); ++k) {
      const size_t n = std::min(cut.blocks[k % cut.blocks.size()], audio.samples.size() - i);
      ASSERT_TRUE(rec.Feed(audio.samples.data() + i, n, &events));
      i += n;
    }
    results.push_back(rec.Finish());
    EXPECT_EQ(rec.samples_decoded(), audio.samples.size());
    std::set<std::string> partials;
    for (const RecognitionEvent &e : events)
      if (e.kind == RecognitionEvent::kPartial) partials.insert(e.text);
    const bool streamed = cut.blocks.size() > 1 || cut.blocks[0] < audio.samples.size();
    if (streamed) {
      EXPECT_GE(partials.size(), 2u);
    }
    pool.Give(rec.Release());
  }
  EXPECT_FALSE(results[0].empty());
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(results[2], results[0]);
}

// Quiet room noise of about -63 dBFS, as between the sentences of a
// recording (digital zero is no test of a speech detector).
std::vector<int16_t> Quiet(size_t samples) {
  std::vector<int16_t> out(samples);
  unsigned seed = 7;
  for (int16_t &v : out) {
    seed = seed * 1103515245 + 12345;
    v = static_cast<int16_t>(static_cast<int>((seed >> 16) % 61) - 30);
  }
  return out;
}

void Append(std::vector<int16_t> *to, const std::vector<int16_t> &samples) {
  to->insert(to->end(), samples.begin(), samples.end());
}

// Streams 16 kHz mono samples from offset in 10 ms blocks to one
// recognition; *offset ends where the recognition stopped taking audio.
std::string Stream(EnginePool &pool, const std::vector<int16_t> &samples, bool silence_detection, size_t *offset) {
  std::string error;
  Recognition rec(pool.Take(PocketSphinxBuiltinEnglish(), {"en-US", ""}, &error), silence_detection);
  EXPECT_TRUE(rec.Open({kModelRate, 1}, &error)) << error;
  std::vector<RecognitionEvent> events;
  size_t i = *offset;
  for (; i < samples.size() && !rec.over(); i += 160)
    EXPECT_TRUE(rec.Feed(samples.data() + i, std::min<size_t>(160, samples.size() - i), &events));
  *offset = std::min(i, samples.size());
  std::string text = rec.Finish();
  pool.Give(rec.Release());
  return text;
}

std::string Join(const std::vector<std::string> &texts) {
  std::string out;
  for (const std::string &t : texts)
    if (!t.empty()) out += (out.empty() ? "" : " ") + t;
  return out;
}

// Silence before the speech reaches the engine neither as words nor as the
// start of its estimate of the speech's cepstral mean: dictation after
// seconds of a quiet room is as good as without them, with silence
// detection and without.
TEST(Recognition, LeadingSilenceDoesNotSpoilDictation) {
  EnginePool pool;
  std::vector<std::string> alone;
  for (const std::string &phrase : kPhrases) {
    size_t offset = 0;
    alone.push_back(Stream(pool, Speech(phrase).samples, false, &offset));
  }
  const double wer_alone = asrtest::WordErrorRate(kPhrases, alone);
  std::printf("dictation of the phrases alone: WER %.1f%%\n", 100 * wer_alone);
  struct Case {
    double seconds;
    bool silence_detection;
  } cases[] = {{1.5, false}, {4.0, true}};
  for (const Case &c : cases) {
    std::vector<std::string> texts;
    for (const std::string &phrase : kPhrases) {
      std::vector<int16_t> samples = Quiet(static_cast<size_t>(c.seconds * kModelRate));
      Append(&samples, Speech(phrase).samples);
      Append(&samples, Quiet(kModelRate));
      size_t offset = 0;
      texts.push_back(Stream(pool, samples, c.silence_detection, &offset));
    }
    const double wer = asrtest::WordErrorRate(kPhrases, texts);
    std::printf("after %.1f s of silence, silence detection %s: WER %.1f%%\n", c.seconds,
                c.silence_detection ? "on" : "off", 100 * wer);
    EXPECT_LE(wer, wer_alone + 0.05) << c.seconds << " s, silence detection " << c.silence_detection;
  }
}

// A long recording of sentences with pauses between them: without silence
// detection one recognition gives every sentence, to the end of the audio
// however long it is; with it each recognition ends after a sentence, and
// the next one, which the client starts with the rest of the recording,
// begins with what is left of the pause. Either way every sentence must be
// recognised (measured: 24% word errors either way, against 37% for the
// sentences one by one; before, the recording ended at 60 s, and a
// recognition starting with a pause gave mostly noise).
TEST(Recognition, ARecordingOfManySentencesGivesEverySentence) {
  const std::vector<std::string> sentences = {
      "please remind me to buy milk and bread on the way home",
      "the meeting with the design team moved to thursday afternoon",
      "send a message to anna saying that i will be ten minutes late",
      "what is the weather going to be like this weekend",
      "turn the heating down a little before we go to bed",
      "add eggs butter and flour to my shopping list",
      "how long does it take to drive to the airport",
      "play the news from this morning in the kitchen",
      "set a timer for twenty minutes for the pasta",
      "call the doctor tomorrow morning about the appointment",
      "the children want to watch a film after dinner",
      "find a good italian restaurant near the station",
      "switch off all the lights downstairs",
      "what did i write in my notes yesterday",
      "wake me up at half past six on monday",
  };
  EnginePool pool;
  std::vector<int16_t> recording;
  for (const std::string &sentence : sentences) {
    Append(&recording, Speech(sentence).samples);
    Append(&recording, Quiet(kModelRate * 3));
  }
  const double seconds = static_cast<double>(recording.size()) / kModelRate;
  ASSERT_GT(seconds, 1.5 * Recognition::kMaxUtteranceSeconds);

  size_t offset = 0;
  const std::string whole = Stream(pool, recording, false, &offset);
  EXPECT_EQ(offset, recording.size());
  const double wer_whole = asrtest::WordErrorRate({Join(sentences)}, {whole});

  std::vector<std::string> parts;
  for (offset = 0; offset < recording.size() && parts.size() < 2 * sentences.size();)
    parts.push_back(Stream(pool, recording, true, &offset));
  const double wer_parts = asrtest::WordErrorRate({Join(sentences)}, {Join(parts)});
  std::printf("%zu sentences, %.0f s: WER of one recognition %.1f%%, of one per sentence %.1f%% (%zu)\n",
              sentences.size(), seconds, 100 * wer_whole, 100 * wer_parts, parts.size());
  std::printf("  one recognition: %s\n", whole.c_str());
  EXPECT_LE(wer_whole, 0.35);
  EXPECT_LE(wer_parts, 0.35);
  EXPECT_GE(parts.size(), sentences.size());
}

// Speech without a pause long enough to end it goes on past the longest
// utterance of the engine: it is cut into utterances at short pauses and
// recognised to its end. Commands 300 ms apart, streamed for a third more
// than that length, all come out.
TEST(Recognition, SpeechLongerThanAnUtteranceIsRecognisedToItsEnd) {
  std::string grammar = asrtest::CommandGrammar();
  const std::string rule = "public <command> = ";
  grammar.replace(grammar.find(rule), rule.size(), "public <commands> = <command>+;\n<command> = ");
  const size_t length = static_cast<size_t>(Recognition::kMaxUtteranceSeconds) * kModelRate * 4 / 3;
  std::vector<int16_t> samples;
  std::vector<std::string> said;
  for (size_t k = 0; samples.size() < length; ++k) {
    said.push_back(kPhrases[k % kPhrases.size()]);
    Append(&samples, Speech(said.back()).samples);
    Append(&samples, Quiet(kModelRate * 3 / 10));
  }
  std::string error;
  Recognition rec(CreateEngine(PocketSphinxBuiltinEnglish(), {"en-US", grammar}, &error), false);
  ASSERT_TRUE(rec.Open({kModelRate, 1}, &error)) << error;
  std::vector<RecognitionEvent> events;
  for (size_t i = 0; i < samples.size() && !rec.over(); i += 160)
    ASSERT_TRUE(rec.Feed(samples.data() + i, std::min<size_t>(160, samples.size() - i), &events));
  EXPECT_FALSE(rec.over());
  const std::string text = rec.Finish();
  EXPECT_EQ(rec.samples_decoded(), samples.size());
  const double wer = asrtest::WordErrorRate({Join(said)}, {text});
  std::printf("%zu commands in %.0f s: WER %.1f%%\n", said.size(), static_cast<double>(samples.size()) / kModelRate,
              100 * wer);
  EXPECT_LE(wer, 0.05) << text;
  for (const RecognitionEvent &e : events) EXPECT_NE(e.kind, RecognitionEvent::kLimitReached);
}

TEST(Grammar, ChecksTextBeforeTheDecoderUsesIt) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {asrtest::CommandGrammar(), true},
      {"#JSGF V1.0; grammar g; public <a> = yes | no;", true},
      {"grammar g; public <a> = yes | no;", false},               // no header
      {"#JSGF V1.0; grammar g; public <a> = (yes | no;", false},  // unbalanced
      {"#JSGF V1.0; grammar g; public <a> = \"yes;", false},      // open quote
      {"#JSGF V1.0; grammar g; <a> = yes | no;", false},          // no public rule
      {"#JSGF V1.0; grammar g; public <a> = " + std::string(kMaxGrammarSize, 'a') + ";", false},
  };
  for (const Case &c : cases) {
    std::string error;
    EXPECT_EQ(CheckGrammar(c.text, &error), c.ok) << c.text.substr(0, 60);
    EXPECT_EQ(error.empty(), c.ok) << error;
  }
  // Words the dictionary lacks are caught when the decoder is made.
  std::string error;
  EXPECT_FALSE(
      CreateEngine(PocketSphinxBuiltinEnglish(), {"en-US", "#JSGF V1.0; grammar g; public <a> = qzxvbnw;"}, &error));
  EXPECT_NE(error.find("dictionary"), std::string::npos) << error;
}

TEST(ModelCatalog, AddsTheLanguagesOfTheModelsFolder) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(asrtest::ScratchDir()) / "models";
  const ModelSpec en = PocketSphinxBuiltinEnglish();
  auto write = [&](const std::string &lang, const std::string &conf) {
    fs::create_directories(dir / lang);
    std::ofstream(dir / lang / "model.conf") << conf;
  };
  write("de-DE", "# a second language\nhmm=" + en.Get("hmm") + "\ndict = " + en.Get("dict") + "\n");
  fs::create_directories(dir / "fr-FR" / "am");
  fs::copy_file(en.Get("dict"), dir / "fr-FR" / "words.dict");
  write("fr-FR", "hmm=am\ndict=words.dict\n");                        // relative to its folder
  write("it-IT", "hmm=/nonexistent\ndict=" + en.Get("dict") + "\n");  // missing files: skipped
  write("bad name", "hmm=" + en.Get("hmm") + "\ndict=" + en.Get("dict") + "\n");
  fs::create_directories(dir / "es-ES");  // no model.conf

  ModelCatalog catalog;
  catalog.Load(dir.string(), "TEST");
  EXPECT_EQ(catalog.Languages(), (std::vector<std::string>{"en-US", "de-DE", "fr-FR"}));
  ASSERT_NE(catalog.Find("fr-FR"), nullptr);
  EXPECT_EQ(catalog.Find("fr-FR")->Path("dict"), (dir / "fr-FR" / "words.dict").string());
  EXPECT_EQ(catalog.Find("it-IT"), nullptr);

  // Without a language model a language serves grammars only.
  std::string error;
  EXPECT_FALSE(CreateEngine(*catalog.Find("de-DE"), {"de-DE", ""}, &error));
  EXPECT_NE(error.find("grammar"), std::string::npos) << error;
  EXPECT_TRUE(CreateEngine(*catalog.Find("de-DE"), {"de-DE", asrtest::CommandGrammar()}, &error)) << error;

  catalog.Load((dir / "absent").string(), "TEST");
  EXPECT_EQ(catalog.Languages(), (std::vector<std::string>{"en-US"}));
}

// model.conf names its engine (PocketSphinx when it does not) and priority;
// an unknown engine, a priority that is not a small whole number or a model
// that is not installed is skipped, said once, with what serves the
// language instead.
TEST(ModelCatalog, ReadsEngineAndPriorityAndSaysWhatServesInstead) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(asrtest::ScratchDir()) / "engines";
  const ModelSpec en = PocketSphinxBuiltinEnglish();
  auto write = [&](const std::string &lang, const std::string &conf) {
    fs::create_directories(dir / lang);
    std::ofstream(dir / lang / "model.conf") << conf;
  };
  const std::string files = "hmm=" + en.Get("hmm") + "\ndict=" + en.Get("dict") + "\n";
  write("de-DE", "engine=pocketsphinx\npriority=-3\n" + files);
  write("fr-FR", "engine=no-such-engine\n" + files);
  write("it-IT", "priority=high\n" + files);
  write("en-US", "hmm=/nonexistent\ndict=" + en.Get("dict") + "\n");  // not installed

  vtest::LogCapture log;
  ModelCatalog catalog;
  catalog.Load(dir.string(), "TEST");
  EXPECT_EQ(catalog.Languages(), (std::vector<std::string>{"en-US", "de-DE"}));
  ASSERT_NE(catalog.Choose("de-DE", true), nullptr);
  EXPECT_EQ(catalog.Choose("de-DE", true)->engine, "pocketsphinx");
  EXPECT_EQ(catalog.Choose("de-DE", true)->priority, -3);
  // The built-in model still serves en-US.
  ASSERT_NE(catalog.Find("en-US"), nullptr);
  EXPECT_EQ(catalog.Find("en-US")->Get("hmm"), en.Get("hmm"));
  EXPECT_TRUE(log.Contains("TEST", "fr-FR (no-such-engine): no engine \"no-such-engine\": skipped"));
  EXPECT_TRUE(log.Contains("TEST", "it-IT has a priority"));
  EXPECT_TRUE(log.Contains(
      "TEST", "en-US (pocketsphinx): names missing model files: skipped; pocketsphinx serves en-US instead"));
  const size_t lines = log.lines().size();
  catalog.Load(dir.string(), "TEST");
  EXPECT_EQ(log.lines().size(), lines) << "logged again";
}

// An engine whose model comes from the hub's cache or a folder takes it
// from model= or model_dir=, exactly one of them.
TEST(ModelSpec, NamesTheModelByHubIdOrFolder) {
  struct Case {
    std::map<std::string, std::string> settings;
    std::string reference;  // "" : refused
  } cases[] = {
      {{{"model", "openai/whisper-base"}}, "openai/whisper-base"},
      {{{"model_dir", "weights"}}, "/models/xx-XX/weights"},
      {{{"model_dir", "/opt/weights"}}, "/opt/weights"},
      {{}, ""},
      {{{"model", "openai/whisper-base"}, {"model_dir", "weights"}}, ""},
  };
  for (const Case &c : cases) {
    ModelSpec spec;
    spec.folder = "/models/xx-XX";
    spec.settings = c.settings;
    std::string why;
    EXPECT_EQ(spec.ModelReference(&why), c.reference);
    EXPECT_EQ(why.empty(), !c.reference.empty()) << why;
  }
}

}  // namespace
}  // namespace asr
}  // namespace velmora
