// Internal interface between the parcel encoding (parcel.cc) and the
// transport's ports (rpc_port_port.cc). Not installed.
#ifndef VELMORA_PLATFORM_PARCEL_INTERNAL_H
#define VELMORA_PLATFORM_PARCEL_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "parcel_buffer.h"

namespace velmora {
namespace rpc {

// Stated limits, enforced on receipt. A parcel is at most kMaxParcelSize
// payload bytes; a string, an encoded bundle or an array count inside it is
// at most kMaxValueSize.
constexpr size_t kMaxValueSize = 16u * 1024u * 1024u;
constexpr size_t kMaxParcelSize = kMaxValueSize + 1024u * 1024u;

// Every frame on the wire is a 4-byte little-endian payload length followed
// by the payload.
constexpr size_t kFrameHeaderSize = 4;

struct Parcel;  // what an rpc_port_parcel_h points to

// Fills in the frame header and returns the whole frame (header + payload)
// of a parcel, ready to be written with one system call. The bytes stay
// owned by the parcel and are valid until the parcel changes.
const uint8_t *ParcelFrame(Parcel *parcel, size_t *frame_size);

// Takes over a received frame (header + payload in the first size bytes of
// frame, the header's length equal to size - kFrameHeaderSize), checks its
// whole structure against what it holds and against the limits, and returns
// a parcel positioned at its first value; nullptr when the frame is
// malformed or oversized (the caller then closes the connection).
Parcel *ParcelAdoptFrame(FrameBuffer &&frame, size_t size);
// The same for a frame held in a vector (tests and tools).
Parcel *ParcelAdoptFrame(std::vector<uint8_t> &&frame);

// The same for a frame the caller keeps: its size bytes are checked and
// copied (into the parcel's own allocation when they are few).
Parcel *ParcelCopyFrame(const uint8_t *frame, size_t size);

// The same for the frame at offset in a shared read buffer: the parcel
// holds a reference to the buffer and reads the frame where it lies (a
// small frame is copied into the parcel instead).
Parcel *ParcelShareFrame(SharedBuffer *buffer, size_t offset, size_t size);

// Reads the payload length out of a frame header (kFrameHeaderSize bytes).
uint32_t FramePayloadSize(const uint8_t *header);

}  // namespace rpc
}  // namespace velmora

#endif
