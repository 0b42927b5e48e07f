// The peers the benchmark programs compare against, and their placement:
// setting the CPU affinity of every thread of a process, and raw Unix-socket
// servers (answered by an Ecore fd handler or fully blocking) that move
// exactly the bytes they are asked to.
#ifndef VELMORA_BENCH_PEERS_H
#define VELMORA_BENCH_PEERS_H

#include <Ecore.h>
#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"

namespace bench {

[[noreturn]] inline void Die(const char *what) {
  std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what, std::strerror(errno));
  std::exit(1);
}

// Sets the affinity of every thread of pid and checks that it took.
inline bool PlaceProcess(pid_t pid, const cpu_set_t &set) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool ok = true;
  int threads = 0;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
    cpu_set_t got;
    CPU_ZERO(&got);
    if (sched_setaffinity(tid, sizeof(set), &set) != 0 || sched_getaffinity(tid, sizeof(got), &got) != 0 ||
        !CPU_EQUAL(&got, &set)) {
      // A thread that ended meanwhile is no failure.
      if (errno != ESRCH) ok = false;
    }
    ++threads;
  }
  closedir(d);
  return ok && threads > 0;
}

// Raw request frame: u32 payload length | u32 reply frame size | u32 burst
// count | u32 burst frame size | padding. The server answers with a reply
// frame of the asked size (0: none), then writes the burst: that many
// frames of that size, one write each.

inline constexpr size_t kRawHeader = 16;

struct RawRequest {
  std::vector<uint8_t> bytes;
  RawRequest(size_t frame, size_t reply, uint32_t burst = 0, uint32_t burst_size = 0)
      : bytes(std::max(frame, kRawHeader), 'q') {
    PutU32(bytes.data(), static_cast<uint32_t>(bytes.size() - 4));
    PutU32(bytes.data() + 4, static_cast<uint32_t>(reply));
    PutU32(bytes.data() + 8, burst);
    PutU32(bytes.data() + 12, burst_size);
  }
};

inline std::vector<uint8_t> RawFrame(size_t size) {
  std::vector<uint8_t> f(std::max<size_t>(size, 4), 'r');
  PutU32(f.data(), static_cast<uint32_t>(f.size() - 4));
  return f;
}

// Serves one request whose bytes are in full; false when the peer is gone.
inline bool ServeRaw(int fd, const uint8_t *req) {
  uint32_t reply = GetU32(req + 4), burst = GetU32(req + 8), burst_size = GetU32(req + 12);
  if (reply > 0) {
    std::vector<uint8_t> r = RawFrame(reply);
    if (!WriteExact(fd, r.data(), r.size())) return false;
  }
  if (burst > 0) {
    std::vector<uint8_t> f = RawFrame(burst_size);
    for (uint32_t i = 0; i < burst; ++i)
      if (!WriteExact(fd, f.data(), f.size())) return false;
  }
  return true;
}

struct EcoreServer {
  int fd;
  std::vector<uint8_t> in = std::vector<uint8_t>(4u << 20);
  size_t have = 0;
};

inline Eina_Bool OnEcoreServerReadable(void *data, Ecore_Fd_Handler *) {
  auto *s = static_cast<EcoreServer *>(data);
  ssize_t r = read(s->fd, s->in.data() + s->have, s->in.size() - s->have);
  if (r <= 0) {
    ecore_main_loop_quit();
    return ECORE_CALLBACK_CANCEL;
  }
  s->have += static_cast<size_t>(r);
  size_t pos = 0;
  while (s->have - pos >= kRawHeader) {
    size_t total = 4 + GetU32(s->in.data() + pos);
    if (s->have - pos < total) break;
    if (!ServeRaw(s->fd, s->in.data() + pos)) {
      ecore_main_loop_quit();
      return ECORE_CALLBACK_CANCEL;
    }
    pos += total;
  }
  if (pos > 0) {
    std::memmove(s->in.data(), s->in.data() + pos, s->have - pos);
    s->have -= pos;
  }
  return ECORE_CALLBACK_RENEW;
}

inline pid_t ForkRawServer(bool with_ecore, int *client_fd) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) Die("socketpair");
  pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    close(sv[0]);
    if (with_ecore) {
      ecore_app_no_system_modules();
      ecore_init();
      EcoreServer s{sv[1]};
      ecore_main_fd_handler_add(s.fd, ECORE_FD_READ, OnEcoreServerReadable, &s, nullptr, nullptr);
      ecore_main_loop_begin();
      ecore_shutdown();
    } else {
      std::vector<uint8_t> in(4u << 20);
      while (ReadExact(sv[1], in.data(), 4)) {
        size_t total = 4 + GetU32(in.data());
        if (total > in.size() || !ReadExact(sv[1], in.data() + 4, total - 4) || !ServeRaw(sv[1], in.data())) break;
      }
    }
    _exit(0);
  }
  close(sv[1]);
  *client_fd = sv[0];
  return pid;
}

}  // namespace bench

#endif
