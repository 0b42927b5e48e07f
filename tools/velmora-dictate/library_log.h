// Where the log lines of velmora-ai and its host platform go while the tool
// runs. They are for finding faults, not for the user of a command line: the
// tool's own messages say what went wrong. So by default they go to the
// tool's log file in the runtime folder, beside the agents' logs; with
// --verbose they go to stderr as the platform writes them.
#ifndef VELMORA_DICTATE_LIBRARY_LOG_H
#define VELMORA_DICTATE_LIBRARY_LOG_H

#include <string>

// The folder of the agents' sockets and logs, as the host platform finds it
// (VELMORA_RUNTIME_DIR, else $XDG_RUNTIME_DIR/velmora, else
// /tmp/velmora-<uid>).
std::string RuntimeFolder();

// The log file of the program with this id in the runtime folder.
std::string LogFileOf(const std::string &id);

// verbose: the platform's own output (stderr, filtered by
// VELMORA_LOG_LEVEL). Otherwise the lines VELMORA_LOG_LEVEL lets through are
// appended to LogFileOf("velmora-dictate"), or dropped while that folder
// does not exist.
void RouteLibraryLog(bool verbose);

#endif
