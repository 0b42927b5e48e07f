// The audio ahead of a Whisper model: 16-bit PCM to the model's floats, a
// check that a buffer holds speech at all (the models write text even for
// silence and noise), and the cutting of a long buffer into windows of at
// most 30 s at quiet points.
#ifndef VELMORA_AGENTS_ASR_ENGINES_WHISPER_WHISPER_AUDIO_H
#define VELMORA_AGENTS_ASR_ENGINES_WHISPER_WHISPER_AUDIO_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "log_mel.h"

namespace velmora {
namespace whisper {

// s / 32768: [-1, 1), as the models' audio loaders scale 16-bit samples.
void PcmToFloat(const int16_t *samples, size_t count, float *out);
std::vector<float> PcmToFloat(const int16_t *samples, size_t count);

// Speech presence over frames of 20 ms every 10 ms. A frame is voiced when
// its level is above an absolute minimum and well above the buffer's noise
// floor (a low percentile of the frame levels), and its zero-crossing rate is
// that of voiced speech rather than of hiss. Voiced frames count in runs as
// long as a vowel at least, not as clicks. A buffer holds speech when enough
// of its frames count and their level moves as syllables do: a steady tone
// or hum, noise, clicks and silence do not.
struct SpeechCheckOptions {
  double min_level_db = -50.0;         // dBFS
  double above_floor_db = 10.0;
  double max_zero_crossing_rate = 0.3;  // crossings a sample (0.5: white noise)
  double min_voiced_run_seconds = 0.05;
  double min_voiced_seconds = 0.12;  // in such runs, in all
  double min_level_spread_db = 2.0;  // standard deviation of the voiced frames' levels
};

struct SpeechCheck {
  bool speech = false;
  double voiced_seconds = 0.0;  // in runs of min_voiced_run_seconds
  double noise_floor_db = 0.0;   // dBFS
  double peak_level_db = 0.0;    // of the loudest frame, dBFS
  double level_spread_db = 0.0;  // of the voiced frames
};

SpeechCheck CheckSpeech(const float *samples, size_t count, const SpeechCheckOptions &options = {});

// [begin, end) sample offsets of one window.
struct AudioSpan {
  size_t begin;
  size_t end;
};

// Cuts samples into consecutive windows of at most max_samples that cover
// them all: each window but the last ends at the quietest 10 ms (the lowest
// energy of a 20 ms frame) of its last search_samples. An empty buffer has
// no window.
std::vector<AudioSpan> SplitIntoWindows(const float *samples, size_t count, size_t max_samples = kWindowSamples,
                                        size_t search_samples = 5 * static_cast<size_t>(kSampleRate));

}  // namespace whisper
}  // namespace velmora

#endif
