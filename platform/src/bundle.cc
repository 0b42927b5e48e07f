// Bundles: an ordered, string-keyed container of string and byte values.
//
// Semantics beyond bundle.h:
// - Keys are non-empty C strings; entries keep insertion order, and a key
//   deleted and added again goes to the end.
// - String values are C strings (so never hold a NUL); byte values are any
//   bytes, including none (bytes may then be NULL).
// - bundle_get_str on a byte entry, or bundle_get_byte on a string entry,
//   returns BUNDLE_ERROR_INVALID_PARAMETER and leaves the out values
//   untouched: the key exists, so KEY_NOT_AVAILABLE would mislead, and the
//   caller asked for the wrong type.
// - NULL for a bundle, key or out pointer gives BUNDLE_ERROR_INVALID_PARAMETER;
//   bundle_get_count(NULL) is 0, bundle_get_type(NULL, ...) BUNDLE_TYPE_NONE.
// - Values are copied in; the pointers the getters hand out are borrowed and
//   stay valid until that entry is deleted or the bundle freed.
#include "bundle.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bundle_internal.h"
#include "copy_bytes.h"

bundle_s::~bundle_s() {
  for (size_t i = 0; i < count; ++i)
    if (entries[i].own_block) std::free(entries[i].key);
  if (entries != inline_entries) std::free(entries);
}

bool bundle_s::Reserve(size_t n) {
  if (n <= cap) return true;
  size_t new_cap = n < 2 * cap ? 2 * cap : n;
  if (new_cap > SIZE_MAX / sizeof(Entry)) return false;
  Entry *grown = static_cast<Entry *>(std::malloc(new_cap * sizeof(Entry)));
  if (grown == nullptr) return false;
  std::memcpy(grown, entries, count * sizeof(Entry));
  if (entries != inline_entries) std::free(entries);
  entries = grown;
  cap = new_cap;
  return true;
}

bool bundle_s::Append(const char *key, size_t key_len, const char *data, size_t size, int type) {
  if (size > SIZE_MAX - 2 - key_len) return false;
  if (count == cap && !Reserve(count + 1)) return false;
  size_t block_size = key_len + 1 + size + 1;
  char *block;
  bool own = block_size > kArenaSize - arena_used;
  if (own) {
    block = static_cast<char *>(std::malloc(block_size));
    if (block == nullptr) return false;
  } else {
    block = arena + arena_used;
    arena_used += block_size;
  }
  std::memcpy(block, key, key_len);
  block[key_len] = '\0';
  if (size != 0) velmora::CopyBytes(block + key_len + 1, data, size);
  block[block_size - 1] = '\0';
  entries[count++] = Entry{block, key_len, size, type, own};
  return true;
}

void bundle_s::Remove(Entry *e) {
  if (e->own_block) {
    std::free(e->key);
  } else if (e->value() + e->value_len + 1 == arena + arena_used) {
    // The last block carved: give its space back.
    arena_used = static_cast<size_t>(e->key - arena);
  }
  size_t i = static_cast<size_t>(e - entries);
  std::memmove(e, e + 1, (count - i - 1) * sizeof(Entry));
  --count;
}

namespace {

bool ValidKey(const char *key) { return key != nullptr && key[0] != '\0'; }

int Add(bundle *b, const char *key, const char *data, size_t size, int type) {
  size_t key_len = std::strlen(key);
  if (b->Find(key, key_len) != nullptr) return BUNDLE_ERROR_KEY_EXISTS;
  return b->Append(key, key_len, data, size, type) ? BUNDLE_ERROR_NONE : BUNDLE_ERROR_OUT_OF_MEMORY;
}

}  // namespace

extern "C" {

bundle *bundle_create(void) { return new (std::nothrow) bundle_s; }

int bundle_free(bundle *b) {
  if (b == nullptr) return BUNDLE_ERROR_INVALID_PARAMETER;
  delete b;
  return BUNDLE_ERROR_NONE;
}

bundle *bundle_dup(bundle *b) {
  if (b == nullptr) return nullptr;
  bundle *copy = new (std::nothrow) bundle_s;
  if (copy == nullptr) return nullptr;
  if (!copy->Reserve(b->count)) {
    delete copy;
    return nullptr;
  }
  for (size_t i = 0; i < b->count; ++i) {
    const bundle_s::Entry &e = b->entries[i];
    if (!copy->Append(e.key, e.key_len, e.value(), e.value_len, e.type)) {
      delete copy;
      return nullptr;
    }
  }
  return copy;
}

int bundle_add_str(bundle *b, const char *key, const char *str) {
  if (b == nullptr || !ValidKey(key) || str == nullptr) return BUNDLE_ERROR_INVALID_PARAMETER;
  return Add(b, key, str, std::strlen(str), BUNDLE_TYPE_STR);
}

int bundle_add_byte(bundle *b, const char *key, const void *bytes, size_t size) {
  if (b == nullptr || !ValidKey(key) || (bytes == nullptr && size != 0)) return BUNDLE_ERROR_INVALID_PARAMETER;
  return Add(b, key, static_cast<const char *>(bytes), size, BUNDLE_TYPE_BYTE);
}

int bundle_del(bundle *b, const char *key) {
  if (b == nullptr || !ValidKey(key)) return BUNDLE_ERROR_INVALID_PARAMETER;
  bundle_s::Entry *e = b->Find(key, std::strlen(key));
  if (e == nullptr) return BUNDLE_ERROR_KEY_NOT_AVAILABLE;
  b->Remove(e);
  return BUNDLE_ERROR_NONE;
}

int bundle_get_str(bundle *b, const char *key, char **str) {
  if (b == nullptr || !ValidKey(key) || str == nullptr) return BUNDLE_ERROR_INVALID_PARAMETER;
  bundle_s::Entry *e = b->Find(key, std::strlen(key));
  if (e == nullptr) return BUNDLE_ERROR_KEY_NOT_AVAILABLE;
  if (e->type != BUNDLE_TYPE_STR) return BUNDLE_ERROR_INVALID_PARAMETER;
  *str = e->value();
  return BUNDLE_ERROR_NONE;
}

int bundle_get_byte(bundle *b, const char *key, void **bytes, size_t *size) {
  if (b == nullptr || !ValidKey(key) || bytes == nullptr || size == nullptr) return BUNDLE_ERROR_INVALID_PARAMETER;
  bundle_s::Entry *e = b->Find(key, std::strlen(key));
  if (e == nullptr) return BUNDLE_ERROR_KEY_NOT_AVAILABLE;
  if (e->type != BUNDLE_TYPE_BYTE) return BUNDLE_ERROR_INVALID_PARAMETER;
  *bytes = e->value();
  *size = e->value_len;
  return BUNDLE_ERROR_NONE;
}

int bundle_get_type(bundle *b, const char *key) {
  if (b == nullptr || !ValidKey(key)) return BUNDLE_TYPE_NONE;
  bundle_s::Entry *e = b->Find(key, std::strlen(key));
  return e == nullptr ? BUNDLE_TYPE_NONE : e->type;
}

int bundle_get_count(bundle *b) {
  if (b == nullptr) return 0;
  return static_cast<int>(b->count);
}

void bundle_foreach(bundle *b, bundle_iterator_cb cb, void *user_data) {
  if (b == nullptr || cb == nullptr) return;
  // By index, re-checking the size: a callback that deletes entries may
  // skip some but never reads freed memory.
  for (size_t i = 0; i < b->count; ++i) {
    const bundle_s::Entry &e = b->entries[i];
    cb(e.key, e.type, user_data);
  }
}

}  // extern "C"
