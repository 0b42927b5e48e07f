#include "rpc_port_port.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <dlog.h>

namespace velmora {
namespace rpc {
namespace {

const char kTag[] = "RPC_PORT";
constexpr size_t kReadChunk = 64u * 1024u;
constexpr size_t kMinRoom = 16u * 1024u;
constexpr int kDefaultReplyTimeoutMs = 25000;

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
  handler = ecore_main_fd_handler_add(new_fd, ECORE_FD_READ, OnPortFd, this, nullptr, nullptr);
  if (handler == nullptr) {
    dlog_print(DLOG_ERROR, kTag, "cannot watch descriptor %d", new_fd);
    close(new_fd);
    return false;
  }
  fd = new_fd;
  std::vector<uint8_t>().swap(in_);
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
  std::vector<uint8_t>().swap(in_);
  in_start_ = in_end_ = in_want_ = 0;
  std::vector<uint8_t>().swap(out_);
  out_head_ = 0;
  watching_write_ = false;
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

void Port::EnsureRoom() {
  if (in_start_ > 0 && in_.size() - in_end_ < kMinRoom) {
    std::memmove(in_.data(), in_.data() + in_start_, in_end_ - in_start_);
    in_end_ -= in_start_;
    in_start_ = 0;
  }
  if (in_.size() - in_end_ >= kMinRoom) return;
  // Grow with what has arrived, never straight to what a header claims.
  size_t grown = std::max(in_.size() + kReadChunk, std::min(in_want_, 2 * in_.size()));
  in_.resize(grown);
}

bool Port::ParseFrames(const uint8_t *data, size_t *start, size_t end) {
  while (end - *start >= kFrameHeaderSize) {
    uint32_t payload = FramePayloadSize(data + *start);
    if (payload > kMaxParcelSize) {
      dlog_print(DLOG_WARN, kTag, "frame of %u bytes on descriptor %d exceeds the limit of %zu",
                 payload, fd, kMaxParcelSize);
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
      std::vector<uint8_t> frame;
      frame.swap(in_);
      frame.resize(total);
      in_end_ = 0;
      parcel = ParcelAdoptFrame(std::move(frame));
      *start = 0;
      end = 0;
    } else {
      if (!Queue(total)) return false;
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

namespace {

// Where a port with no partial frame reads: frames are copied out of it
// into their parcels, so an idle port holds no input buffer of its own.
// Everything runs on the main-loop thread, and nothing reads from a port
// while another port's bytes are parsed out of it.
std::vector<uint8_t> &ReadScratch() {
  static std::vector<uint8_t> scratch(kReadChunk);
  return scratch;
}

}  // namespace

ssize_t Port::ReadOnce(int flags, bool *filled, bool *bad) {
  *bad = false;
  if (in_end_ > in_start_) {
    // The rest of a partial frame goes behind it.
    EnsureRoom();
    size_t room = in_.size() - in_end_;
    ssize_t r;
    do {
      r = recv(fd, in_.data() + in_end_, room, flags);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return r;
    *filled = static_cast<size_t>(r) == room;
    in_end_ += static_cast<size_t>(r);
    *bad = !ParseFrames(in_.data(), &in_start_, in_end_);
    if (!*bad && in_start_ == in_end_) {
      std::vector<uint8_t>().swap(in_);
      in_start_ = in_end_ = 0;
    }
    return r;
  }
  std::vector<uint8_t> &scratch = ReadScratch();
  ssize_t r;
  do {
    r = recv(fd, scratch.data(), scratch.size(), flags);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return r;
  *filled = static_cast<size_t>(r) == scratch.size();
  size_t start = 0;
  size_t end = static_cast<size_t>(r);
  *bad = !ParseFrames(scratch.data(), &start, end);
  if (!*bad && start < end) {
    // Keep the start of a frame that has not fully arrived.
    in_.assign(scratch.begin() + static_cast<ptrdiff_t>(start), scratch.begin() + static_cast<ptrdiff_t>(end));
    in_start_ = 0;
    in_end_ = end - start;
  }
  return r;
}

ReadResult Port::ReadAvailable(size_t budget, bool drain) {
  size_t total = 0;
  while (fd >= 0) {
    bool filled = false, bad = false;
    ssize_t r = ReadOnce(MSG_DONTWAIT, &filled, &bad);
    if (r > 0) {
      if (bad) return ReadResult::kBad;
      total += static_cast<size_t>(r);
      // A short read emptied the socket: the main loop wakes us again.
      if ((!drain && !filled) || total >= budget) return ReadResult::kOk;
      continue;
    }
    if (r == 0) return ReadResult::kClosed;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadResult::kOk;
    int err = errno;
    // A peer that closes with data unread resets the connection: that is an
    // ordinary end, not a fault.
    dlog_print(err == ECONNRESET ? DLOG_DEBUG : DLOG_WARN, kTag, "read from descriptor %d failed: %s",
               fd, std::strerror(err));
    return ReadResult::kClosed;
  }
  return ReadResult::kClosed;
}

void Port::WatchWrite(bool on) {
  if (on == watching_write_ || handler == nullptr) return;
  watching_write_ = on;
  ecore_main_fd_handler_active_set(
      handler, static_cast<Ecore_Fd_Handler_Flags>(ECORE_FD_READ | (on ? ECORE_FD_WRITE : 0)));
}

int Port::Send(const uint8_t *data, size_t size) {
  if (fd < 0) return RPC_PORT_ERROR_IO_ERROR;
  size_t pending = out_.size() - out_head_;
  if (pending > 0) {
    if (pending + size > kMaxQueuedOut) {
      dlog_print(DLOG_WARN, kTag, "more than %zu bytes queued for sending on descriptor %d",
                 kMaxQueuedOut, fd);
      return RPC_PORT_ERROR_IO_ERROR;
    }
    out_.insert(out_.end(), data, data + size);
    return RPC_PORT_ERROR_NONE;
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
    dlog_print(DLOG_WARN, kTag, "more than %zu bytes queued for sending on descriptor %d",
               kMaxQueuedOut, fd);
    return RPC_PORT_ERROR_IO_ERROR;
  }
  out_.assign(data + w, data + size);
  out_head_ = 0;
  WatchWrite(true);
  return RPC_PORT_ERROR_NONE;
}

bool Port::FlushNonBlocking() {
  while (out_head_ < out_.size()) {
    ssize_t w = send(fd, out_.data() + out_head_, out_.size() - out_head_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) {
      out_head_ += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Keep the queue compact while a slow peer reads.
      if (out_head_ >= kReadChunk && out_head_ * 2 >= out_.size()) {
        out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(out_head_));
        out_head_ = 0;
      }
      return true;
    }
    int err = errno;
    dlog_print(DLOG_WARN, kTag, "send on descriptor %d failed: %s", fd, std::strerror(err));
    return false;
  }
  std::vector<uint8_t>().swap(out_);
  out_head_ = 0;
  WatchWrite(false);
  return true;
}

bool Port::FlushBlocking() {
  // The descriptor is blocking (MSG_DONTWAIT marks every other use); its
  // send timeout bounds the wait.
  while (out_head_ < out_.size()) {
    ssize_t w = send(fd, out_.data() + out_head_, out_.size() - out_head_, MSG_NOSIGNAL);
    if (w > 0) {
      out_head_ += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    int err = errno;
    dlog_print(DLOG_WARN, kTag, "writing queued parcels on descriptor %d failed: %s", fd,
               std::strerror(err));
    return false;
  }
  std::vector<uint8_t>().swap(out_);
  out_head_ = 0;
  WatchWrite(false);
  return true;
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
