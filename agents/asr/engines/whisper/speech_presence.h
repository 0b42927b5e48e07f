// Whether the audio ahead of a Whisper model holds speech at all, judged
// from its log-mel frames beside the model's own no-speech probability (the
// English-only models write a word for white noise or a steady tone and are
// sure of it).
//
// Speech changes its spectrum from one sound to the next: vowels, fricatives
// and stops each shape it differently several times a second. A steady tone,
// a chord, mains hum, steady noise of any colour or a train of like clicks
// keeps one shape. The measure: the mel bins are summed into a few bands and
// their energies averaged over segments of 50 ms (which leaves the random
// ripple of noise small); each segment's band levels in dB less their mean
// over the bands is its spectral shape, loudness left out; the variation is
// the root mean square change of that shape between neighbouring segments,
// in dB, over the segments that sound (within kActiveRangeDb of the
// loudest), averaged over the most varied second of them.
#ifndef VELMORA_AGENTS_ASR_ENGINES_WHISPER_SPEECH_PRESENCE_H
#define VELMORA_AGENTS_ASR_ENGINES_WHISPER_SPEECH_PRESENCE_H

#include <cstddef>

#include "log_mel.h"

namespace velmora {
namespace whisper {

struct SpeechPresence {
  double variation_db = 0;   // the shape's mean change over the most varied second, dB
  size_t segment_pairs = 0;  // neighbouring sounding segments measured
  bool judged = false;       // enough sound to judge: segment_pairs >= kMinSegmentPairs
  bool speech = true;        // false only when judged and the variation is below kMinSpeechVariationDb
};

constexpr int kPresenceBands = 8;
constexpr size_t kPresenceSegmentFrames = 5;  // 50 ms
constexpr double kActiveRangeDb = 40.0;       // segments this far below the loudest are silence
constexpr double kBandRangeDb = 40.0;         // band levels are floored this far below the loudest
constexpr size_t kMinSegmentPairs = 4;        // 250 ms of sound
constexpr size_t kPresenceSpanPairs = 20;     // the stretch measured: 1 s
// Speech of every kind measured (synthetic and natural voices, after
// silence, in noise 15 dB down, through a telephone band, real recordings)
// lies above 3.6 dB, steady tones, hum, noise and clicks below 1.3 dB
// (docs/agents.md has the distributions).
constexpr double kMinSpeechVariationDb = 2.0;

// mel: features of LogMelSpectrogram; only its first `frames` frames (the
// audio, not padding after it) are looked at.
SpeechPresence MeasureSpeechPresence(const LogMel &mel, size_t frames);

}  // namespace whisper
}  // namespace velmora

#endif
