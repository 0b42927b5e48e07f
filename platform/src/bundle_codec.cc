// Binary encoding of a bundle, all integers little-endian:
//
//   u32 count
//   count times: u8 type (BUNDLE_TYPE_STR or BUNDLE_TYPE_BYTE)
//                u32 key length, key bytes (non-empty, no NUL)
//                u32 value length, value bytes (no NUL in a string value)
//
// Decoding checks the whole input before it allocates anything, and then
// allocates only for entries and strings whose bytes are present.
#include "bundle_codec.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bundle_internal.h"
#include "copy_bytes.h"

namespace velmora {
namespace {

constexpr size_t kMinEntrySize = 1 + 4 + 1 + 4;  // type, key length, 1-byte key, value length
constexpr size_t kSmallCount = 16;               // up to this many keys, compare pairwise

inline void StoreU32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t GetU32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

struct KeyRef {
  uint32_t offset;
  uint32_t size;
};

bool SameKey(const uint8_t *data, KeyRef a, KeyRef b) {
  return a.size == b.size && std::memcmp(data + a.offset, data + b.offset, a.size) == 0;
}

// True when the keys are pairwise distinct; may reorder keys.
bool KeysUnique(const uint8_t *data, KeyRef *keys, size_t n) {
  if (n <= kSmallCount) {
    for (size_t i = 1; i < n; ++i)
      for (size_t j = 0; j < i; ++j)
        if (SameKey(data, keys[i], keys[j])) return false;
    return true;
  }
  std::sort(keys, keys + n, [data](KeyRef a, KeyRef b) {
    int c = std::memcmp(data + a.offset, data + b.offset, std::min(a.size, b.size));
    return c != 0 ? c < 0 : a.size < b.size;
  });
  for (size_t i = 1; i < n; ++i)
    if (SameKey(data, keys[i], keys[i - 1])) return false;
  return true;
}

// Walks one encoding, storing each key's position in keys (room for count
// entries); false at the first fault.
bool Walk(const uint8_t *data, size_t size, uint32_t count, KeyRef *keys) {
  size_t pos = 4;
  for (uint32_t i = 0; i < count; ++i) {
    if (size - pos < kMinEntrySize) return false;
    int type = data[pos];
    if (type != BUNDLE_TYPE_STR && type != BUNDLE_TYPE_BYTE) return false;
    uint32_t key_len = GetU32(data + pos + 1);
    pos += 5;
    if (key_len == 0 || key_len > size - pos) return false;
    if (std::memchr(data + pos, '\0', key_len) != nullptr) return false;
    keys[i] = KeyRef{static_cast<uint32_t>(pos), key_len};
    pos += key_len;
    if (size - pos < 4) return false;
    uint32_t value_len = GetU32(data + pos);
    pos += 4;
    if (value_len > size - pos) return false;
    if (type == BUNDLE_TYPE_STR && std::memchr(data + pos, '\0', value_len) != nullptr) return false;
    pos += value_len;
  }
  return pos == size;
}

// Checks that data holds exactly one well-formed encoding; *count gets the
// number of entries.
bool Check(const uint8_t *data, size_t size, uint32_t *count) {
  if (data == nullptr || size < 4 || size > UINT32_MAX) return false;
  uint32_t n = GetU32(data);
  // Every entry takes at least kMinEntrySize bytes, which bounds the key
  // table below by the input size.
  if (n > (size - 4) / kMinEntrySize) return false;
  *count = n;
  if (n <= kSmallCount) {
    KeyRef keys[kSmallCount];
    return Walk(data, size, n, keys) && KeysUnique(data, keys, n);
  }
  std::vector<KeyRef> keys(n);
  return Walk(data, size, n, keys.data()) && KeysUnique(data, keys.data(), n);
}

}  // namespace

size_t BundleEncodedSize(const bundle *b) {
  size_t size = 4;
  for (size_t i = 0; i < b->count; ++i) size += 1 + 4 + b->entries[i].key_len + 4 + b->entries[i].value_len;
  return size;
}

void BundleEncodeTo(const bundle *b, uint8_t *out) {
  StoreU32(out, static_cast<uint32_t>(b->count));
  out += 4;
  for (size_t i = 0; i < b->count; ++i) {
    const bundle_s::Entry &e = b->entries[i];
    *out++ = static_cast<uint8_t>(e.type);
    StoreU32(out, static_cast<uint32_t>(e.key_len));
    std::memcpy(out + 4, e.key, e.key_len);
    out += 4 + e.key_len;
    StoreU32(out, static_cast<uint32_t>(e.value_len));
    CopyBytes(out + 4, e.value(), e.value_len);
    out += 4 + e.value_len;
  }
}

void BundleEncode(const bundle *b, std::vector<uint8_t> *out) {
  size_t at = out->size();
  out->resize(at + BundleEncodedSize(b));
  BundleEncodeTo(b, out->data() + at);
}

bool BundleValid(const uint8_t *data, size_t size) {
  uint32_t count = 0;
  return Check(data, size, &count);
}

bundle *BundleDecodeValid(const uint8_t *data, size_t size) {
  uint32_t count = GetU32(data);
  bundle *b = new (std::nothrow) bundle_s;
  if (b == nullptr) return nullptr;
  if (!b->Reserve(count)) {
    delete b;
    return nullptr;
  }
  {
    size_t pos = 4;
    for (uint32_t i = 0; i < count; ++i) {
      int type = data[pos];
      uint32_t key_len = GetU32(data + pos + 1);
      const char *key = reinterpret_cast<const char *>(data + pos + 5);
      pos += 5 + key_len;
      uint32_t value_len = GetU32(data + pos);
      const char *value = reinterpret_cast<const char *>(data + pos + 4);
      pos += 4 + value_len;
      // The encoding's keys are known to be distinct.
      if (!b->Append(key, key_len, value, value_len, type)) {
        delete b;
        return nullptr;
      }
    }
  }
  return b;
}

bundle *BundleDecode(const uint8_t *data, size_t size) {
  uint32_t count = 0;
  if (!Check(data, size, &count)) return nullptr;
  return BundleDecodeValid(data, size);
}

}  // namespace velmora
