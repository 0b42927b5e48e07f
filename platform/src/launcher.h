// Starting an installed agent on demand. Not installed.
#ifndef VELMORA_PLATFORM_LAUNCHER_H
#define VELMORA_PLATFORM_LAUNCHER_H

#include <string>

namespace velmora {

// Starts the executable at path (absolute) detached from this process, as a
// daemon: its own session; stdin and stdout /dev/null; stderr, and so its
// log, appended to AgentLogPath(runtime_dir, app_id) (never the launcher's
// terminal or pipe); no other descriptor of ours; the caller's environment
// with VELMORA_APP_ID=app_id, VELMORA_RUNTIME_DIR=runtime_dir,
// VELMORA_PACKAGES_DIR and VELMORA_AGENT_IDENTITY=identity set. Returns once
// the intermediate child has been reaped; false when no process could be
// started, said in our log and in the agent's (with the reason: a missing or
// non-executable file, ...). An exec that fails in the started process
// (e.g. a missing interpreter) is written to the agent's log, and the
// process exits at once.
//
// *exit_fd receives a descriptor (close-on-exec, the caller's to close)
// that becomes readable when the started process ends, so that a process
// that exits at once is noticed at once; -1 when the system cannot tell.
bool LaunchAgent(const std::string &app_id, const std::string &path, const std::string &identity,
                 const std::string &runtime_dir, int *exit_fd);

// Says in our log and in the agent's that the agent app_id cannot be started
// from path, for the errno value err.
void ReportCannotStart(const std::string &runtime_dir, const std::string &app_id, const std::string &path, int err);

// The log file of agent app_id started on demand in runtime_dir. At a
// launch a log over 1 MiB is moved to the same name with ".old" appended.
std::string AgentLogPath(const std::string &runtime_dir, const std::string &app_id);

}  // namespace velmora

#endif
