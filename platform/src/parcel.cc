// Parcels: a sequence of typed values in one buffer that is also the frame
// sent on the wire.
//
// The buffer starts with kFrameHeaderSize bytes reserved for the frame
// header, so ParcelFrame() hands the transport header + payload for a single
// write. The payload is a sequence of records, each a 1-byte tag and its
// value, integers little-endian:
//
//   kTagInt32       4-byte value
//   kTagBool        1 byte, 0 or 1
//   kTagString      u32 length, bytes (no NUL; the reader adds one)
//   kTagBundle      u32 length, BundleEncode() bytes
//   kTagArrayCount  4-byte value, 0 .. kMaxValueSize
//   kTagByteRun     u32 count (>= 1), count raw bytes
//
// Consecutive write_byte and write_bytes calls grow one byte run, so N bytes
// cost N + 5 bytes however they were written. While the run is open its
// count is stale: each byte is a store and a compare, a block one copy,
// and Seal() patches the count before anything looks at it (the frame being
// taken, a read, or the next value ending the run). read_byte takes one byte
// of the run being read, with one compare against its end; read_bytes takes
// a block of it with one bounds check and one copy, and walks on into the
// runs that follow only when the block goes past this one (a received frame
// may hold adjacent runs). A failed read changes neither the out value nor
// the read position. Writes that would exceed the limits of parcel_internal.h, which
// a receiver would refuse, fail with RPC_PORT_ERROR_INVALID_PARAMETER.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "bundle_codec.h"
#include "copy_bytes.h"
#include "dlog.h"
#include "parcel_buffer.h"
#include "parcel_internal.h"
#include "rpc_port.h"

#define PARCEL_LOG_TAG "RPC_PORT"
#define PARCEL_ERROR_IN(func, fmt, ...) dlog_print(DLOG_ERROR, PARCEL_LOG_TAG, "%s: " fmt, func, ##__VA_ARGS__)
#define PARCEL_ERROR(fmt, ...) PARCEL_ERROR_IN(__func__, fmt, ##__VA_ARGS__)

namespace velmora {
namespace rpc {

namespace {

enum Tag : uint8_t {
  kTagInt32 = 1,
  kTagBool = 2,
  kTagString = 3,
  kTagBundle = 4,
  kTagArrayCount = 5,
  kTagByteRun = 6,
};

constexpr size_t kNone = static_cast<size_t>(-1);

inline void StoreU32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t LoadU32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// Small parcels (nearly every request, reply and event) live in one
// allocation: the Parcel itself, with its bytes inline. Larger ones move to
// a frame buffer, which can also be a received frame taken over whole.
constexpr size_t kInlineSize = 240;

struct Parcel {
  Parcel() = default;
  ~Parcel() {
    if (shared != nullptr) shared->Unref();
  }
  Parcel(const Parcel &) = delete;
  Parcel &operator=(const Parcel &) = delete;

  // inline_buf, heap.data(), or this parcel's frame in shared: frame
  // header, then the payload records
  uint8_t *data = inline_buf;
  size_t size = kFrameHeaderSize;
  size_t cap = kInlineSize;
  size_t read_pos = kFrameHeaderSize;
  size_t read_run = kNone;   // offset of the byte run being read
  size_t read_end = 0;       // end of the bytes of that run known when it was entered; 0 without one
  size_t write_run = kNone;  // offset of the byte run that ends the buffer, while the last write was a byte
  size_t byte_end = 0;       // the open run may grow in place while size is below this; 0 without one
  FrameBuffer heap;
  // The read buffer data lies in, referenced; null when the bytes are the
  // parcel's own. Its bytes past the frame belong to other parcels, so the
  // capacity is the frame's size and anything appended moves the parcel to
  // bytes of its own first.
  SharedBuffer *shared = nullptr;
  uint8_t inline_buf[kInlineSize];

  size_t PayloadSize() const { return size - kFrameHeaderSize; }
  bool Room(size_t n) const { return n <= kMaxParcelSize - PayloadSize(); }

  // Makes room for n more bytes and returns where they go (size grows by
  // n); nullptr when memory runs out, with nothing changed.
  uint8_t *Append(size_t n) {
    if (n > cap - size && !Grow(size + n)) return nullptr;
    uint8_t *at = data + size;
    size += n;
    return at;
  }

  // Doubles the capacity, or makes it want and a little more: a large
  // value is mostly followed by a few small ones, which then need no copy.
  bool Grow(size_t want) {
    size_t new_cap = std::max(want + kInlineSize, 2 * cap);
    if (data == inline_buf) {
      if (!heap.Reserve(new_cap, 0)) return false;
      std::memcpy(heap.data(), inline_buf, size);
    } else if (shared != nullptr) {
      if (!heap.Reserve(new_cap, 0)) return false;
      velmora::CopyBytes(heap.data(), data, size);
      shared->Unref();
      shared = nullptr;
    } else if (!heap.Reserve(new_cap, size)) {
      return false;
    }
    data = heap.data();
    cap = heap.capacity();
    return true;
  }

  // Lets the open byte run grow in place up to the capacity or the parcel
  // limit, whichever comes first.
  void SetByteEnd() { byte_end = std::min(cap, kFrameHeaderSize + kMaxParcelSize); }

  // Writes the open byte run's count; the run stays open.
  void Seal() {
    if (write_run != kNone) StoreU32(&data[write_run + 1], static_cast<uint32_t>(size - write_run - 5));
  }

  // Closes the open byte run after another value was appended (its count
  // already sealed).
  void EndRun() {
    write_run = kNone;
    byte_end = 0;
  }

  // Unread bytes of the byte run being read, which may have grown since it
  // was entered if it is also the run being written; refreshes read_end.
  size_t RunLeft() {
    if (read_run == kNone) return 0;
    Seal();
    read_end = read_run + 5 + LoadU32(&data[read_run + 1]);
    return read_end - read_pos;
  }

  // Appends a record of tag and a 4-byte value; false when memory runs out.
  bool Put32(uint8_t tag, uint32_t value) {
    Seal();
    uint8_t *at = Append(5);
    if (at == nullptr) return false;
    at[0] = tag;
    StoreU32(at + 1, value);
    EndRun();
    return true;
  }

  // Finds a record of tag with at least fixed value bytes at the read
  // position; the value's offset, or kNone.
  size_t Peek(uint8_t tag, size_t fixed) {
    if (RunLeft() != 0) return kNone;
    Seal();
    if (size - read_pos < 1 + fixed || data[read_pos] != tag) return kNone;
    return read_pos + 1;
  }

  void Advance(size_t to) {
    read_pos = to;
    read_run = kNone;
    read_end = 0;
  }
};

const uint8_t *ParcelFrame(Parcel *parcel, size_t *frame_size) {
  parcel->Seal();
  StoreU32(parcel->data, static_cast<uint32_t>(parcel->PayloadSize()));
  *frame_size = parcel->size;
  return parcel->data;
}

uint32_t FramePayloadSize(const uint8_t *header) { return LoadU32(header); }

namespace {

// Checks the payload records of a received frame; the reason on failure.
const char *CheckRecords(const uint8_t *data, size_t size, size_t *bad_offset) {
  size_t pos = kFrameHeaderSize;
  while (pos < size) {
    *bad_offset = pos;
    uint8_t tag = data[pos++];
    size_t left = size - pos;
    switch (tag) {
      case kTagInt32:
        if (left < 4) return "truncated int32";
        pos += 4;
        break;
      case kTagBool:
        if (left < 1) return "truncated bool";
        if (data[pos] > 1) return "bool neither 0 nor 1";
        pos += 1;
        break;
      case kTagString:
      case kTagBundle: {
        if (left < 4) return "truncated length";
        uint32_t len = LoadU32(data + pos);
        pos += 4;
        left -= 4;
        if (len > kMaxValueSize) return "value over the size limit";
        if (len > left) return "length beyond the frame";
        if (tag == kTagString) {
          if (std::memchr(data + pos, '\0', len) != nullptr) return "NUL inside a string";
        } else if (!BundleValid(data + pos, len)) {
          return "malformed bundle";
        }
        pos += len;
        break;
      }
      case kTagArrayCount: {
        if (left < 4) return "truncated array count";
        int32_t count = static_cast<int32_t>(LoadU32(data + pos));
        pos += 4;
        if (count < 0 || static_cast<size_t>(count) > kMaxValueSize) return "array count out of range";
        // Every element takes at least one byte.
        if (static_cast<size_t>(count) > left - 4) return "array count beyond the frame";
        break;
      }
      case kTagByteRun: {
        if (left < 4) return "truncated byte run";
        uint32_t count = LoadU32(data + pos);
        pos += 4;
        if (count == 0) return "empty byte run";
        if (count > left - 4) return "byte run beyond the frame";
        pos += count;
        break;
      }
      default:
        return "unknown tag";
    }
  }
  return nullptr;
}

}  // namespace

namespace {

// Checks a received frame (header + payload); false, logged, when it is
// malformed or oversized.
bool CheckFrame(const uint8_t *frame, size_t size) {
  if (size < kFrameHeaderSize) {
    PARCEL_ERROR("frame of %zu bytes has no header", size);
    return false;
  }
  size_t payload = size - kFrameHeaderSize;
  if (payload > kMaxParcelSize || FramePayloadSize(frame) != payload) {
    PARCEL_ERROR("frame header says %u bytes, frame holds %zu (limit %zu)", FramePayloadSize(frame), payload,
                 kMaxParcelSize);
    return false;
  }
  size_t bad_offset = 0;
  if (const char *why = CheckRecords(frame, size, &bad_offset)) {
    PARCEL_ERROR("malformed parcel: %s at payload offset %zu", why, bad_offset - kFrameHeaderSize);
    return false;
  }
  return true;
}

// A parcel holding a copy of size bytes.
Parcel *CopyOf(const uint8_t *frame, size_t size) {
  Parcel *parcel = new (std::nothrow) Parcel;
  if (parcel == nullptr) return nullptr;
  if (size > kInlineSize && !parcel->Grow(size)) {
    delete parcel;
    return nullptr;
  }
  velmora::CopyBytes(parcel->data, frame, size);
  parcel->size = size;
  return parcel;
}

}  // namespace

Parcel *ParcelAdoptFrame(FrameBuffer &&frame, size_t size) {
  if (!CheckFrame(frame.data(), size)) return nullptr;
  if (size <= kInlineSize) return CopyOf(frame.data(), size);
  Parcel *parcel = new (std::nothrow) Parcel;
  if (parcel == nullptr) return nullptr;
  parcel->heap = std::move(frame);
  parcel->data = parcel->heap.data();
  parcel->size = size;
  parcel->cap = parcel->heap.capacity();
  return parcel;
}

Parcel *ParcelAdoptFrame(std::vector<uint8_t> &&frame) {
  FrameBuffer buffer;
  if (!buffer.Reserve(std::max<size_t>(frame.size(), 1), 0)) return nullptr;
  if (!frame.empty()) velmora::CopyBytes(buffer.data(), frame.data(), frame.size());
  return ParcelAdoptFrame(std::move(buffer), frame.size());
}

Parcel *ParcelCopyFrame(const uint8_t *frame, size_t size) {
  if (!CheckFrame(frame, size)) return nullptr;
  return CopyOf(frame, size);
}

Parcel *ParcelShareFrame(SharedBuffer *buffer, size_t offset, size_t size) {
  uint8_t *frame = buffer->data() + offset;
  if (!CheckFrame(frame, size)) return nullptr;
  if (size <= kInlineSize) return CopyOf(frame, size);
  Parcel *parcel = new (std::nothrow) Parcel;
  if (parcel == nullptr) return nullptr;
  buffer->Ref();
  parcel->shared = buffer;
  parcel->data = frame;
  parcel->size = size;
  parcel->cap = size;
  return parcel;
}

}  // namespace rpc
}  // namespace velmora

using velmora::rpc::kMaxValueSize;
using velmora::rpc::kNone;
using velmora::rpc::Parcel;

namespace {

inline Parcel *P(rpc_port_parcel_h h) { return static_cast<Parcel *>(h); }

}  // namespace

extern "C" {

int rpc_port_parcel_create(rpc_port_parcel_h *h) {
  if (h == nullptr) {
    PARCEL_ERROR("NULL out pointer");
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  Parcel *parcel = new (std::nothrow) Parcel;
  if (parcel == nullptr) return RPC_PORT_ERROR_OUT_OF_MEMORY;
  *h = parcel;
  return RPC_PORT_ERROR_NONE;
}

int rpc_port_parcel_destroy(rpc_port_parcel_h h) {
  if (h == nullptr) return RPC_PORT_ERROR_INVALID_PARAMETER;
  delete P(h);
  return RPC_PORT_ERROR_NONE;
}

// ---- writing ----

namespace {

int PutRecord(rpc_port_parcel_h h, uint8_t tag, uint32_t value, const char *what) {
  if (h == nullptr) {
    PARCEL_ERROR("NULL parcel writing %s", what);
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  Parcel *p = P(h);
  if (!p->Room(5)) {
    PARCEL_ERROR("parcel full writing %s", what);
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  return p->Put32(tag, value) ? RPC_PORT_ERROR_NONE : RPC_PORT_ERROR_OUT_OF_MEMORY;
}

}  // namespace

namespace {

// write_byte when the open run cannot simply grow in place: no parcel, no
// open run, or the run at the end of the capacity or at the parcel limit.
// Kept out of line so the in-place path saves no registers.
__attribute__((noinline)) int WriteByteSlow(rpc_port_parcel_h h, char b) {
  if (h == nullptr) {
    PARCEL_ERROR_IN("rpc_port_parcel_write_byte", "NULL parcel");
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  Parcel *p = P(h);
  if (p->write_run != kNone) {
    // The open run is at the end of the capacity or at the parcel limit.
    if (!p->Room(1)) {
      PARCEL_ERROR_IN("rpc_port_parcel_write_byte", "parcel full");
      return RPC_PORT_ERROR_INVALID_PARAMETER;
    }
    uint8_t *at = p->Append(1);
    if (at == nullptr) return RPC_PORT_ERROR_OUT_OF_MEMORY;
    *at = static_cast<uint8_t>(b);
    p->SetByteEnd();
    return RPC_PORT_ERROR_NONE;
  }
  if (!p->Room(6)) {
    PARCEL_ERROR_IN("rpc_port_parcel_write_byte", "parcel full");
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  size_t run = p->size;
  uint8_t *at = p->Append(6);
  if (at == nullptr) return RPC_PORT_ERROR_OUT_OF_MEMORY;
  at[0] = velmora::rpc::kTagByteRun;
  velmora::rpc::StoreU32(at + 1, 1);
  at[5] = static_cast<uint8_t>(b);
  p->write_run = run;
  p->SetByteEnd();
  return RPC_PORT_ERROR_NONE;
}

}  // namespace

int rpc_port_parcel_write_byte(rpc_port_parcel_h h, char b) {
  if (h != nullptr) {
    Parcel *p = P(h);
    if (p->size < p->byte_end) {
      p->data[p->size++] = static_cast<uint8_t>(b);
      return RPC_PORT_ERROR_NONE;
    }
  }
  return WriteByteSlow(h, b);
}

int rpc_port_parcel_write_bytes(rpc_port_parcel_h h, const void *buf, unsigned int size) {
  if (h == nullptr || (buf == nullptr && size > 0)) {
    PARCEL_ERROR("NULL %s", h == nullptr ? "parcel" : "buffer");
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  if (size == 0) return RPC_PORT_ERROR_NONE;
  Parcel *p = P(h);
  // The bytes join the open run, as write_byte's would, or start a new one.
  const bool open = p->write_run != kNone;
  const size_t need = (open ? 0 : 5) + static_cast<size_t>(size);
  if (!p->Room(need)) {
    PARCEL_ERROR("parcel full writing %u bytes", size);
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  const size_t run = p->size;
  uint8_t *at = p->Append(need);
  if (at == nullptr) return RPC_PORT_ERROR_OUT_OF_MEMORY;
  if (!open) {
    at[0] = velmora::rpc::kTagByteRun;
    at += 5;  // the count is written when the run is sealed
    p->write_run = run;
  }
  velmora::CopyBytes(at, buf, size);
  p->SetByteEnd();
  return RPC_PORT_ERROR_NONE;
}

int rpc_port_parcel_write_bool(rpc_port_parcel_h h, bool b) {
  if (h == nullptr) {
    PARCEL_ERROR("NULL parcel writing bool");
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  Parcel *p = P(h);
  if (!p->Room(2)) {
    PARCEL_ERROR("parcel full writing bool");
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  p->Seal();
  uint8_t *at = p->Append(2);
  if (at == nullptr) return RPC_PORT_ERROR_OUT_OF_MEMORY;
  at[0] = velmora::rpc::kTagBool;
  at[1] = b ? 1 : 0;
  p->EndRun();
  return RPC_PORT_ERROR_NONE;
}

int rpc_port_parcel_write_int32(rpc_port_parcel_h h, int i) {
  return PutRecord(h, velmora::rpc::kTagInt32, static_cast<uint32_t>(i), "int32");
}

int rpc_port_parcel_write_array_count(rpc_port_parcel_h h, int count) {
  if (count < 0 || static_cast<size_t>(count) > kMaxValueSize) {
    PARCEL_ERROR("array count %d out of range", count);
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  return PutRecord(h, velmora::rpc::kTagArrayCount, static_cast<uint32_t>(count), "array count");
}

int rpc_port_parcel_write_string(rpc_port_parcel_h h, const char *str) {
  if (h == nullptr || str == nullptr) {
    PARCEL_ERROR("NULL %s", h == nullptr ? "parcel" : "string");
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  Parcel *p = P(h);
  size_t len = std::strlen(str);
  if (len > kMaxValueSize || !p->Room(5 + len)) {
    PARCEL_ERROR("string of %zu bytes over the size limit", len);
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  p->Seal();
  uint8_t *at = p->Append(5 + len);
  if (at == nullptr) return RPC_PORT_ERROR_OUT_OF_MEMORY;
  at[0] = velmora::rpc::kTagString;
  velmora::rpc::StoreU32(at + 1, static_cast<uint32_t>(len));
  velmora::CopyBytes(at + 5, str, len);
  p->EndRun();
  return RPC_PORT_ERROR_NONE;
}

int rpc_port_parcel_write_bundle(rpc_port_parcel_h h, bundle *b) {
  if (h == nullptr || b == nullptr) {
    PARCEL_ERROR("NULL %s", h == nullptr ? "parcel" : "bundle");
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  Parcel *p = P(h);
  size_t len = velmora::BundleEncodedSize(b);
  if (len > kMaxValueSize || !p->Room(5 + len)) {
    PARCEL_ERROR("bundle of %zu bytes over the size limit", len);
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  p->Seal();
  uint8_t *at = p->Append(5 + len);
  if (at == nullptr) return RPC_PORT_ERROR_OUT_OF_MEMORY;
  at[0] = velmora::rpc::kTagBundle;
  velmora::rpc::StoreU32(at + 1, static_cast<uint32_t>(len));
  velmora::BundleEncodeTo(b, at + 5);
  p->EndRun();
  return RPC_PORT_ERROR_NONE;
}

int rpc_port_parcel_write(rpc_port_parcel_h h, rpc_port_parcelable_t *parcelable, void *data) {
  if (h == nullptr || parcelable == nullptr || parcelable->to == nullptr) {
    PARCEL_ERROR("NULL parcel or parcelable");
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  parcelable->to(h, data);
  return RPC_PORT_ERROR_NONE;
}

// ---- reading ----

namespace {

// read_byte past what is known of the run being read: a NULL argument, the
// run grown since (the parcel is also being written), or the next run.
__attribute__((noinline)) int ReadByteSlow(rpc_port_parcel_h h, char *b) {
  if (h == nullptr || b == nullptr) {
    PARCEL_ERROR_IN("rpc_port_parcel_read_byte", "NULL argument");
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  Parcel *p = P(h);
  if (p->RunLeft() != 0) {
    *b = static_cast<char>(p->data[p->read_pos++]);
    return RPC_PORT_ERROR_NONE;
  }
  p->Seal();
  size_t pos = p->read_pos;
  if (p->size - pos < 6 || p->data[pos] != velmora::rpc::kTagByteRun || velmora::rpc::LoadU32(&p->data[pos + 1]) == 0) {
    PARCEL_ERROR_IN("rpc_port_parcel_read_byte", "no byte at the read position");
    return RPC_PORT_ERROR_IO_ERROR;
  }
  *b = static_cast<char>(p->data[pos + 5]);
  p->read_run = pos;
  p->read_pos = pos + 6;
  p->read_end = pos + 5 + velmora::rpc::LoadU32(&p->data[pos + 1]);
  return RPC_PORT_ERROR_NONE;
}

}  // namespace

int rpc_port_parcel_read_byte(rpc_port_parcel_h h, char *b) {
  if (h != nullptr && b != nullptr) {
    Parcel *p = P(h);
    if (p->read_pos < p->read_end) {
      *b = static_cast<char>(p->data[p->read_pos++]);
      return RPC_PORT_ERROR_NONE;
    }
  }
  return ReadByteSlow(h, b);
}

int rpc_port_parcel_read_bytes(rpc_port_parcel_h h, void *buf, unsigned int size) {
  if (h == nullptr || (buf == nullptr && size > 0)) {
    PARCEL_ERROR("NULL argument");
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  if (size == 0) return RPC_PORT_ERROR_NONE;
  Parcel *p = P(h);
  uint8_t *out = static_cast<uint8_t *>(buf);
  const size_t left = p->RunLeft();
  if (size <= left) {
    velmora::CopyBytes(out, p->data + p->read_pos, size);
    p->read_pos += size;
    return RPC_PORT_ERROR_NONE;
  }
  // The bytes go on into the runs that follow (a writer may have split
  // them): check that they all are there, then copy.
  p->Seal();
  size_t need = size - left;
  size_t pos = p->read_pos + left;
  size_t last_run = kNone;
  while (need > 0) {
    uint32_t count = 0;
    if (p->size - pos < 6 || p->data[pos] != velmora::rpc::kTagByteRun ||
        (count = velmora::rpc::LoadU32(&p->data[pos + 1])) == 0) {
      PARCEL_ERROR("%u bytes asked, fewer at the read position", size);
      return RPC_PORT_ERROR_IO_ERROR;
    }
    last_run = pos;
    pos += 5 + std::min<size_t>(count, need);
    need -= std::min<size_t>(count, need);
  }
  velmora::CopyBytes(out, p->data + p->read_pos, left);
  out += left;
  pos = p->read_pos + left;
  need = size - left;
  while (need > 0) {
    size_t take = std::min<size_t>(velmora::rpc::LoadU32(&p->data[pos + 1]), need);
    velmora::CopyBytes(out, p->data + pos + 5, take);
    out += take;
    need -= take;
    pos += 5 + take;
  }
  p->read_run = last_run;
  p->read_pos = pos;
  p->read_end = last_run + 5 + velmora::rpc::LoadU32(&p->data[last_run + 1]);
  return RPC_PORT_ERROR_NONE;
}

int rpc_port_parcel_read_bool(rpc_port_parcel_h h, bool *b) {
  if (h == nullptr || b == nullptr) {
    PARCEL_ERROR("NULL argument");
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  Parcel *p = P(h);
  size_t at = p->Peek(velmora::rpc::kTagBool, 1);
  if (at == kNone) {
    PARCEL_ERROR("no bool at the read position");
    return RPC_PORT_ERROR_IO_ERROR;
  }
  *b = p->data[at] != 0;
  p->Advance(at + 1);
  return RPC_PORT_ERROR_NONE;
}

namespace {

int ReadInt(rpc_port_parcel_h h, uint8_t tag, int *out, const char *what) {
  if (h == nullptr || out == nullptr) {
    PARCEL_ERROR("NULL argument reading %s", what);
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  Parcel *p = P(h);
  size_t at = p->Peek(tag, 4);
  if (at == kNone) {
    PARCEL_ERROR("no %s at the read position", what);
    return RPC_PORT_ERROR_IO_ERROR;
  }
  *out = static_cast<int32_t>(velmora::rpc::LoadU32(&p->data[at]));
  p->Advance(at + 4);
  return RPC_PORT_ERROR_NONE;
}

// Finds a length-prefixed record of tag at the read position; its bytes and
// length, or false.
bool PeekSized(Parcel *p, uint8_t tag, size_t *at, size_t *len) {
  size_t pos = p->Peek(tag, 4);
  if (pos == kNone) return false;
  size_t n = velmora::rpc::LoadU32(&p->data[pos]);
  if (n > p->size - pos - 4) return false;
  *at = pos + 4;
  *len = n;
  return true;
}

}  // namespace

int rpc_port_parcel_read_int32(rpc_port_parcel_h h, int *i) { return ReadInt(h, velmora::rpc::kTagInt32, i, "int32"); }

int rpc_port_parcel_read_array_count(rpc_port_parcel_h h, int *count) {
  return ReadInt(h, velmora::rpc::kTagArrayCount, count, "array count");
}

int rpc_port_parcel_read_string(rpc_port_parcel_h h, char **str) {
  if (h == nullptr || str == nullptr) {
    PARCEL_ERROR("NULL argument");
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  Parcel *p = P(h);
  size_t at = 0, len = 0;
  if (!PeekSized(p, velmora::rpc::kTagString, &at, &len)) {
    PARCEL_ERROR("no string at the read position");
    return RPC_PORT_ERROR_IO_ERROR;
  }
  const uint8_t *bytes = p->data + at;
  if (std::memchr(bytes, '\0', len) != nullptr) {
    PARCEL_ERROR("string holds a NUL byte");
    return RPC_PORT_ERROR_IO_ERROR;
  }
  char *copy = static_cast<char *>(std::malloc(len + 1));
  if (copy == nullptr) return RPC_PORT_ERROR_OUT_OF_MEMORY;
  velmora::CopyBytes(copy, bytes, len);
  copy[len] = '\0';
  *str = copy;
  p->Advance(at + len);
  return RPC_PORT_ERROR_NONE;
}

int rpc_port_parcel_read_bundle(rpc_port_parcel_h h, bundle **b) {
  if (h == nullptr || b == nullptr) {
    PARCEL_ERROR("NULL argument");
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  Parcel *p = P(h);
  size_t at = 0, len = 0;
  if (!PeekSized(p, velmora::rpc::kTagBundle, &at, &len)) {
    PARCEL_ERROR("no bundle at the read position");
    return RPC_PORT_ERROR_IO_ERROR;
  }
  // Every bundle record in a parcel is well formed: BundleEncode wrote it,
  // or the frame's check accepted it on receipt.
  bundle *decoded = velmora::BundleDecodeValid(p->data + at, len);
  if (decoded == nullptr) {
    PARCEL_ERROR("no memory for a bundle of %zu bytes", len);
    return RPC_PORT_ERROR_OUT_OF_MEMORY;
  }
  *b = decoded;
  p->Advance(at + len);
  return RPC_PORT_ERROR_NONE;
}

int rpc_port_parcel_read(rpc_port_parcel_h h, rpc_port_parcelable_t *parcelable, void *data) {
  if (h == nullptr || parcelable == nullptr || parcelable->from == nullptr) {
    PARCEL_ERROR("NULL parcel or parcelable");
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  parcelable->from(h, data);
  return RPC_PORT_ERROR_NONE;
}

}  // extern "C"
