// Where live (partial) recognition of a long utterance looks: not at all of
// it, which would cost more with every word, but at the audio since the last
// committed point. When that window has grown past its bound, its start is
// committed: the window is cut at its quietest stretch (a pause between
// words, most often), the piece before the cut recognised once and kept as
// text, and the windows that follow start at the cut.
#ifndef VELMORA_AGENTS_ASR_ENGINES_WHISPER_PARTIAL_WINDOW_H
#define VELMORA_AGENTS_ASR_ENGINES_WHISPER_PARTIAL_WINDOW_H

#include <cstddef>

namespace velmora {
namespace whisper {

struct PartialWindowBounds {
  size_t max_samples;  // a window longer than this is cut
  size_t min_commit;   // the piece committed is at least this long
  size_t min_rest;     // and leaves at least this much in the window
  size_t quiet_span;   // the length of the stretch whose energy decides the cut
};

// The offset at which to cut the window samples[begin, end): the middle of
// the quietest stretch of quiet_span samples (10 ms steps) that starts at
// least min_commit after begin and ends at least min_rest before end; 0 when
// the window is not longer than max_samples, or when no stretch fits.
size_t PartialWindowCut(const float *samples, size_t begin, size_t end, const PartialWindowBounds &bounds);

}  // namespace whisper
}  // namespace velmora

#endif
