// Which executable an agent runs: its identity, a part of the socket name
// of an agent started from a package, so that an application is served only
// by the agent its own package registry names. Not installed.
#ifndef VELMORA_PLATFORM_AGENT_IDENTITY_H
#define VELMORA_PLATFORM_AGENT_IDENTITY_H

#include <string>

namespace velmora {

// The variable through which the launcher tells a started agent the
// identity it was started as.
constexpr char kAgentIdentityEnv[] = "VELMORA_AGENT_IDENTITY";

// exec of a package file as a path: absolute as it is, relative to the
// packages folder otherwise; "" for an empty exec.
std::string ResolveExec(const std::string &exec);

// The identity of the file at path (16 hex digits): a hash of the path and
// of the file's device, inode, size and modification time, so a file put in
// its place (an upgrade), or the same name in another install, differs.
// false, with errno set, when the file cannot be examined.
bool ExecutableIdentity(const std::string &path, std::string *identity);

// The identity this process listens under: the one the launcher gave it,
// else, when its package names this very executable, that executable's; ""
// for an agent that was started some other way.
std::string OwnAgentIdentity(const std::string &app_id);

}  // namespace velmora

#endif
