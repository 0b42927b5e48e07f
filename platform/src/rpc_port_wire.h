// Connection set-up between a proxy and a stub. Not installed.
//
// A proxy connects to the stub's listening socket and sends one hello on it,
// carrying (SCM_RIGHTS) one end of a fresh socket pair that becomes the
// connection's callback channel:
//
//   magic "VRPC" | version u16 LE | port name length u16 LE |
//   app id length u16 LE | port name | app id
//
// The stub answers one byte, kAccept or kReject. After kAccept both sockets
// carry frames (4-byte little-endian payload length + payload): requests and
// replies on the first, events from the stub on the callback channel.
#ifndef VELMORA_PLATFORM_RPC_PORT_WIRE_H
#define VELMORA_PLATFORM_RPC_PORT_WIRE_H

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace velmora {
namespace rpc {
namespace wire {

constexpr char kHelloMagic[4] = {'V', 'R', 'P', 'C'};
constexpr uint16_t kHelloVersion = 1;
constexpr size_t kHelloFixedSize = 10;
// Longest port name or app id; both are plain names (see IsPlainName).
constexpr size_t kMaxNameSize = 255;
constexpr size_t kMaxHelloSize = kHelloFixedSize + 2 * kMaxNameSize;
constexpr uint8_t kReject = 0;
constexpr uint8_t kAccept = 1;

inline uint16_t ReadU16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline void AppendU16(std::string *out, size_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>((v >> 8) & 0xff));
}

// The hello bytes; the caller has checked both names' lengths.
inline std::string EncodeHello(const std::string &port_name, const std::string &app_id) {
  std::string out(kHelloMagic, sizeof(kHelloMagic));
  AppendU16(&out, kHelloVersion);
  AppendU16(&out, port_name.size());
  AppendU16(&out, app_id.size());
  out += port_name;
  out += app_id;
  return out;
}

// A message of the one buffer *iov with room for control data.
inline struct msghdr OneBufferMessage(struct iovec *iov, void *control, size_t control_size) {
  struct msghdr msg;
  std::memset(&msg, 0, sizeof(msg));
  msg.msg_iov = iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = control_size;
  return msg;
}

// Sends size bytes on the socket fd with attached_fd passed along
// (SCM_RIGHTS), in one sendmsg with these flags, again when interrupted.
// sendmsg's result: size when it all went out; errno tells why not.
inline ssize_t SendWithFd(int fd, const void *bytes, size_t size, int attached_fd, int flags) {
  struct iovec iov = {const_cast<void *>(bytes), size};
  union {
    char buf[CMSG_SPACE(sizeof(int))];
    struct cmsghdr align;
  } control;
  std::memset(&control, 0, sizeof(control));
  struct msghdr msg = OneBufferMessage(&iov, control.buf, sizeof(control.buf));
  struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(cmsg), &attached_fd, sizeof(int));
  ssize_t sent;
  do {
    sent = sendmsg(fd, &msg, flags);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

// Most descriptors one message may pass; a message with more is cut
// (truncated below).
constexpr size_t kMaxPassedFds = 2;

// Receives up to size bytes from the socket fd in one recvmsg with these
// flags and MSG_CMSG_CLOEXEC, again when interrupted, with the descriptors
// passed along (SCM_RIGHTS): they go to fds (room for kMaxPassedFds), the
// caller's from then on, and *fd_count says how many; *truncated tells that
// the kernel cut the control data. recvmsg's result; errno tells why not.
inline ssize_t RecvWithFds(int fd, void *bytes, size_t size, int flags, int fds[kMaxPassedFds], size_t *fd_count,
                           bool *truncated) {
  struct iovec iov = {bytes, size};
  union {
    char buf[CMSG_SPACE(kMaxPassedFds * sizeof(int))];
    struct cmsghdr align;
  } control;
  struct msghdr msg = OneBufferMessage(&iov, control.buf, sizeof(control.buf));
  *fd_count = 0;
  *truncated = false;
  ssize_t r;
  do {
    r = recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return r;
  *truncated = (msg.msg_flags & MSG_CTRUNC) != 0;
  for (struct cmsghdr *cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count && *fd_count < kMaxPassedFds; ++i) {
      std::memcpy(&fds[(*fd_count)++], CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
    }
  }
  return r;
}

// Sends the hello with the callback channel's far end attached.
inline ssize_t SendHello(int fd, const std::string &hello, int callback_fd, int flags) {
  return SendWithFd(fd, hello.data(), hello.size(), callback_fd, flags);
}

}  // namespace wire
}  // namespace rpc
}  // namespace velmora

#endif
