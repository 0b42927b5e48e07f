// Layout of a bundle, shared by bundle.cc and bundle_codec.cc. Not installed.
#ifndef VELMORA_PLATFORM_BUNDLE_INTERNAL_H
#define VELMORA_PLATFORM_BUNDLE_INTERNAL_H

#include <cstring>
#include <string>
#include <vector>

#include "bundle.h"

// A bundle holds few keys, so a vector searched linearly beats any map: one
// allocation for the entries, none per entry beyond the strings themselves
// (and short strings live inside the entry).
struct bundle_s {
  struct Entry {
    std::string key;
    std::string value;  // text (no NUL) for BUNDLE_TYPE_STR, raw bytes for BUNDLE_TYPE_BYTE
    int type;
  };
  std::vector<Entry> entries;

  Entry *Find(const char *key, size_t key_len) {
    for (Entry &e : entries) {
      if (e.key.size() == key_len && std::memcmp(e.key.data(), key, key_len) == 0) return &e;
    }
    return nullptr;
  }
};

#endif
