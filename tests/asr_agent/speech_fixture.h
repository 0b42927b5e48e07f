// Test speech for the ASR agent: short English commands synthesised with
// espeak-ng (fixed voice and rate) and converted with sox (repeatable
// dither), the grammar of those commands, and the word error rate.
#ifndef VELMORA_TESTS_ASR_AGENT_SPEECH_FIXTURE_H
#define VELMORA_TESTS_ASR_AGENT_SPEECH_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include "wav_file.h"

namespace asrtest {

extern const std::vector<std::string> kPhrases;

// A JSGF grammar whose public rule is the alternatives of kPhrases.
std::string CommandGrammar();

using Audio = vtest::Audio;

// A folder under /tmp for this test program, removed at exit.
const std::string &ScratchDir();
// Synthesises text as a WAV file of 16-bit PCM at rate and channels and
// returns its path ("" when espeak-ng or sox failed). Cached by arguments.
std::string Synthesize(const std::string &text, int rate, int channels);
// The file's samples; none when it cannot be read.
Audio ReadWav(const std::string &path);

// Word error rate: word-level edit distance over the reference word count.
double WordErrorRate(const std::vector<std::string> &references, const std::vector<std::string> &hypotheses);

}  // namespace asrtest

#endif
