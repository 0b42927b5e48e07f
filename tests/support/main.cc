// main() of every test program: a private environment, Ecore, GoogleTest.
#include <Ecore.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "test_env.h"

namespace {

std::string g_runtime_dir;
std::string g_packages_dir;

std::string MakeDir(const char *pattern) {
  std::string path = pattern;
  if (mkdtemp(&path[0]) == nullptr) {
    std::perror("mkdtemp");
    exit(1);
  }
  return path;
}

void RemoveDirs() {
  std::error_code ec;
  if (!g_runtime_dir.empty()) std::filesystem::remove_all(g_runtime_dir, ec);
  if (!g_packages_dir.empty()) std::filesystem::remove_all(g_packages_dir, ec);
  g_runtime_dir.clear();
  g_packages_dir.clear();
}

}  // namespace

int main(int argc, char **argv) {
  setenv("ECORE_NO_SYSTEM_MODULES", "1", 1);
  testing::InitGoogleTest(&argc, argv);

  // Short paths: socket names below the runtime folder must fit sun_path.
  g_runtime_dir = MakeDir("/tmp/vr-XXXXXX");
  g_packages_dir = MakeDir("/tmp/vp-XXXXXX");
  atexit(RemoveDirs);
  setenv("VELMORA_RUNTIME_DIR", g_runtime_dir.c_str(), 1);
  setenv("VELMORA_PACKAGES_DIR", g_packages_dir.c_str(), 1);
  setenv("VELMORA_LOG_LEVEL", "S", 0);
  // Fix the folders before any test asks.
  vtest::RuntimeDir();
  vtest::PackagesDir();

  ecore_init();
  int ret = RUN_ALL_TESTS();
  ecore_shutdown();
  RemoveDirs();
  return ret;
}
