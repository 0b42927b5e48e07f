// One end of a socket carrying frames: what an rpc_port_h points to.
// Not installed.
#ifndef VELMORA_PLATFORM_RPC_PORT_PORT_H
#define VELMORA_PLATFORM_RPC_PORT_PORT_H

#include <Ecore.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <utility>
#include <vector>

#include <rpc_port.h>

#include "parcel_internal.h"

namespace velmora {
namespace rpc {

struct Port;

// The connection a port belongs to (a proxy, or one connection of a stub).
class PortOwner {
 public:
  // The port's descriptor is readable and/or writable (from the main loop).
  virtual void OnPortEvent(Port *port, bool readable, bool writable) = 0;
  // A send or a blocking read on the port failed, from inside an API call:
  // end the connection now and report it later from the main loop.
  virtual void OnPortFailure(Port *port) = 0;
  // Bytes were queued on the port for sending (from inside Send). An owner
  // that keeps a budget of what its ports hold may close a port here.
  virtual void OnQueued(Port *) {}

 protected:
  ~PortOwner() = default;
};

// Bound of what one connection may queue for sending before it is closed.
constexpr size_t kMaxQueuedOut = 64u * 1024u * 1024u;
// Bound of parcels received but not yet taken, per port.
constexpr size_t kMaxQueuedIn = 64u * 1024u * 1024u;

enum class ReadResult { kOk, kClosed, kBad };

struct Port {
  static constexpr uint32_t kMagic = 0x76706f72;  // "vpor"

  explicit Port(rpc_port_port_type_e t) : type(t) {}
  ~Port();
  Port(const Port &) = delete;
  Port &operator=(const Port &) = delete;

  // Takes fd and watches it from the main loop. false when no handler could
  // be added (fd is then closed).
  bool Open(int fd, PortOwner *owner);
  // Stops watching and closes the descriptor. Parcels already received stay
  // queued; nothing queued for sending is kept.
  void Close();
  bool open() const { return fd >= 0; }
  void DropQueue();

  // Reads what the socket holds without blocking (at most about budget
  // bytes, or until it is empty when drain is set) and queues every whole
  // parcel. kClosed on end of stream or error, kBad on a malformed frame.
  // *more, when given, tells whether it stopped at the budget with bytes
  // perhaps still waiting.
  ReadResult ReadAvailable(size_t budget, bool drain, bool *more = nullptr);

  // Sends one frame, queueing what the socket cannot take now.
  int Send(const uint8_t *data, size_t size);
  // Writes out what is queued without blocking; false on error.
  bool FlushNonBlocking();
  // Blocks until one whole parcel has been received, having first written
  // out everything queued; RPC_PORT_ERROR_* on failure.
  int ReadParcelBlocking(Parcel **parcel);

  // The oldest queued parcel (now the caller's), or nullptr.
  Parcel *Pop();
  bool HasQueued() const { return queue_head_ < queue_.size(); }
  // What the port holds in memory: parcels received and not taken, the
  // buffer of a frame partly received, and what waits to be sent.
  size_t HeldBytes() const { return queued_bytes_ + std::max(in_.capacity(), in_end_) + out_pending_; }
  // Whether a frame has begun to arrive and its rest has not.
  bool HasPartialFrame() const { return in_end_ > in_start_; }

  const uint32_t magic = kMagic;
  const rpc_port_port_type_e type;
  int fd = -1;
  Ecore_Fd_Handler *handler = nullptr;
  PortOwner *owner = nullptr;
  // Counts Pop() calls, so a dispatcher can tell whether a handler took
  // the parcel it was told about.
  uint64_t pops = 0;

 private:
  // Reads once into the shared scratch buffer, or behind a partial frame,
  // and queues every whole parcel; recv's result (EINTR retried). *filled
  // tells whether the read took all the room it had, *bad whether a frame
  // was malformed.
  ssize_t ReadOnce(int flags, bool *filled, bool *bad);
  // Queues the whole frames of data[*start, end), advancing *start past
  // them; false on a malformed frame or one over the queue bound.
  bool ParseFrames(const uint8_t *data, size_t *start, size_t end);
  bool Queue(size_t total);
  // Room behind a partial frame; false, logged, when memory runs out.
  bool EnsureRoom();
  void WatchWrite(bool on);
  bool FlushBlocking();
  // Appends bytes to the send queue: into the last chunk when they fit its
  // room, else into a chunk of their own; false when memory runs out.
  bool QueueOut(const uint8_t *data, size_t size);
  // Writes out the queue with sendmsg over several chunks at a time until
  // it is empty or (with MSG_DONTWAIT) the socket is full; false on error,
  // logged with what.
  bool FlushQueue(int flags, const char *what);
  void DropOut();

  FrameBuffer in_;  // only while a partial frame waits for its rest
  size_t in_start_ = 0;
  size_t in_end_ = 0;
  size_t in_want_ = 0;  // size of the frame being received, once known
  std::vector<std::pair<Parcel *, size_t>> queue_;
  size_t queue_head_ = 0;
  size_t queued_bytes_ = 0;
  // What the socket could not take yet: chunks written in order, each
  // freed once sent, so a long queue is never reallocated or moved.
  struct OutChunk {
    FrameBuffer bytes;
    size_t size = 0;
  };
  std::vector<OutChunk> out_;
  size_t out_first_ = 0;    // first chunk not fully sent
  size_t out_head_ = 0;     // bytes of it already sent
  size_t out_pending_ = 0;  // bytes queued and not sent
  bool watching_write_ = false;
};

// The port behind a handle, or nullptr when it is not one.
Port *AsPort(rpc_port_h handle);

// Applies VELMORA_RPC_REPLY_TIMEOUT_MS to blocking reads and writes of fd.
void SetReplyTimeout(int fd);

}  // namespace rpc
}  // namespace velmora

#endif
