// The control channel between a test (FakeAgent) and the fake-agent process:
// a stream socket carrying frames of a 4-byte little-endian payload length
// followed by the payload. A payload starts with one type byte; the fields
// that follow are int32 (4 bytes, little-endian) or strings (int32 length,
// then the bytes). Shared by fake_agent.cc and fake_agent_main.cc.
#ifndef VELMORA_TESTS_FAKE_AGENT_CONTROL_H
#define VELMORA_TESTS_FAKE_AGENT_CONTROL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fake_agent.h"

namespace vtest {
namespace control {

// Environment variable through which the agent learns its control fd.
constexpr const char kFdEnv[] = "VELMORA_FAKE_AGENT_FD";

// Refuse frames larger than this (the agent never builds one this big).
constexpr uint32_t kMaxFrame = 64u * 1024u * 1024u;

enum Type : uint8_t {
  // test -> agent; each is answered by kAck once applied
  kSetReturn = 1,     // method, ret
  kSetReplyBundle,    // method, entries
  kSetCbReturn,       // ret
  kSetUnsetCbReturn,  // ret
  kSetAction,         // method, action
  kSetAccept,         // accept
  kSendEvent,         // entries, instance, text
  kSendRawEvent,      // msg_id, delegate_id, seq_id, once, text, entries, instance
  kSendStrayMain,     // msg_id, instance
  kDisconnect,        // instance
  kSync,              // nothing
  kListConnections,   // nothing; the ack carries the instances
  kSetFlood,          // count, entries, counter key
  // agent -> test
  kReady = 100,  // the stub listens
  kAck,          // status, count, count strings
  kRecord,       // a decoded request
};

class Writer {
 public:
  explicit Writer(Type type) : buf_(4, 0) { buf_.push_back(type); }
  Writer &I32(int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<uint8_t>(u >> (8 * i)));
    return *this;
  }
  Writer &Str(const std::string &s) {
    I32(static_cast<int32_t>(s.size()));
    buf_.insert(buf_.end(), s.begin(), s.end());
    return *this;
  }
  Writer &Ents(const Entries &entries) {
    I32(static_cast<int32_t>(entries.size()));
    for (const Entry &e : entries) Str(e.key).I32(e.type).Str(e.value);
    return *this;
  }
  // The finished frame: length header filled in.
  std::vector<uint8_t> &Frame() {
    uint32_t n = static_cast<uint32_t>(buf_.size() - 4);
    for (int i = 0; i < 4; ++i) buf_[i] = static_cast<uint8_t>(n >> (8 * i));
    return buf_;
  }

 private:
  std::vector<uint8_t> buf_;
};

// Reads the fields of one payload; every read is bounds-checked and a failed
// read leaves ok() false and the value zero/empty.
class Reader {
 public:
  Reader(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
  uint8_t Type() {
    if (p_ >= end_) return Fail(), 0;
    return *p_++;
  }
  int32_t I32() {
    if (end_ - p_ < 4) return Fail(), 0;
    uint32_t u = 0;
    for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(p_[i]) << (8 * i);
    p_ += 4;
    return static_cast<int32_t>(u);
  }
  std::string Str() {
    int32_t n = I32();
    if (!ok_ || n < 0 || end_ - p_ < n) return Fail(), std::string();
    std::string s(reinterpret_cast<const char *>(p_), static_cast<size_t>(n));
    p_ += n;
    return s;
  }
  Entries Ents() {
    Entries out;
    int32_t n = I32();
    if (!ok_ || n < 0) return Fail(), out;
    for (int32_t i = 0; i < n && ok_; ++i) {
      Entry e;
      e.key = Str();
      e.type = I32();
      e.value = Str();
      if (ok_) out.push_back(std::move(e));
    }
    return out;
  }
  bool ok() const { return ok_; }

 private:
  void Fail() { ok_ = false; }
  const uint8_t *p_;
  const uint8_t *end_;
  bool ok_ = true;
};

inline uint32_t FrameLength(const uint8_t *header) {
  return static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
         static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
}

inline void WriteRequest(Writer &w, const Request &r) {
  w.I32(r.msg_id).Str(r.instance).Str(r.sender).Ents(r.bundle);
  w.I32(r.has_array ? 1 : 0).Str(r.array);
  w.I32(r.delegate_id).I32(r.seq_id).I32(r.once ? 1 : 0);
}

inline Request ReadRequest(Reader &rd) {
  Request r;
  r.msg_id = rd.I32();
  r.instance = rd.Str();
  r.sender = rd.Str();
  r.bundle = rd.Ents();
  r.has_array = rd.I32() != 0;
  r.array = rd.Str();
  r.delegate_id = rd.I32();
  r.seq_id = rd.I32();
  r.once = rd.I32() != 0;
  return r;
}

}  // namespace control
}  // namespace vtest

#endif
