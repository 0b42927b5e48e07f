// End-to-end test material: English command phrases synthesised at test time
// with espeak-ng (one fixed voice and rate) and sox (repeatable dither), the
// word error rate, and the reference agents of the build, launched on demand
// through package files in the test's private packages folder.
#ifndef VELMORA_TESTS_E2E_SUPPORT_H
#define VELMORA_TESTS_E2E_SUPPORT_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "word_error_rate.h"

namespace e2e {

struct Phrase {
  std::string text;
  std::string intent;                        // what the NLU agent should find
  std::map<std::string, std::string> slots;  // slots it should fill, where the words are exact
};

// The fixed phrase set, one per intent family.
const std::vector<Phrase> &Phrases();

// Thresholds of open dictation (the generic language model interpolated
// with the domain model) over Phrases(): measured 17% and 9 of 10, in the
// streamed and the voice-typing runs alike (42% and 6 of 10 with the
// generic model alone).
constexpr double kDictationMaxWer = 0.30;
constexpr int kDictationMinIntents = 7;

// A JSGF grammar whose public rule is the alternatives of Phrases().
std::string PhraseGrammar();

// "" when espeak-ng and sox are there, else why not (the tests then skip).
std::string MissingTools();

// Synthesises text as a 16-bit PCM WAV file at rate Hz and channels, under
// a scratch folder that is removed at exit; returns its path, "" on failure.
std::string Synthesize(const std::string &text, int rate = 16000, int channels = 1);

struct Pcm {
  int rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;  // interleaved
  double seconds() const { return rate > 0 && channels > 0 ? double(samples.size()) / channels / rate : 0; }
};
// Reads a canonical 16-bit PCM WAV file as written by sox; false otherwise.
bool ReadWav(const std::string &path, Pcm *pcm);

// Word-level edit distance of each hypothesis to its reference, summed, over
// the number of reference words.
using vtest::WordErrorRate;

// Writes the package files of both agents of this build (exec = the built
// executables) and the environment they need to run from the build tree:
// the NLU data folder of the source tree, no extra ASR models, and a short
// idle timeout so that they exit soon after the test.
void InstallBuiltAgents();

// The ASR agent takes a client's audio source from the environment its
// process was started with. Runs the current test again in a child process
// started with VELMORA_ASR_AUDIO_SOURCE=source and returns the child's exit
// status (-1 when it could not run or was killed). In that child,
// AudioSourceOfThisProcess() gives source; elsewhere "".
int RunTestWithAudioSource(const std::string &source);
std::string AudioSourceOfThisProcess();

// The "intent" and "slots" of an NLU answer that is a JSON object; false
// when the answer is not one.
bool ParseIntent(const std::string &answer, std::string *intent, std::map<std::string, std::string> *slots);

}  // namespace e2e

#endif
