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
#include <dlog.h>

#include "velmora_ai_common.h"

namespace velmora {
namespace client {

// Where a log line of the registry comes from: the module's tag and the
// module function that called the registry.
struct LogSite {
  const char *tag;
  const char *file;
  int line;
  const char *func;
};
#define VELMORA_AI_LOG_SITE(tag) (velmora::client::LogSite{tag, __FILE__, __LINE__, __func__})

// The results of the registry functions: the values of the modules' error
// codes (one table for all of them), and -1 for a handle not registered.
constexpr int kNone = 0;
constexpr int kOutOfMemory = -12;
constexpr int kInvalidParameter = -22;
constexpr int kNotRegistered = -1;

enum class CreateResult { kCreated, kOutOfMemory, kNoFreeId };

// Record is a C record with `char *app_id` (owned) and, in the member
// kHandle, the handle it belongs to; Handle carries `int32_t client_id`.
// Both are allocated with calloc and released with free.
template <typename Record, typename Handle, Handle *Record::*kHandle>
class Registry {
 public:
  // release_hook, when not null, runs on a record as it is released, before
  // its memory goes: what the module's record owns beyond app_id.
  // no_free_id is the module's text for a create that finds every id held.
  constexpr Registry(void (*release_hook)(Record *record), const char *no_free_id)
      : release_hook_(release_hook), no_free_id_(no_free_id) {}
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

  // Whether this very handle is registered. Compared by address: the handle
  // is not read, so a handle that was released, or never was one, is found
  // unknown safely. The lookups by client id read the handle; a public
  // function asks this first.
  bool Knows(const Handle *handle) const {
    if (handle == nullptr) return false;
    for (GList *it = records_; it != nullptr; it = it->next)
      if (static_cast<Record *>(it->data)->*kHandle == handle) return true;
    return false;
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

  // The module's create: registers a new client and hands its handle out
  // through *handle. kNone, or kOutOfMemory (also when every id is held).
  int Create(Handle **handle, const LogSite &site) {
    Record *record = nullptr;
    switch (Create(&record)) {
      case CreateResult::kOutOfMemory:
        VELMORA_AI_LOG_AT(site, DLOG_ERROR, "[CLIENT] Fail to allocate memory");
        return kOutOfMemory;
      case CreateResult::kNoFreeId:
        VELMORA_AI_LOG_AT(site, DLOG_ERROR, "%s", no_free_id_);
        return kOutOfMemory;
      case CreateResult::kCreated:
        break;
    }
    VELMORA_AI_LOG_AT(site, DLOG_DEBUG, "[CLIENT] app_id(%s)", velmora_ai_or_null(record->app_id));
    *handle = record->*kHandle;
    VELMORA_AI_LOG_AT(site, DLOG_DEBUG, "[CLIENT] Success to create a client(%d)", (*handle)->client_id);
    return kNone;
  }

  // The module's destroy: unregisters and releases the record of the
  // handle's client id, and the handle. kNone,
  // kInvalidParameter for a null handle, kNotRegistered (nothing released).
  int Destroy(Handle *handle, const LogSite &site) {
    if (handle == nullptr) {
      VELMORA_AI_LOG_AT(site, DLOG_ERROR, "[CLIENT] Invalid parameter");
      return kInvalidParameter;
    }
    if (!Release(handle)) {
      VELMORA_AI_LOG_AT(site, DLOG_ERROR, "[CLIENT ERROR] client NOT found");
      return kNotRegistered;
    }
    free(handle);
    return kNone;
  }

  // The module's lookup: Find, logging a null or unregistered handle.
  Record *Get(const Handle *handle, const LogSite &site) const {
    if (handle == nullptr) {
      VELMORA_AI_LOG_AT(site, DLOG_ERROR, "[CLIENT] Invalid parameter");
      return nullptr;
    }
    Record *record = Find(handle);
    // Deliberately worded so for both registries (docs/client-contract.md).
    if (record == nullptr) VELMORA_AI_LOG_AT(site, DLOG_ERROR, "[CLIENT ERROR] Fail to get client by stt");
    return record;
  }

  // The module's count, logged.
  int Size(const LogSite &site) const {
    const int count = Size();
    VELMORA_AI_LOG_AT(site, DLOG_DEBUG, "[CLIENT] The number of clients(%d)", count);
    return count;
  }

  // Whether this very record is registered (compared by address; the record
  // is not read).
  bool Contains(const Record *record) const { return record != nullptr && g_list_find(records_, record) != nullptr; }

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
  const char *no_free_id_;
};

}  // namespace client
}  // namespace velmora

#endif
