#include "agent_identity.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "package_registry.h"

namespace velmora {
namespace {

// FNV-1a, 64 bits.
void Mix(uint64_t *h, const void *data, size_t size) {
  const auto *p = static_cast<const unsigned char *>(data);
  for (size_t i = 0; i < size; ++i) {
    *h ^= p[i];
    *h *= 1099511628211ULL;
  }
}

template <typename T>
void MixValue(uint64_t *h, T value) {
  Mix(h, &value, sizeof value);
}

bool IsIdentity(const char *s) {
  if (s == nullptr || std::strlen(s) != 16) return false;
  for (const char *c = s; *c; ++c)
    if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f'))) return false;
  return true;
}

}  // namespace

std::string ResolveExec(const std::string &exec) {
  if (exec.empty() || exec[0] == '/') return exec;
  return PackagesDir() + "/" + exec;
}

bool ExecutableIdentity(const std::string &path, std::string *identity) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  uint64_t h = 14695981039346656037ULL;
  Mix(&h, path.data(), path.size() + 1);
  MixValue(&h, static_cast<uint64_t>(st.st_dev));
  MixValue(&h, static_cast<uint64_t>(st.st_ino));
  MixValue(&h, static_cast<int64_t>(st.st_size));
  MixValue(&h, static_cast<int64_t>(st.st_mtim.tv_sec));
  MixValue(&h, static_cast<int64_t>(st.st_mtim.tv_nsec));
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  *identity = hex;
  return true;
}

std::string OwnAgentIdentity(const std::string &app_id) {
  const char *given = std::getenv(kAgentIdentityEnv);
  if (IsIdentity(given)) return given;
  std::string exec, identity;
  if (!PackageValue(app_id, "exec", &exec)) return "";
  const std::string path = ResolveExec(exec);
  struct stat named, self;
  if (path.empty() || stat(path.c_str(), &named) != 0 || stat("/proc/self/exe", &self) != 0) return "";
  if (named.st_dev != self.st_dev || named.st_ino != self.st_ino) return "";
  return ExecutableIdentity(path, &identity) ? identity : "";
}

}  // namespace velmora
