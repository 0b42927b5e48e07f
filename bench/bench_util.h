// Helpers shared by the benchmark programs: exact socket reads and writes,
// a proxy connected to an agent that was just started, and waiting on the
// main loop.
#ifndef VELMORA_BENCH_UTIL_H
#define VELMORA_BENCH_UTIL_H

#include <Ecore.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include <VelmoraAIAppProxy.h>

namespace bench {

inline bool ReadExact(int fd, void *buf, size_t n) {
  char *p = static_cast<char *>(buf);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

inline bool WriteExact(int fd, const void *buf, size_t n) {
  const char *p = static_cast<const char *>(buf);
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

inline void PutU32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t GetU32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Runs the main loop until done() holds (checked every millisecond) or
// seconds pass; done() at the end. Set-up only: nothing timed runs here.
inline bool RunUntil(const std::function<bool()> &done, double seconds) {
  if (done()) return true;
  struct Wait {
    const std::function<bool()> *done;
    std::chrono::steady_clock::time_point deadline;
    bool ended;
  } w{&done,
      std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)),
      false};
  Ecore_Timer *t = ecore_timer_add(
      0.001,
      [](void *data) -> Eina_Bool {
        auto *w = static_cast<Wait *>(data);
        if ((*w->done)() || std::chrono::steady_clock::now() > w->deadline) {
          w->ended = true;
          ecore_main_loop_quit();
          return ECORE_CALLBACK_CANCEL;
        }
        return ECORE_CALLBACK_RENEW;
      },
      &w);
  ecore_main_loop_begin();
  if (!w.ended && t != nullptr) ecore_timer_del(t);
  return done();
}

// A proxy connected to agent_id, retried while the agent starts; nullptr
// when it never accepts.
inline rpc_port_proxy_VelmoraAIAppPort_h ConnectProxy(const char *agent_id) {
  static bool connected;
  connected = false;
  rpc_port_proxy_VelmoraAIAppPort_callback_s cbs = {
      [](rpc_port_proxy_VelmoraAIAppPort_h, void *) { connected = true; },
      [](rpc_port_proxy_VelmoraAIAppPort_h, void *) { connected = false; },
      [](rpc_port_proxy_VelmoraAIAppPort_h, void *) {}};
  for (int attempt = 0; attempt < 500; ++attempt) {
    rpc_port_proxy_VelmoraAIAppPort_h proxy = nullptr;
    if (rpc_port_proxy_VelmoraAIAppPort_create(agent_id, &cbs, nullptr, &proxy) != 0) return nullptr;
    if (rpc_port_proxy_VelmoraAIAppPort_connect(proxy) == 0 && RunUntil([] { return connected; }, 5.0)) return proxy;
    rpc_port_proxy_VelmoraAIAppPort_destroy(proxy);
    usleep(10000);
  }
  return nullptr;
}

}  // namespace bench

#endif
