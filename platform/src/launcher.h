// Starting an installed agent on demand. Not installed.
#ifndef VELMORA_PLATFORM_LAUNCHER_H
#define VELMORA_PLATFORM_LAUNCHER_H

#include <string>

namespace velmora {

// Starts exec (absolute, or relative to the packages folder) detached from
// this process: its own session, stdin from /dev/null, no other descriptor
// of ours, the caller's environment with VELMORA_APP_ID=app_id,
// VELMORA_RUNTIME_DIR=runtime_dir and VELMORA_PACKAGES_DIR set. Returns once
// the intermediate child has been reaped; false (logged) when no process
// could be started. Whether exec itself runs is not reported here.
bool LaunchAgent(const std::string &app_id, const std::string &exec, const std::string &runtime_dir);

}  // namespace velmora

#endif
