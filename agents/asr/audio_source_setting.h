// Which audio source a client's recording (is_pcm 0) uses. The setting
// belongs to the client, never to the agent process (which may have been
// started by another client): the client's private data "audio_source",
// else VELMORA_ASR_AUDIO_SOURCE in the client process's environment as it
// was started (/proc/<pid>/environ). Only a client of the agent's own user
// may name one, so it names nothing it could not read itself.
#ifndef VELMORA_AGENTS_ASR_AUDIO_SOURCE_SETTING_H
#define VELMORA_AGENTS_ASR_AUDIO_SOURCE_SETTING_H

#include <map>
#include <string>

namespace velmora {
namespace asr {

constexpr char kAudioSourceEnv[] = "VELMORA_ASR_AUDIO_SOURCE";

// The value of name in the environment process pid was started with; false
// when it has none or it cannot be read.
bool ProcessEnvironmentValue(int pid, const std::string &name, std::string *value);

// The source spec for a client (pid, uid from the connection) with its
// private data; false with why when it names none or may not.
bool ClientAudioSource(int pid, int uid, const std::map<std::string, std::string> &private_data, std::string *spec,
                       std::string *why);

}  // namespace asr
}  // namespace velmora

#endif
