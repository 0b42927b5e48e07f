// Whether every entry of a bundle reads back as its type says: a string to
// its terminating NUL, bytes to their last byte. The fuzz targets check with
// it each bundle that came out of bytes a peer chose. Header-only: the
// targets use it without the test support library.
#ifndef VELMORA_TESTS_BUNDLE_CHECK_H
#define VELMORA_TESTS_BUNDLE_CHECK_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <bundle.h>

namespace vtest {

namespace bundle_check {

struct Walk {
  bundle *b;
  bool readable;
};

inline void ReadEntry(const char *key, int type, void *data) {
  Walk *walk = static_cast<Walk *>(data);
  if (key == nullptr) {
    walk->readable = false;
    return;
  }
  if (type == BUNDLE_TYPE_STR) {
    char *str = nullptr;
    if (bundle_get_str(walk->b, key, &str) != BUNDLE_ERROR_NONE || str == nullptr) {
      walk->readable = false;
      return;
    }
    (void)std::strlen(str);
    return;
  }
  void *bytes = nullptr;
  size_t size = 0;
  if (bundle_get_byte(walk->b, key, &bytes, &size) != BUNDLE_ERROR_NONE) {
    walk->readable = false;
    return;
  }
  if (size > 0) {
    volatile uint8_t last = static_cast<const uint8_t *>(bytes)[size - 1];
    (void)last;
  }
}

}  // namespace bundle_check

inline bool EveryEntryReadable(bundle *b) {
  bundle_check::Walk walk = {b, true};
  bundle_foreach(b, bundle_check::ReadEntry, &walk);
  return walk.readable;
}

}  // namespace vtest

#endif
