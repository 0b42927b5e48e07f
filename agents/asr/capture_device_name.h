// Which ALSA device names a client may give as its audio source. A name
// reaches snd_pcm_open as it is, and ALSA reads a name with arguments or
// braces as a plugin definition, some of which write files or run
// commands: only names of capture devices are taken.
#ifndef VELMORA_AGENTS_ASR_CAPTURE_DEVICE_NAME_H
#define VELMORA_AGENTS_ASR_CAPTURE_DEVICE_NAME_H

#include <string>

namespace velmora {
namespace asr {

// A plain PCM name of letters, digits and '_' ("default", "testmic"), or
// "hw:" / "plughw:" with one to three comma-separated arguments, each a
// number or an identifier, optionally as CARD=, DEV= or SUBDEV=
// ("hw:0,0", "plughw:CARD=PCH,DEV=0"). At most 64 bytes.
bool IsCaptureDeviceName(const std::string &name);

}  // namespace asr
}  // namespace velmora

#endif
