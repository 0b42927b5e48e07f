/*
 * Settles where agents' sockets live on disk and which names may become part of their paths.
 * ResolveRuntimeDir picks a folder from the environment, has MakeDirs create it, then checks what
 * is really there before handing it out. AgentSocketPath builds a socket path in such a folder and
 * relies on FitsSocketAddress for the length. It does not call IsPlainName, so callers apply that
 * test to the parts themselves. Output strings are written on success only.
 */
#include "runtime_dir.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <dlog.h>

namespace velmora {
namespace {

const char kTag[] = "RPC_PORT";

// mkdir -p with mode 0700 for every folder it creates.
bool MakeDirs(const std::string &dir) {
  // Starting at 1 keeps the leading slash from giving an empty prefix. For "/run/velmora" the
  // prefixes are "/run" and then "/run/velmora".
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    // EEXIST also comes back for a plain file of that name, which the S_ISDIR test in
    // ResolveRuntimeDir refuses later.
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      // Saved first, because the calls made for the log line may change errno.
      int err = errno;
      dlog_print(DLOG_ERROR, kTag, "cannot create %s: %s", prefix.c_str(), std::strerror(err));
      return false;
    }
  }
  return true;
}

}  // namespace

bool IsPlainName(const char *name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '.') return false;
  size_t len = 0;
  for (const char *c = name; *c; ++c, ++len) {
    unsigned char u = static_cast<unsigned char>(*c);
    if (u <= 0x20 || u >= 0x7f || u == '/') return false;
    // len counts the bytes before this one, so byte 255 passes with len 254 and byte 256 is
    // refused.
    if (len >= 255) return false;
  }
  return true;
}

bool ResolveRuntimeDir(std::string *dir) {
  const char *env = std::getenv("VELMORA_RUNTIME_DIR");
  std::string path;
  if (env != nullptr && env[0] != '\0') {
    path = env;
  } else {
    const char *xdg = std::getenv("XDG_RUNTIME_DIR");
    if (xdg != nullptr && xdg[0] != '\0')
      path = std::string(xdg) + "/velmora";
    else
      path = "/tmp/velmora-" + std::to_string(geteuid());
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path[0] != '/') {
    dlog_print(DLOG_ERROR, kTag, "runtime folder %s is not an absolute path", path.c_str());
    return false;
  }
  if (!MakeDirs(path)) return false;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    int err = errno;
    dlog_print(DLOG_ERROR, kTag, "cannot use runtime folder %s: %s", path.c_str(), std::strerror(err));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    dlog_print(DLOG_ERROR, kTag, "runtime folder %s is not a directory", path.c_str());
    return false;
  }
  if (st.st_uid != geteuid()) {
    dlog_print(DLOG_ERROR, kTag, "runtime folder %s belongs to uid %u, not to us", path.c_str(),
               static_cast<unsigned>(st.st_uid));
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    dlog_print(DLOG_ERROR, kTag, "runtime folder %s is writable by others (mode %o)", path.c_str(),
               static_cast<unsigned>(st.st_mode & 07777));
    return false;
  }
  *dir = path;
  return true;
}

bool FitsSocketAddress(const std::string &path) { return path.size() < sizeof(sockaddr_un::sun_path); }

bool AgentSocketPath(const std::string &dir, const std::string &app_id, const std::string &port_name,
                     const std::string &identity, std::string *path, std::string *name) {
  std::string n = app_id + "." + port_name;
  if (!identity.empty()) n += "@" + identity;
  std::string p = dir + "/" + n;
  if (!FitsSocketAddress(p)) {
    dlog_print(DLOG_ERROR, kTag, "socket path %s is longer than a socket address allows", p.c_str());
    return false;
  }
  *path = std::move(p);
  *name = std::move(n);
  return true;
}

}  // namespace velmora
