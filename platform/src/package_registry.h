// Installed packages: $VELMORA_PACKAGES_DIR/<id>.package, one key=value a
// line. Shared by package_manager.cc and the launcher of the transport.
// Not installed.
#ifndef VELMORA_PLATFORM_PACKAGE_REGISTRY_H
#define VELMORA_PLATFORM_PACKAGE_REGISTRY_H

#include <string>

namespace velmora {

// VELMORA_PACKAGES_DIR, else the build-time default.
std::string PackagesDir();

// True when id names an installed package. Ids that are not plain names
// (empty, containing '/', or starting with '.') are never installed.
bool PackageInstalled(const std::string &id);

// The value of key in the package file of id; false when the package is not
// installed or has no such key.
bool PackageValue(const std::string &id, const std::string &key, std::string *value);

}  // namespace velmora

#endif
