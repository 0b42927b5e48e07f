// Starting an installed agent on demand. Not installed.
#ifndef VELMORA_PLATFORM_LAUNCHER_H
#define VELMORA_PLATFORM_LAUNCHER_H

#include <string>

namespace velmora {

// Starts exec (absolute, or relative to the packages folder) detached from
// this process, as a daemon: its own session; stdin and stdout /dev/null;
// stderr, and so its log, appended to AgentLogPath(runtime_dir, app_id)
// (never the launcher's terminal or pipe); no other descriptor of ours; the
// caller's environment with VELMORA_APP_ID=app_id,
// VELMORA_RUNTIME_DIR=runtime_dir and VELMORA_PACKAGES_DIR set. Returns once
// the intermediate child has been reaped; false (logged) when no process
// could be started.
//
// *exit_fd receives a descriptor (close-on-exec, the caller's to close)
// that becomes readable when the started process ends, so that a process
// that exits at once is noticed at once; -1 when the system cannot tell.
bool LaunchAgent(const std::string &app_id, const std::string &exec, const std::string &runtime_dir, int *exit_fd);

// The log file of agent app_id started on demand in runtime_dir. At a
// launch a log over 1 MiB is moved to the same name with ".old" appended.
std::string AgentLogPath(const std::string &runtime_dir, const std::string &app_id);

}  // namespace velmora

#endif
