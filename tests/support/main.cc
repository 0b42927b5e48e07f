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

// The sanitizers' options of the test process itself, read before main();
// unused in a build without sanitizers.
extern "C" const char *__lsan_default_options();
extern "C" const char *__asan_default_options();
extern "C" const char *__ubsan_default_options();
extern "C" const char *__lsan_default_options() { return VELMORA_LSAN_OPTIONS; }
extern "C" const char *__asan_default_options() { return VELMORA_ASAN_OPTIONS; }
extern "C" const char *__ubsan_default_options() { return VELMORA_UBSAN_OPTIONS; }

int main(int argc, char **argv) {
  setenv("ECORE_NO_SYSTEM_MODULES", "1", 1);
  // The agents and tools the tests start get the same options.
  setenv("LSAN_OPTIONS", VELMORA_LSAN_OPTIONS, 0);
  setenv("ASAN_OPTIONS", VELMORA_ASAN_OPTIONS, 0);
  setenv("UBSAN_OPTIONS", VELMORA_UBSAN_OPTIONS, 0);
  // The agents' tests and their thresholds are those of PocketSphinx: the
  // ASR agent gets no default Whisper model unless the one running the tests
  // names one (VELMORA_WHISPER_MODEL=openai/whisper-base runs them with it).
  setenv("VELMORA_WHISPER_MODEL", "/nonexistent/velmora-tests-use-pocketsphinx", 0);
  // Models in tests run on two threads, however many CPUs the machine has.
  setenv("VELMORA_NEURAL_THREADS", "2", 0);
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
