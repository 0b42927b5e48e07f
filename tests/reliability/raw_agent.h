// A hand-made agent for the reliability tests: plain sockets in a forked
// child process, so that it can put any bytes on the wire, keep answering
// while the test process is blocked in a synchronous call, and misbehave in
// ways the host platform's stub never would.
//
// The parcel records below follow the host platform's encoding (a 1-byte tag
// and its value, integers little-endian); a frame is a 4-byte little-endian
// payload length and the payload.
#ifndef VELMORA_TESTS_RELIABILITY_RAW_AGENT_H
#define VELMORA_TESTS_RELIABILITY_RAW_AGENT_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace reltest {

using Bytes = std::string;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// ---- parcel records ----
Bytes I32(int32_t v);
Bytes Bool(bool v);
Bytes Str(const std::string &s);
// A string record whose length field says claimed, followed by bytes.
Bytes StrClaiming(uint32_t claimed, const std::string &bytes);
// A bundle record of string entries.
Bytes Bundle(const Pairs &entries);
// A bundle record holding the given encoded bytes.
Bytes BundleBytes(const Bytes &encoded);
Bytes ArrayCount(int32_t count);
Bytes Le32(uint32_t v);
// A whole frame: header and payload.
Bytes Frame(const Bytes &payload);

// A result message: [0][bundle][ret] for a get, [0][ret] otherwise.
Bytes Result(int32_t ret);
Bytes GetResult(const Pairs &reply, int32_t ret);
// A callback message for delegate seq_id with text and event.
Bytes Event(int32_t seq_id, const std::string &text, const Pairs &event);

// ---- the child's side (plain blocking calls; the child never touches Ecore) ----
bool WriteAll(int fd, const Bytes &bytes);
// Like WriteAll, but the peer closing the connection part-way (EPIPE,
// ECONNRESET) is no failure: a receiver that refuses a frame on its header
// may close before the rest is written. False on any other error.
bool WriteUnlessPeerCloses(int fd, const Bytes &bytes);
// Reads one frame's payload; false at the end of the stream, on an error or
// after timeout_ms.
bool ReadFrame(int fd, Bytes *payload, int timeout_ms = 10000);
// The leading int32 records of a payload (stops at the first other record).
std::vector<int32_t> LeadingInts(const Bytes &payload);
// True when the peer closes fd within timeout_ms (whatever it sent first is
// read and dropped).
bool WaitForEof(int fd, int timeout_ms);
// Reads one request and answers it with ret (and an empty bundle for a get).
// The request's leading ints go to *ints when given. False on failure.
bool AnswerOne(int fd, int32_t ret, std::vector<int32_t> *ints = nullptr);

class RawAgent {
 public:
  // Both ends of the connection the child accepted.
  struct Link {
    int main = -1;
    int callback = -1;
  };
  // What the child runs once it has accepted a connection; its return value
  // is the child's exit status.
  using Script = std::function<int(const Link &link)>;

  // Listens (mode 0600) where the proxy looks for agent app_id's
  // "VelmoraAIAppPort" in the test's runtime folder.
  explicit RawAgent(const std::string &app_id);
  // Kills a child still running, reaps it and removes the socket.
  ~RawAgent();
  RawAgent(const RawAgent &) = delete;
  RawAgent &operator=(const RawAgent &) = delete;

  const std::string &app_id() const { return app_id_; }
  // Forks the child, which accepts one connection, answers its hello with
  // accept and runs script. False when listening or forking failed.
  bool Start(Script script);
  // Runs the test's main loop until the child has exited (at most
  // timeout_ms); its exit status, or -1 when it did not exit normally.
  int Wait(int timeout_ms = 15000);

 private:
  [[noreturn]] void Exit(int status);  // in the child

  std::string app_id_;
  std::string path_;
  int listen_fd_ = -1;
  int status_fd_ = -1;
  pid_t pid_ = -1;
};

// Runs fn in a forked child (plain system calls only there) while the test's
// main loop runs; fn's result (0..255), or -1 when the child died or did not
// finish within timeout_ms.
int RunInChild(const std::function<int()> &fn, int timeout_ms = 10000);

// A peer's side of the hello: connects to socket_path and sends a hello
// asking for port as sender, with a callback channel (whose other end goes
// to *callback_end when given, else is closed). The connected descriptor, or
// -errno when connect failed.
int SendHello(const std::string &socket_path, const std::string &port, const std::string &sender,
              int *callback_end = nullptr);
// The stub's answer to a hello: the byte it sent, 0x100 when it closed the
// connection without one, -1 on timeout. Blocking, or with the test's main
// loop running when pump is set.
int HelloAnswer(int fd, bool pump, int timeout_ms = 10000);

// Process memory figures for the soak and allocation-limit tests.
int OpenFdCount(pid_t pid = 0);  // 0: this process
// Bytes of heap in use (the sanitizer allocator's count in sanitizer builds).
size_t HeapInUse();

}  // namespace reltest

#endif
