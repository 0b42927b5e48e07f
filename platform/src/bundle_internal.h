// Layout of a bundle, shared by bundle.cc and bundle_codec.cc. Not installed.
#ifndef VELMORA_PLATFORM_BUNDLE_INTERNAL_H
#define VELMORA_PLATFORM_BUNDLE_INTERNAL_H

#include <cstddef>
#include <cstring>

#include "bundle.h"

// A bundle holds few keys, so an array searched linearly beats any map.
//
// Each entry's key and value sit in one block: the key, a NUL, the value, a
// NUL. Blocks are carved from a small arena inside the bundle while it has
// room (no allocation at all for a typical request), and malloc'd one per
// entry after that. Arena space is never reused except when the entry
// deleted is the last one carved, so the arena bounds what a bundle can
// hold without allocating; blocks never move, so pointers handed out stay
// valid until their entry goes. The first few entries live inside the
// bundle as well.
struct bundle_s {
  struct Entry {
    char *key;  // key_len bytes + NUL; the value follows the NUL
    size_t key_len;
    size_t value_len;  // text (no NUL) for BUNDLE_TYPE_STR, raw bytes for BUNDLE_TYPE_BYTE
    int type;
    bool own_block;  // key points to a malloc'd block rather than into the arena

    char *value() const { return key + key_len + 1; }
  };

  static constexpr size_t kInlineEntries = 4;
  static constexpr size_t kArenaSize = 192;

  bundle_s() = default;
  bundle_s(const bundle_s &) = delete;
  bundle_s &operator=(const bundle_s &) = delete;
  ~bundle_s();

  Entry *Find(const char *key, size_t key_len) {
    for (size_t i = 0; i < count; ++i) {
      Entry &e = entries[i];
      if (e.key_len == key_len && std::memcmp(e.key, key, key_len) == 0) return &e;
    }
    return nullptr;
  }

  // Makes room for n entries in all; false when memory runs out.
  bool Reserve(size_t n);

  // Appends an entry holding copies of key and data, without looking for
  // the key; false when memory runs out, with nothing changed. data may be
  // NULL when size is 0.
  bool Append(const char *key, size_t key_len, const char *data, size_t size, int type);

  // Removes the entry e points to (one of entries).
  void Remove(Entry *e);

  Entry *entries = inline_entries;  // inline_entries, or a malloc'd array of cap
  size_t count = 0;
  size_t cap = kInlineEntries;
  size_t arena_used = 0;
  Entry inline_entries[kInlineEntries];
  char arena[kArenaSize];
};

#endif
