// The far end of real rpc-port connections for the fuzz targets of the
// proxy and the agent port, made of plain sockets so that a target can put
// any bytes on the wire. Everything runs on the fuzz process's main loop.
//
// Input layout shared by those targets: byte 0 holds flags (bit 0: raw; the
// other bits are the target's); the rest is the byte stream to send. A raw
// stream is sent as it is; otherwise it is a sequence of chunks, each a
// 2-byte little-endian length and that many bytes (cut short at the end of
// the input), and each chunk is sent as one frame behind a correct header.
#ifndef VELMORA_TESTS_FUZZ_PEER_H
#define VELMORA_TESTS_FUZZ_PEER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <rpc_port.h>

namespace fuzzpeer {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kFlagRaw = 0x01;

// Once per process: a private VELMORA_RUNTIME_DIR (removed at exit), an
// empty VELMORA_PACKAGES_DIR, VELMORA_APP_ID = app_id, the log silenced
// unless VELMORA_LOG_LEVEL is set, ECORE_NO_SYSTEM_MODULES=1 and ecore_init.
void Init(const char *app_id);

// Runs the main loop until done() holds. A wait longer than seconds is a
// hang: it is reported and the process aborts.
void PumpUntil(const std::function<bool()> &done, const char *what, double seconds = 20.0);
// Runs the main loop until nothing is left to do now (jobs, ready fds, due
// timers).
void PumpIdle();

// The stream of an input (see above); chunks() gets the payload of each
// frame of a chunked stream.
Bytes Stream(const uint8_t *data, size_t size, std::vector<Bytes> *chunks = nullptr);
// Appends one frame (header + payload) to out.
void AppendFrame(Bytes *out, const uint8_t *payload, size_t size);

// Both sockets of one connection, seen from the peer; closed on destruction.
struct Link {
  Link() = default;
  ~Link() { Close(); }
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;
  void Close();
  int main = -1;
  int callback = -1;
};

// Sends all bytes in one go; aborts when the socket cannot take them (the
// targets keep their inputs far below a socket buffer).
void SendAll(int fd, const Bytes &bytes);
// Reads and drops whatever waits on fd (when fd is open); false at its end.
bool Drain(int fd);

// Listens where agent app_id serves "VelmoraAIAppPort", and accepts proxies
// by answering their hello.
class RawAgent {
 public:
  explicit RawAgent(const std::string &app_id);
  ~RawAgent();
  RawAgent(const RawAgent &) = delete;
  RawAgent &operator=(const RawAgent &) = delete;
  const std::string &app_id() const { return app_id_; }
  // Takes the connection a proxy has just started (its hello is on the way)
  // and accepts it.
  void Accept(Link *link);

 private:
  std::string app_id_;
  int fd_ = -1;
};

// Connects to the stub that agent app_id runs in this process, as an
// application would, and waits until the stub has accepted.
void ConnectToStub(const std::string &app_id, Link *link);

// The bytes of a parcel as rpc-port puts it on the wire (header included),
// taken from a real send: a parcel written through the public API is sent
// on a connection to a RawAgent and read back there.
Bytes FrameOf(rpc_port_parcel_h parcel);

}  // namespace fuzzpeer

#endif
