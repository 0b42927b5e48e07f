// The registry behind the handles of a client module (ASR, NLU): its client
// records in creation order, found by the client id of their handle, and the
// counter that mints the ids. Logic only; each module logs in its own words.
// Main-loop thread only. Internal; not installed.
#ifndef VELMORA_AI_CLIENT_REGISTRY_H
#define VELMORA_AI_CLIENT_REGISTRY_H

#include <stdint.h>
#include <stdlib.h>

#include <glib.h>

#include <app_common.h>

#include "velmora_ai_common.h"

namespace velmora {
namespace client {

enum class CreateResult { kCreated, kOutOfMemory, kNoFreeId };

// Record is a C record with `char *app_id` (owned) and, in the member
// kHandle, the handle it belongs to; Handle carries `int32_t client_id`.
// Both are allocated with calloc and released with free.
template <typename Record, typename Handle, Handle *Record::*kHandle>
class Registry {
 public:
  // release_hook, when not null, runs on a record as it is released, before
  // its memory goes: what the module's record owns beyond app_id.
  explicit constexpr Registry(void (*release_hook)(Record *record)) : release_hook_(release_hook) {}
  Registry(const Registry &) = delete;
  Registry &operator=(const Registry &) = delete;

  // Allocates a record and its handle, gives the handle the next id that no
  // registered record holds, takes the application id (null when unknown)
  // and registers the record. Nothing is left allocated on failure.
  CreateResult Create(Record **created) {
    auto *record = static_cast<Record *>(calloc(1, sizeof(Record)));
    if (record == nullptr) return CreateResult::kOutOfMemory;
    auto *handle = static_cast<Handle *>(calloc(1, sizeof(Handle)));
    if (handle == nullptr) {
      free(record);
      return CreateResult::kOutOfMemory;
    }
    int32_t id = 0;
    if (!velmora_ai_next_client_id(&counter_, IdInUse, this, &id)) {
      free(handle);
      free(record);
      return CreateResult::kNoFreeId;
    }
    handle->client_id = id;
    record->*kHandle = handle;
    app_get_id(&record->app_id);
    records_ = g_list_append(records_, record);
    *created = record;
    return CreateResult::kCreated;
  }

  // The record of the handle's client id, or null (also for a null handle).
  // Borrowed.
  Record *Find(const Handle *handle) const {
    GList *node = handle != nullptr ? NodeOf(handle->client_id) : nullptr;
    return node != nullptr ? static_cast<Record *>(node->data) : nullptr;
  }

  // Unregisters the record of the handle's client id and releases it (not
  // the handle). False when no record has that id.
  bool Release(const Handle *handle) {
    GList *node = NodeOf(handle->client_id);
    if (node == nullptr) return false;
    auto *record = static_cast<Record *>(node->data);
    records_ = g_list_delete_link(records_, node);
    if (release_hook_ != nullptr) release_hook_(record);
    free(record->app_id);
    free(record);
    return true;
  }

  // Whether this very record is registered (compared by address; the record
  // is not read).
  bool Contains(const Record *record) const {
    return record != nullptr && g_list_find(records_, record) != nullptr;
  }

  int Size() const { return static_cast<int>(g_list_length(records_)); }

 private:
  GList *NodeOf(int32_t client_id) const {
    for (GList *it = records_; it != nullptr; it = it->next) {
      const Handle *handle = static_cast<Record *>(it->data)->*kHandle;
      if (handle != nullptr && handle->client_id == client_id) return it;
    }
    return nullptr;
  }

  static bool IdInUse(int32_t id, void *self) { return static_cast<Registry *>(self)->NodeOf(id) != nullptr; }

  GList *records_ = nullptr;
  int32_t counter_ = 0;
  void (*release_hook_)(Record *record);
};

}  // namespace client
}  // namespace velmora

#endif
