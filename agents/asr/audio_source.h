// Where the agent records from when the application does not stream its own
// audio: a WAV (or other libsndfile-readable) file, played out in real time
// by an Ecore timer, or an ALSA capture device read without blocking from
// Ecore fd handlers. Everything runs on the main loop.
#ifndef VELMORA_AGENTS_ASR_AUDIO_SOURCE_H
#define VELMORA_AGENTS_ASR_AUDIO_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio_processing.h"

namespace velmora {
namespace asr {

class AudioSource {
 public:
  // Interleaved frames of format().
  using DataFn = std::function<void(const int16_t *samples, size_t frames)>;
  // The source ended: ok at the end of a file, false with a reason on an error.
  using EndFn = std::function<void(bool ok, const std::string &error)>;

  // spec: "alsa:NAME" for an ALSA capture device, anything else a file path.
  static std::unique_ptr<AudioSource> Open(const std::string &spec, std::string *error);

  virtual ~AudioSource() = default;
  virtual const AudioFormat &format() const = 0;
  // Begins delivering. The callbacks run on the main loop; they may call
  // Stop, but must not destroy the source.
  virtual bool Start(DataFn data, EndFn end, std::string *error) = 0;
  // Delivers nothing more.
  virtual void Stop() = 0;
};

}  // namespace asr
}  // namespace velmora

#endif
