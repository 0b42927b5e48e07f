/*
 * Decides which audio source spec a client's recording uses. ClientAudioSource first compares the
 * client's uid with the agent's effective uid, then takes a non-empty entry from the private data,
 * and only after that asks ProcessEnvironmentValue to search the client's /proc environ. No state
 * is kept, so the environ file is read again on each call that gets that far.
 */
#include "audio_source_setting.h"

#include "velmora_ai_protocol.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora {
namespace asr {

namespace {

// Environments are small; this bounds what a client can make us read.
constexpr size_t kMaxEnvironmentBytes = 1 << 20;

}  // namespace

bool ProcessEnvironmentValue(int pid, const std::string &name, std::string *value) {
  if (pid <= 0) return false;
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string env;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    env.append(buf, static_cast<size_t>(n));
    if (env.size() > kMaxEnvironmentBytes) break;
  }
  close(fd);
  const std::string prefix = name + "=";
  // Entries end in NUL. Looking for B in "A=1\0B=2\0", the first pass spans 0 to 3, the next
  // starts at 4 and yields "2".
  for (size_t at = 0; at < env.size();) {
    size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    if (env.compare(at, prefix.size(), prefix) == 0 && end - at >= prefix.size()) {
      *value = env.substr(at + prefix.size(), end - at - prefix.size());
      return true;
    }
    at = end + 1;
  }
  return false;
}

bool ClientAudioSource(int pid, int uid, const std::map<std::string, std::string> &private_data, std::string *spec,
                       std::string *why) {
  // The sign test comes first because a cast would turn -1 into a large unsigned uid.
  if (uid < 0 || static_cast<uid_t>(uid) != geteuid()) {
    *why = "the agent records only for clients of its own user";
    return false;
  }
  auto it = private_data.find(velmora::protocol::asr::kPrivateDataAudioSource);
  // An empty entry counts as unset and falls through to the environment.
  if (it != private_data.end() && !it->second.empty()) {
    *spec = it->second;
    return true;
  }
  std::string value;
  if (ProcessEnvironmentValue(pid, kAudioSourceEnv, &value) && !value.empty()) {
    *spec = value;
    return true;
  }
  *why = "the client names no audio source (VELMORA_ASR_AUDIO_SOURCE is not set)";
  return false;
}

}  // namespace asr
}  // namespace velmora
