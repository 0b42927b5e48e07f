// Where agents listen: the runtime folder and the socket paths in it.
// Not installed.
#ifndef VELMORA_PLATFORM_RUNTIME_DIR_H
#define VELMORA_PLATFORM_RUNTIME_DIR_H

#include <string>

namespace velmora {

// True for a name that can safely become one path component: 1 to 255
// printable ASCII characters other than space and '/', not starting with '.'.
bool IsPlainName(const char *name);

// VELMORA_RUNTIME_DIR, else $XDG_RUNTIME_DIR/velmora, else /tmp/velmora-<uid>,
// created (mode 0700) when missing. Refuses, with an error in the log, a path
// that is not a directory, is owned by another user or is writable by group
// or others.
bool ResolveRuntimeDir(std::string *dir);

// <dir>/<app_id>.<port_name>, or <dir>/<app_id>.<port_name>@<identity> for
// an agent of a known executable (agent_identity.h), into *path and its last
// component into *name; false (logged) when the path does not fit a Unix
// socket address.
bool AgentSocketPath(const std::string &dir, const std::string &app_id, const std::string &port_name,
                     const std::string &identity, std::string *path, std::string *name);

// True when path fits sun_path with its terminating NUL.
bool FitsSocketAddress(const std::string &path);

}  // namespace velmora

#endif
