// Checks of the fuzz targets: a failed check prints where and why and aborts,
// which libFuzzer reports as a crash and the corpus replay as a failed test.
#ifndef VELMORA_TESTS_FUZZ_CHECK_H
#define VELMORA_TESTS_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

#endif
