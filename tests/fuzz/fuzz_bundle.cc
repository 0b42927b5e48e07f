// Bundle decoding: the input is taken as one encoded bundle.
//
// BundleValid and BundleDecode must agree; a decoded bundle must read back
// consistently through the public API, and encoding it (or a copy of it)
// must give back exactly the input, since the encoding has one form per
// bundle.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <bundle.h>

#include "bundle_codec.h"
#include "fuzz_check.h"

namespace {

struct Walk {
  bundle *b;
  int seen;
};

void CheckEntry(const char *key, int type, void *data) {
  Walk *walk = static_cast<Walk *>(data);
  ++walk->seen;
  FUZZ_CHECK(key != nullptr && key[0] != '\0');
  FUZZ_CHECK(bundle_get_type(walk->b, key) == type);
  if (type == BUNDLE_TYPE_STR) {
    char *str = nullptr;
    FUZZ_CHECK(bundle_get_str(walk->b, key, &str) == BUNDLE_ERROR_NONE);
    FUZZ_CHECK(str != nullptr);
    // A string value is a C string: reading it must stay inside its entry.
    (void)std::strlen(str);
    void *bytes = nullptr;
    size_t size = 0;
    FUZZ_CHECK(bundle_get_byte(walk->b, key, &bytes, &size) != BUNDLE_ERROR_NONE);
  } else {
    FUZZ_CHECK(type == BUNDLE_TYPE_BYTE);
    void *bytes = nullptr;
    size_t size = 0;
    FUZZ_CHECK(bundle_get_byte(walk->b, key, &bytes, &size) == BUNDLE_ERROR_NONE);
    FUZZ_CHECK(size == 0 || bytes != nullptr);
    if (size > 0) {
      volatile uint8_t last = static_cast<const uint8_t *>(bytes)[size - 1];
      (void)last;
    }
  }
}

std::vector<uint8_t> Encode(const bundle *b) {
  std::vector<uint8_t> out;
  velmora::BundleEncode(b, &out);
  return out;
}

}  // namespace

// The platform logs every refused input; silent unless asked for.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setenv("VELMORA_LOG_LEVEL", "S", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const bool valid = velmora::BundleValid(data, size);
  bundle *b = velmora::BundleDecode(data, size);
  FUZZ_CHECK(valid == (b != nullptr));
  if (b == nullptr) return 0;

  Walk walk{b, 0};
  bundle_foreach(b, CheckEntry, &walk);
  FUZZ_CHECK(walk.seen == bundle_get_count(b));

  const std::vector<uint8_t> input(data, data + size);
  FUZZ_CHECK(Encode(b) == input);

  bundle *copy = bundle_dup(b);
  FUZZ_CHECK(copy != nullptr);
  FUZZ_CHECK(Encode(copy) == input);
  bundle_free(copy);
  bundle_free(b);
  return 0;
}
