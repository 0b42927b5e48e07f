#include "rpc_port_port.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <dlog.h>

#include "copy_bytes.h"

namespace velmora {
namespace rpc {
namespace {

const char kTag[] = "RPC_PORT";
constexpr size_t kReadChunk = 64u * 1024u;
// The shared buffer reads land in: a burst of frames (audio blocks, events)
// comes in a few reads rather than one per frame.
constexpr size_t kScratchSize = 256u * 1024u;
constexpr size_t kMinRoom = 16u * 1024u;
constexpr int kDefaultReplyTimeoutMs = 25000;
// Send queue: frames smaller than a chunk share one; sendmsg takes up to
// kOutIov chunks at once.
constexpr size_t kOutChunk = 64u * 1024u;
constexpr size_t kOutIov = 16;
constexpr size_t kMainSendBuffer = 4u * 1024u * 1024u;

Eina_Bool OnPortFd(void *data, Ecore_Fd_Handler *handler) {
  Port *port = static_cast<Port *>(data);
  bool readable = ecore_main_fd_handler_active_get(handler, ECORE_FD_READ);
  bool writable = ecore_main_fd_handler_active_get(handler, ECORE_FD_WRITE);
  port->owner->OnPortEvent(port, readable, writable);
  return ECORE_CALLBACK_RENEW;
}

int ReplyTimeoutMs() {
  const char *env = std::getenv("VELMORA_RPC_REPLY_TIMEOUT_MS");
  if (env == nullptr || env[0] == '\0') return kDefaultReplyTimeoutMs;
  char *end = nullptr;
  long v = std::strtol(env, &end, 10);
  if (*end != '\0' || v < 0 || v > 24L * 3600 * 1000) return kDefaultReplyTimeoutMs;
  return static_cast<int>(v);
}

}  // namespace

void SetReplyTimeout(int fd) {
  int ms = ReplyTimeoutMs();
  if (ms == 0) return;  // wait forever
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

Port *AsPort(rpc_port_h handle) {
  Port *port = static_cast<Port *>(handle);
  if (port == nullptr || port->magic != Port::kMagic) return nullptr;
  return port;
}

Port::~Port() {
  Close();
  DropQueue();
}

bool Port::Open(int new_fd, PortOwner *new_owner) {
  owner = new_owner;
  if (type == RPC_PORT_PORT_MAIN) {
    // Requests and audio blocks: let the kernel hold a large one, or a run
    // of them, that the peer has not read yet, as far as the system allows
    // (it clamps the size to net.core.wmem_max); what it holds needs no
    // copy into the send queue, and memory is taken only while bytes wait.
    // Event ports keep the default: there a full socket makes the sender
    // queue a burst and write it out in a few large sends, which the
    // application then reads in a few wake-ups.
    int sndbuf = static_cast<int>(kMainSendBuffer);
    setsockopt(new_fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  }
  handler = ecore_main_fd_handler_add(new_fd, ECORE_FD_READ, OnPortFd, this, nullptr, nullptr);
  if (handler == nullptr) {
    dlog_print(DLOG_ERROR, kTag, "cannot watch descriptor %d", new_fd);
    close(new_fd);
    return false;
  }
  fd = new_fd;
  in_.Release();
  in_start_ = in_end_ = in_want_ = 0;
  watching_write_ = false;
  return true;
}

void Port::Close() {
  if (handler != nullptr) {
    ecore_main_fd_handler_del(handler);
    handler = nullptr;
  }
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
  in_.Release();
  in_start_ = in_end_ = in_want_ = 0;
  DropOut();
  watching_write_ = false;
}

void Port::DropOut() {
  std::vector<OutChunk>().swap(out_);
  out_first_ = out_head_ = out_pending_ = 0;
}

void Port::DropQueue() {
  for (size_t i = queue_head_; i < queue_.size(); ++i) rpc_port_parcel_destroy(queue_[i].first);
  queue_.clear();
  queue_head_ = 0;
  queued_bytes_ = 0;
}

Parcel *Port::Pop() {
  if (queue_head_ >= queue_.size()) return nullptr;
  std::pair<Parcel *, size_t> item = queue_[queue_head_++];
  queued_bytes_ -= item.second;
  if (queue_head_ == queue_.size()) {
    queue_.clear();
    queue_head_ = 0;
  }
  ++pops;
  return item.first;
}

bool Port::EnsureRoom() {
  // A large frame is gathered from the start of the buffer, so that the
  // buffer can become its parcel.
  if (in_start_ > 0 && (in_.capacity() - in_end_ < kMinRoom || in_want_ > kReadChunk)) {
    std::memmove(in_.data(), in_.data() + in_start_, in_end_ - in_start_);
    in_end_ -= in_start_;
    in_start_ = 0;
  }
  if (in_want_ > in_.capacity() || in_.capacity() - in_end_ < kMinRoom) {
    // Straight to the size the header gives up to kSpareMax (what is not
    // written is not resident); beyond it grow with what has arrived, so
    // a header alone commits little.
    size_t cap = in_.capacity();
    size_t grown = std::max(cap + kReadChunk, std::min(in_want_, std::max(2 * cap, kSpareMax)));
    if (!in_.Reserve(grown, in_end_)) {
      dlog_print(DLOG_ERROR, kTag, "no memory for a frame of %zu bytes on descriptor %d", in_want_, fd);
      return false;
    }
  }
  return true;
}

namespace {

// Where a port with no partial frame reads, so that an idle port holds no
// input buffer of its own. Large frames become parcels where they lie, each
// holding a reference to the buffer; small ones are copied out. A buffer
// still referenced by parcels is left to them and a new one taken. Reads
// happen on the main-loop thread, one port at a time. Never destroyed:
// ports may read until the process exits.
SharedBuffer *&ReadScratch() {
  static SharedBuffer *scratch = nullptr;
  return scratch;
}

// Frames from this size on are shared rather than copied out of it.
constexpr size_t kShareFrameMin = 4096;

}  // namespace

bool Port::ParseFrames(const uint8_t *data, size_t *start, size_t end) {
  while (end - *start >= kFrameHeaderSize) {
    uint32_t payload = FramePayloadSize(data + *start);
    if (payload > kMaxParcelSize) {
      dlog_print(DLOG_WARN, kTag, "frame of %u bytes on descriptor %d exceeds the limit of %zu", payload, fd,
                 kMaxParcelSize);
      return false;
    }
    size_t total = kFrameHeaderSize + payload;
    if (end - *start < total) {
      in_want_ = total;
      return true;
    }
    in_want_ = 0;
    Parcel *parcel = nullptr;
    if (data == in_.data() && *start == 0 && end == total && total > kReadChunk) {
      // A large frame filling the buffer: hand the buffer over.
      if (!Queue(total)) return false;
      in_end_ = 0;
      parcel = ParcelAdoptFrame(std::move(in_), total);
      *start = 0;
      end = 0;
    } else {
      if (!Queue(total)) return false;
      SharedBuffer *scratch = ReadScratch();
      if (total >= kShareFrameMin && scratch != nullptr && data == scratch->data())
        parcel = ParcelShareFrame(scratch, *start, total);
      else
        parcel = ParcelCopyFrame(data + *start, total);
      *start += total;
    }
    if (parcel == nullptr) {
      queued_bytes_ -= total;
      dlog_print(DLOG_WARN, kTag, "malformed parcel of %u bytes on descriptor %d", payload, fd);
      return false;
    }
    queue_.emplace_back(parcel, total);
  }
  return true;
}

bool Port::Queue(size_t total) {
  if (queued_bytes_ + total > kMaxQueuedIn) {
    dlog_print(DLOG_WARN, kTag, "more than %zu bytes of parcels wait on descriptor %d", kMaxQueuedIn, fd);
    return false;
  }
  queued_bytes_ += total;
  return true;
}

ssize_t Port::ReadOnce(int flags, bool *filled, bool *bad) {
  *bad = false;
  if (in_end_ > in_start_) {
    // The rest of a partial frame goes behind it; of a large one, no more
    // than its rest.
    if (!EnsureRoom()) {
      *bad = true;
      return 1;
    }
    size_t room = in_.capacity() - in_end_;
    if (in_want_ > kReadChunk && in_start_ == 0) room = std::min(room, in_want_ - in_end_);
    ssize_t r;
    do {
      r = recv(fd, in_.data() + in_end_, room, flags);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return r;
    *filled = static_cast<size_t>(r) == room;
    in_end_ += static_cast<size_t>(r);
    *bad = !ParseFrames(in_.data(), &in_start_, in_end_);
    if (!*bad && in_start_ == in_end_) {
      in_.Release();
      in_start_ = in_end_ = 0;
    }
    return r;
  }
  SharedBuffer *&scratch = ReadScratch();
  if (scratch != nullptr && (!scratch->Unique() || scratch->capacity() < kScratchSize)) {
    scratch->Unref();
    scratch = nullptr;
  }
  if (scratch == nullptr && (scratch = SharedBuffer::Create(kScratchSize)) == nullptr) {
    dlog_print(DLOG_ERROR, kTag, "no memory to read descriptor %d", fd);
    *bad = true;
    return 1;
  }
  ssize_t r;
  do {
    r = recv(fd, scratch->data(), kScratchSize, flags);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return r;
  *filled = static_cast<size_t>(r) == kScratchSize;
  size_t start = 0;
  size_t end = static_cast<size_t>(r);
  *bad = !ParseFrames(scratch->data(), &start, end);
  if (!*bad && start < end) {
    if (start == 0 && in_want_ > kReadChunk && scratch->Unique()) {
      // The start of a large frame: the scratch's bytes become its buffer,
      // grown in place by what follows, and the next read takes new ones.
      in_ = scratch->Take();
    } else {
      // Keep the start of a frame that has not fully arrived.
      if (!in_.Reserve(end - start + kMinRoom, 0)) {
        dlog_print(DLOG_ERROR, kTag, "no memory for a frame of %zu bytes on descriptor %d", in_want_, fd);
        *bad = true;
        return r;
      }
      CopyBytes(in_.data(), scratch->data() + start, end - start);
    }
    in_start_ = 0;
    in_end_ = end - start;
  }
  return r;
}

ReadResult Port::ReadAvailable(size_t budget, bool drain, bool *more) {
  size_t total = 0;
  if (more != nullptr) *more = false;
  while (fd >= 0) {
    bool filled = false, bad = false;
    ssize_t r = ReadOnce(MSG_DONTWAIT, &filled, &bad);
    if (r > 0) {
      if (bad) return ReadResult::kBad;
      total += static_cast<size_t>(r);
      // A short read emptied the socket: the main loop wakes us again.
      if (!drain && !filled) return ReadResult::kOk;
      if (total >= budget) {
        if (more != nullptr) *more = true;
        return ReadResult::kOk;
      }
      continue;
    }
    if (r == 0) return ReadResult::kClosed;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::kOk;
    int err = errno;
    // A peer that closes with data unread resets the connection: that is an
    // ordinary end, not a fault.
    dlog_print(err == ECONNRESET ? DLOG_DEBUG : DLOG_WARN, kTag, "read from descriptor %d failed: %s", fd,
               std::strerror(err));
    return ReadResult::kClosed;
  }
  return ReadResult::kClosed;
}

void Port::WatchWrite(bool on) {
  if (on == watching_write_ || handler == nullptr) return;
  watching_write_ = on;
  ecore_main_fd_handler_active_set(handler,
                                   static_cast<Ecore_Fd_Handler_Flags>(ECORE_FD_READ | (on ? ECORE_FD_WRITE : 0)));
}

bool Port::QueueOut(const uint8_t *data, size_t size) {
  if (out_.size() > out_first_) {
    OutChunk &last = out_.back();
    if (last.bytes.capacity() - last.size >= size) {
      CopyBytes(last.bytes.data() + last.size, data, size);
      last.size += size;
      out_pending_ += size;
      return true;
    }
  }
  OutChunk chunk;
  if (!chunk.bytes.Reserve(std::max(size, kOutChunk), 0)) return false;
  CopyBytes(chunk.bytes.data(), data, size);
  chunk.size = size;
  out_.push_back(std::move(chunk));
  out_pending_ += size;
  return true;
}

bool Port::FlushQueue(int flags, const char *what) {
  while (out_pending_ > 0) {
    struct iovec iov[kOutIov];
    size_t n = 0;
    for (size_t i = out_first_; i < out_.size() && n < kOutIov; ++i, ++n) {
      size_t skip = i == out_first_ ? out_head_ : 0;
      iov[n].iov_base = out_[i].bytes.data() + skip;
      iov[n].iov_len = out_[i].size - skip;
    }
    struct msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t w = sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if ((flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      int err = errno;
      dlog_print(DLOG_WARN, kTag, "%s on descriptor %d failed: %s", what, fd, std::strerror(err));
      return false;
    }
    // Free what went out, chunk by chunk.
    size_t sent = static_cast<size_t>(w);
    out_pending_ -= sent;
    while (sent > 0) {
      OutChunk &first = out_[out_first_];
      size_t left = first.size - out_head_;
      if (sent < left) {
        out_head_ += sent;
        break;
      }
      sent -= left;
      first.bytes.Release();
      ++out_first_;
      out_head_ = 0;
    }
    if (out_first_ >= kOutIov && out_first_ * 2 >= out_.size()) {
      out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(out_first_));
      out_first_ = 0;
    }
  }
  DropOut();
  WatchWrite(false);
  return true;
}

int Port::Send(const uint8_t *data, size_t size) {
  if (fd < 0) return RPC_PORT_ERROR_IO_ERROR;
  if (out_pending_ > 0) {
    if (out_pending_ + size > kMaxQueuedOut) {
      dlog_print(DLOG_WARN, kTag, "more than %zu bytes queued for sending on descriptor %d", kMaxQueuedOut, fd);
      return RPC_PORT_ERROR_IO_ERROR;
    }
    if (!QueueOut(data, size)) return RPC_PORT_ERROR_OUT_OF_MEMORY;
    owner->OnQueued(this);
    return fd >= 0 ? RPC_PORT_ERROR_NONE : RPC_PORT_ERROR_IO_ERROR;
  }
  ssize_t w;
  do {
    w = send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (w < 0 && errno == EINTR);
  if (w == static_cast<ssize_t>(size)) return RPC_PORT_ERROR_NONE;
  if (w < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      int err = errno;
      dlog_print(DLOG_WARN, kTag, "send on descriptor %d failed: %s", fd, std::strerror(err));
      return RPC_PORT_ERROR_IO_ERROR;
    }
    w = 0;
  }
  size_t rest = size - static_cast<size_t>(w);
  if (rest > kMaxQueuedOut) {
    dlog_print(DLOG_WARN, kTag, "more than %zu bytes queued for sending on descriptor %d", kMaxQueuedOut, fd);
    return RPC_PORT_ERROR_IO_ERROR;
  }
  // Part of the frame has gone: without room for the rest the stream is
  // broken.
  if (!QueueOut(data + w, rest)) {
    dlog_print(DLOG_ERROR, kTag, "no memory to queue %zu bytes on descriptor %d", rest, fd);
    return RPC_PORT_ERROR_IO_ERROR;
  }
  WatchWrite(true);
  owner->OnQueued(this);
  return fd >= 0 ? RPC_PORT_ERROR_NONE : RPC_PORT_ERROR_IO_ERROR;
}

bool Port::FlushNonBlocking() { return FlushQueue(MSG_DONTWAIT, "send"); }

bool Port::FlushBlocking() {
  // The descriptor is blocking (MSG_DONTWAIT marks every other use); its
  // send timeout bounds the wait.
  return FlushQueue(0, "writing queued parcels");
}

int Port::ReadParcelBlocking(Parcel **parcel) {
  if (fd < 0) return RPC_PORT_ERROR_IO_ERROR;
  if (!FlushBlocking()) return RPC_PORT_ERROR_IO_ERROR;
  for (;;) {
    if (Parcel *p = Pop()) {
      *parcel = p;
      return RPC_PORT_ERROR_NONE;
    }
    bool filled = false, bad = false;
    ssize_t r = ReadOnce(0, &filled, &bad);
    if (r > 0) {
      if (bad) return RPC_PORT_ERROR_IO_ERROR;
      continue;
    }
    if (r == 0) {
      dlog_print(DLOG_WARN, kTag, "connection on descriptor %d closed while waiting for a parcel", fd);
      return RPC_PORT_ERROR_IO_ERROR;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      dlog_print(DLOG_WARN, kTag, "no parcel on descriptor %d within the reply timeout", fd);
      return RPC_PORT_ERROR_IO_ERROR;
    }
    int err = errno;
    dlog_print(DLOG_WARN, kTag, "read from descriptor %d failed: %s", fd, std::strerror(err));
    return RPC_PORT_ERROR_IO_ERROR;
  }
}

}  // namespace rpc
}  // namespace velmora

using velmora::rpc::AsPort;
using velmora::rpc::Parcel;
using velmora::rpc::Port;

extern "C" int rpc_port_parcel_create_from_port(rpc_port_parcel_h *h, rpc_port_h port) {
  if (h == nullptr) return RPC_PORT_ERROR_INVALID_PARAMETER;
  *h = nullptr;
  Port *p = AsPort(port);
  if (p == nullptr) {
    dlog_print(DLOG_ERROR, velmora::rpc::kTag, "create_from_port: invalid port");
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  if (Parcel *queued = p->Pop()) {
    *h = queued;
    return RPC_PORT_ERROR_NONE;
  }
  if (p->type != RPC_PORT_PORT_MAIN || !p->open()) {
    dlog_print(DLOG_DEBUG, velmora::rpc::kTag, "create_from_port: no parcel waits on the port");
    return RPC_PORT_ERROR_IO_ERROR;
  }
  Parcel *parcel = nullptr;
  int ret = p->ReadParcelBlocking(&parcel);
  if (ret != RPC_PORT_ERROR_NONE) {
    p->owner->OnPortFailure(p);
    return ret;
  }
  *h = parcel;
  return RPC_PORT_ERROR_NONE;
}

extern "C" int rpc_port_parcel_send(rpc_port_parcel_h h, rpc_port_h port) {
  Port *p = AsPort(port);
  if (h == nullptr || p == nullptr) {
    dlog_print(DLOG_ERROR, velmora::rpc::kTag, "send: invalid parcel or port");
    return RPC_PORT_ERROR_INVALID_PARAMETER;
  }
  if (!p->open()) {
    dlog_print(DLOG_WARN, velmora::rpc::kTag, "send: the connection is closed");
    return RPC_PORT_ERROR_IO_ERROR;
  }
  size_t size = 0;
  const uint8_t *frame = velmora::rpc::ParcelFrame(static_cast<Parcel *>(h), &size);
  if (frame == nullptr) return RPC_PORT_ERROR_OUT_OF_MEMORY;
  int ret = p->Send(frame, size);
  if (ret != RPC_PORT_ERROR_NONE) p->owner->OnPortFailure(p);
  return ret;
}
