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

#include <cstring>
#include <new>
#include <stdexcept>

#include "bundle_internal.h"

namespace {

bool ValidKey(const char *key) { return key != nullptr && key[0] != '\0'; }

int Add(bundle *b, const char *key, const char *data, size_t size, int type) {
  size_t key_len = std::strlen(key);
  if (b->Find(key, key_len) != nullptr) return BUNDLE_ERROR_KEY_EXISTS;
  try {
    b->entries.push_back(bundle_s::Entry{std::string(key, key_len), std::string(data, size), type});
  } catch (const std::bad_alloc &) {
    return BUNDLE_ERROR_OUT_OF_MEMORY;
  } catch (const std::length_error &) {
    return BUNDLE_ERROR_OUT_OF_MEMORY;
  }
  return BUNDLE_ERROR_NONE;
}

}  // namespace

extern "C" {

bundle *bundle_create(void) {
  bundle *b = new (std::nothrow) bundle_s;
  if (b == nullptr) return nullptr;
  try {
    b->entries.reserve(4);
  } catch (const std::bad_alloc &) {
    // An empty vector still works; it grows on the first add.
  }
  return b;
}

int bundle_free(bundle *b) {
  if (b == nullptr) return BUNDLE_ERROR_INVALID_PARAMETER;
  delete b;
  return BUNDLE_ERROR_NONE;
}

bundle *bundle_dup(bundle *b) {
  if (b == nullptr) return nullptr;
  try {
    return new bundle_s(*b);
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

int bundle_add_str(bundle *b, const char *key, const char *str) {
  if (b == nullptr || !ValidKey(key) || str == nullptr) return BUNDLE_ERROR_INVALID_PARAMETER;
  return Add(b, key, str, std::strlen(str), BUNDLE_TYPE_STR);
}

int bundle_add_byte(bundle *b, const char *key, const void *bytes, size_t size) {
  if (b == nullptr || !ValidKey(key) || (bytes == nullptr && size != 0))
    return BUNDLE_ERROR_INVALID_PARAMETER;
  return Add(b, key, static_cast<const char *>(bytes), size, BUNDLE_TYPE_BYTE);
}

int bundle_del(bundle *b, const char *key) {
  if (b == nullptr || !ValidKey(key)) return BUNDLE_ERROR_INVALID_PARAMETER;
  bundle_s::Entry *e = b->Find(key, std::strlen(key));
  if (e == nullptr) return BUNDLE_ERROR_KEY_NOT_AVAILABLE;
  b->entries.erase(b->entries.begin() + (e - b->entries.data()));
  return BUNDLE_ERROR_NONE;
}

int bundle_get_str(bundle *b, const char *key, char **str) {
  if (b == nullptr || !ValidKey(key) || str == nullptr) return BUNDLE_ERROR_INVALID_PARAMETER;
  bundle_s::Entry *e = b->Find(key, std::strlen(key));
  if (e == nullptr) return BUNDLE_ERROR_KEY_NOT_AVAILABLE;
  if (e->type != BUNDLE_TYPE_STR) return BUNDLE_ERROR_INVALID_PARAMETER;
  *str = &e->value[0];
  return BUNDLE_ERROR_NONE;
}

int bundle_get_byte(bundle *b, const char *key, void **bytes, size_t *size) {
  if (b == nullptr || !ValidKey(key) || bytes == nullptr || size == nullptr)
    return BUNDLE_ERROR_INVALID_PARAMETER;
  bundle_s::Entry *e = b->Find(key, std::strlen(key));
  if (e == nullptr) return BUNDLE_ERROR_KEY_NOT_AVAILABLE;
  if (e->type != BUNDLE_TYPE_BYTE) return BUNDLE_ERROR_INVALID_PARAMETER;
  *bytes = &e->value[0];
  *size = e->value.size();
  return BUNDLE_ERROR_NONE;
}

int bundle_get_type(bundle *b, const char *key) {
  if (b == nullptr || !ValidKey(key)) return BUNDLE_TYPE_NONE;
  bundle_s::Entry *e = b->Find(key, std::strlen(key));
  return e == nullptr ? BUNDLE_TYPE_NONE : e->type;
}

int bundle_get_count(bundle *b) {
  if (b == nullptr) return 0;
  return static_cast<int>(b->entries.size());
}

void bundle_foreach(bundle *b, bundle_iterator_cb cb, void *user_data) {
  if (b == nullptr || cb == nullptr) return;
  // By index, re-checking the size: a callback that deletes entries may
  // skip some but never reads freed memory.
  for (size_t i = 0; i < b->entries.size(); ++i) {
    const bundle_s::Entry &e = b->entries[i];
    cb(e.key.c_str(), e.type, user_data);
  }
}

}  // extern "C"
