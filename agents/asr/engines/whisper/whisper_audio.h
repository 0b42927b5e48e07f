// The audio ahead of a Whisper model: 16-bit PCM to the model's floats and
// the cutting of a long buffer into windows of at most 30 s at quiet points.
// (Whether a buffer holds speech at all: speech_presence.h.)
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
