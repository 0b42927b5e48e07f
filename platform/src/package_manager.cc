// Package registry: the package P is installed when the regular file
// $VELMORA_PACKAGES_DIR/P.package exists. The file is text, one key=value a
// line (split at the first '='); blank lines, lines starting with '#' and
// lines without '=' are skipped, a trailing '\r' is dropped, and when a key
// repeats the first line wins.
//
// An id that is not a plain name (empty, holding '/', or starting with '.')
// is never installed, so no id can reach outside the packages folder.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "dlog.h"
#include "package_manager.h"
#include "package_registry.h"

#ifndef VELMORA_PACKAGES_DIR_DEFAULT
#error "VELMORA_PACKAGES_DIR_DEFAULT must be defined by the build"
#endif

#define PKG_LOG_TAG "PACKAGE_MANAGER"

using KeyValues = std::vector<std::pair<std::string, std::string>>;

struct package_info_s {
  std::string id;
  KeyValues values;
};

namespace velmora {
namespace {

// Package files are a few lines; anything past this is not read.
constexpr long kMaxPackageFile = 64 * 1024;

bool PlainName(const std::string &id) {
  return !id.empty() && id[0] != '.' && id.find('/') == std::string::npos && id.find('\0') == std::string::npos;
}

std::string PackageFile(const std::string &id) { return PackagesDir() + "/" + id + ".package"; }

bool IsRegularFile(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void ParseLine(std::string line, KeyValues *out) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty() || line[0] == '#') return;
  size_t eq = line.find('=');
  if (eq == std::string::npos) return;
  std::string key = line.substr(0, eq);
  for (const auto &kv : *out)
    if (kv.first == key) return;
  out->emplace_back(std::move(key), line.substr(eq + 1));
}

// Reads the key/values of an installed package's file; false when it
// cannot be read.
bool ReadPackage(const std::string &path, KeyValues *out) {
  FILE *f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    if (text.size() + n > static_cast<size_t>(kMaxPackageFile)) {
      dlog_print(DLOG_WARN, PKG_LOG_TAG, "%s: longer than %ld bytes; the rest is ignored", path.c_str(),
                 kMaxPackageFile);
      text.append(chunk, static_cast<size_t>(kMaxPackageFile) - text.size());
      break;
    }
    text.append(chunk, n);
  }
  bool ok = !std::ferror(f);
  std::fclose(f);
  if (!ok) return false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    ParseLine(text.substr(start, end - start), out);
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string PackagesDir() {
  const char *dir = std::getenv("VELMORA_PACKAGES_DIR");
  return dir != nullptr && dir[0] != '\0' ? std::string(dir) : std::string(VELMORA_PACKAGES_DIR_DEFAULT);
}

bool PackageInstalled(const std::string &id) { return PlainName(id) && IsRegularFile(PackageFile(id)); }

bool PackageValue(const std::string &id, const std::string &key, std::string *value) {
  if (!PlainName(id)) return false;
  KeyValues values;
  if (!ReadPackage(PackageFile(id), &values)) return false;
  for (auto &kv : values) {
    if (kv.first == key) {
      *value = std::move(kv.second);
      return true;
    }
  }
  return false;
}

}  // namespace velmora

extern "C" {

int package_info_create(const char *package, package_info_h *package_info) {
  if (package == nullptr || package_info == nullptr) {
    dlog_print(DLOG_ERROR, PKG_LOG_TAG, "%s: NULL argument", __func__);
    return PACKAGE_MANAGER_ERROR_INVALID_PARAMETER;
  }
  *package_info = nullptr;
  try {
    std::string id(package);
    if (!velmora::PackageInstalled(id)) return PACKAGE_MANAGER_ERROR_NO_SUCH_PACKAGE;
    auto *info = new package_info_s;
    info->id = std::move(id);
    // The file exists, so the package is installed even if it cannot be
    // read; it then has no values.
    if (!velmora::ReadPackage(velmora::PackageFile(info->id), &info->values))
      dlog_print(DLOG_WARN, PKG_LOG_TAG, "%s: cannot read the package file of %s", __func__, info->id.c_str());
    *package_info = info;
  } catch (const std::bad_alloc &) {
    return -12;
  }
  return PACKAGE_MANAGER_ERROR_NONE;
}

int package_info_destroy(package_info_h package_info) {
  if (package_info == nullptr) return PACKAGE_MANAGER_ERROR_INVALID_PARAMETER;
  delete package_info;
  return PACKAGE_MANAGER_ERROR_NONE;
}

}  // extern "C"
