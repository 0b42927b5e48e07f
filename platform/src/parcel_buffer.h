// Buffers of large frames: a received frame, the bytes of a large parcel,
// a chunk of a send queue. Not installed.
//
// A frame buffer is malloc'd and never zero-filled. A released buffer of
// kSpareMin bytes or more is kept as a spare for the next large frame of
// this thread rather than handed back to the system, up to kSpareTotal
// bytes in all: without that, every large message would fault in fresh
// pages on both sides (and the allocator trims them again after it), which
// costs more than copying its bytes. An audio block of 16384 samples
// (32 KiB) is such a frame: the allocator hands back the memory of a burst
// of them, freed together, and faults it in again for the next burst. Below
// kSpareMin the allocator reuses freed memory by itself.
#ifndef VELMORA_PLATFORM_PARCEL_BUFFER_H
#define VELMORA_PLATFORM_PARCEL_BUFFER_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "copy_bytes.h"

namespace velmora {
namespace rpc {

constexpr size_t kSpareMin = 16u * 1024u;
constexpr size_t kSpareMax = 2u * 1024u * 1024u;  // larger buffers are freed
constexpr size_t kSpareTotal = 4u * 1024u * 1024u;
constexpr size_t kSpareSlots = 4;
// From this size on, a buffer that grows with its bytes kept is reallocated.
constexpr size_t kGrowInPlaceMin = 128u * 1024u;

class FrameBuffer {
 public:
  FrameBuffer() = default;
  ~FrameBuffer() { Release(); }
  FrameBuffer(FrameBuffer &&other) noexcept
      : data_(std::exchange(other.data_, nullptr)), cap_(std::exchange(other.cap_, 0)) {}
  FrameBuffer &operator=(FrameBuffer &&other) noexcept {
    if (this != &other) {
      Release();
      data_ = std::exchange(other.data_, nullptr);
      cap_ = std::exchange(other.cap_, 0);
    }
    return *this;
  }
  FrameBuffer(const FrameBuffer &) = delete;
  FrameBuffer &operator=(const FrameBuffer &) = delete;

  uint8_t *data() const { return data_; }
  size_t capacity() const { return cap_; }

  // Makes the capacity at least n, keeping the first keep bytes; false,
  // with nothing changed, when memory runs out.
  bool Reserve(size_t n, size_t keep) {
    if (n <= cap_) return true;
    if (keep > 0 && n >= kGrowInPlaceMin) {
      // The allocator moves a large block's pages rather than its bytes
      // where it can, and copies them otherwise.
      auto *p = static_cast<uint8_t *>(std::realloc(data_, n));
      if (p == nullptr) return false;
      data_ = p;
      cap_ = n;
      return true;
    }
    FrameBuffer grown;
    if (!grown.Allocate(n)) return false;
    if (keep > 0) CopyBytes(grown.data_, data_, keep);
    *this = std::move(grown);
    return true;
  }

  // Gives the bytes up: to the spares, or back to the system.
  void Release() {
    if (data_ == nullptr) return;
    if (!Spares().Keep(data_, cap_)) std::free(data_);
    data_ = nullptr;
    cap_ = 0;
  }

 private:
  struct SpareList {
    uint8_t *data[kSpareSlots] = {};
    size_t cap[kSpareSlots] = {};
    size_t total = 0;

    bool dead = false;  // destroyed at thread exit: nothing more is kept

    ~SpareList() {
      for (size_t i = 0; i < kSpareSlots; ++i) std::free(std::exchange(data[i], nullptr));
      total = 0;
      dead = true;
    }
    // The smallest spare of at least n bytes, taken out; false without one.
    bool Take(size_t n, uint8_t **out, size_t *out_cap) {
      size_t best = kSpareSlots;
      for (size_t i = 0; i < kSpareSlots; ++i)
        if (data[i] != nullptr && cap[i] >= n && (best == kSpareSlots || cap[i] < cap[best])) best = i;
      if (best == kSpareSlots) return false;
      *out = std::exchange(data[best], nullptr);
      *out_cap = std::exchange(cap[best], 0);
      total -= *out_cap;
      return true;
    }
    // Keeps a buffer, making room by freeing smaller spares; false when it
    // is not worth keeping or there is no room.
    bool Keep(uint8_t *p, size_t n) {
      if (dead || n < kSpareMin || n > kSpareMax) return false;
      for (;;) {
        size_t free_slot = kSpareSlots, smallest = kSpareSlots;
        for (size_t i = 0; i < kSpareSlots; ++i) {
          if (data[i] == nullptr) {
            free_slot = i;
          } else if (smallest == kSpareSlots || cap[i] < cap[smallest]) {
            smallest = i;
          }
        }
        if (free_slot != kSpareSlots && total + n <= kSpareTotal) {
          data[free_slot] = p;
          cap[free_slot] = n;
          total += n;
          return true;
        }
        if (smallest == kSpareSlots || cap[smallest] >= n) return false;
        std::free(std::exchange(data[smallest], nullptr));
        total -= std::exchange(cap[smallest], 0);
      }
    }
  };

  static SpareList &Spares() {
    static thread_local SpareList spares;
    return spares;
  }

  bool Allocate(size_t n) {
    uint8_t *p = nullptr;
    size_t got = 0;
    if (n >= kSpareMin && Spares().Take(n, &p, &got)) {
      data_ = p;
      cap_ = got;
      return true;
    }
    p = static_cast<uint8_t *>(std::malloc(n));
    if (p == nullptr) return false;
    data_ = p;
    cap_ = n;
    return true;
  }

  uint8_t *data_ = nullptr;
  size_t cap_ = 0;
};

// A buffer reads land in, shared by the parcels of the frames read into
// it: each holds a reference, so its frames need no copy, and the bytes go
// back (to the spares) with the last reference. Counted atomically: a
// parcel may be destroyed on another thread than the one that read it.
class SharedBuffer {
 public:
  // A buffer of at least n bytes, with one reference; nullptr when memory
  // runs out.
  static SharedBuffer *Create(size_t n) {
    auto *b = new (std::nothrow) SharedBuffer;
    if (b == nullptr) return nullptr;
    if (!b->bytes_.Reserve(n, 0)) {
      delete b;
      return nullptr;
    }
    return b;
  }
  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // True while the caller's reference is the only one.
  bool Unique() const { return refs_.load(std::memory_order_acquire) == 1; }
  uint8_t *data() const { return bytes_.data(); }
  size_t capacity() const { return bytes_.capacity(); }
  // Gives the bytes away; only while Unique(). The buffer is then empty.
  FrameBuffer Take() { return std::move(bytes_); }

 private:
  SharedBuffer() = default;
  ~SharedBuffer() = default;
  FrameBuffer bytes_;
  std::atomic<size_t> refs_{1};
};

}  // namespace rpc
}  // namespace velmora

#endif
