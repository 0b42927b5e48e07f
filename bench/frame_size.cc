// Prints the frame sizes of the parcels the benchmarks exchange, so that the
// raw baselines move exactly as many bytes:
//   bench-frame-size send VALUE_SIZE       -> request reply
//   bench-frame-size intent APPID UTTERANCE [ANSWER] -> request reply
//                                           (ANSWER: the "result" of the
//                                           reply, else the bench agent's)
//   bench-frame-size event TEXT_SIZE       -> event 0
//   bench-frame-size audio BYTES APPID     -> request 0
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <rpc_port.h>

#include "bench_request.h"
#include "parcel_internal.h"

namespace {

// Consumes the parcel: the size is read while the parcel still exists, then the parcel is
// destroyed, so a caller must finish writing first and not touch the handle afterwards.
size_t FrameSize(rpc_port_parcel_h parcel) {
  size_t size = 0;
  velmora::rpc::ParcelFrame(static_cast<velmora::rpc::Parcel *>(parcel), &size);
  rpc_port_parcel_destroy(parcel);
  return size;
}

// The message id goes in before anything else, so each mode adds its fields behind it. The caller
// owns the parcel until it hands it to FrameSize.
rpc_port_parcel_h NewParcel(int msg_id) {
  rpc_port_parcel_h p = nullptr;
  rpc_port_parcel_create(&p);
  rpc_port_parcel_write_int32(p, msg_id);
  return p;
}

// Takes over b and frees it once written, so callers must add all their keys beforehand.
void WriteBundle(rpc_port_parcel_h p, bundle *b) {
  rpc_port_parcel_write_bundle(p, b);
  bundle_free(b);
}

// With a null reply no bundle is written at all, and the frame holds just the kResult id and a
// zero int32.
size_t ResultFrame(bundle *reply) {
  rpc_port_parcel_h p = NewParcel(velmora::protocol::kResult);
  if (reply != nullptr) WriteBundle(p, reply);
  rpc_port_parcel_write_int32(p, 0);
  return FrameSize(p);
}

int Usage() {
  std::fprintf(stderr, "usage: bench-frame-size send N | intent APPID UTT [ANSWER] | event N | audio N APPID\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  // second keeps its 0 in the event and audio modes, which measure no reply.
  size_t first = 0, second = 0;
  if (mode == "send") {
    rpc_port_parcel_h p = NewParcel(velmora::protocol::kSend);
    WriteBundle(p, bench_make_request(std::strtoul(argv[2], nullptr, 10)));
    first = FrameSize(p);
    second = ResultFrame(nullptr);
  } else if (mode == "intent" && argc >= 4) {
    bundle *b = bundle_create();
    bundle_add_str(b, "method", "nlu_get_intent");
    bundle_add_str(b, "appid", argv[2]);
    bundle_add_str(b, "utt", argv[3]);
    rpc_port_parcel_h p = NewParcel(velmora::protocol::kGet);
    WriteBundle(p, b);
    first = FrameSize(p);
    bundle *reply = bundle_create();
    // The answer text is part of the reply frame, so a longer ANSWER gives a larger second number.
    bundle_add_str(reply, "result", argc >= 5 ? argv[4] : BENCH_INTENT);
    second = ResultFrame(reply);
  } else if (mode == "event") {
    rpc_port_parcel_h p = NewParcel(velmora::protocol::kCallback);
    rpc_port_parcel_write_int32(p, 1);
    rpc_port_parcel_write_int32(p, 1);
    rpc_port_parcel_write_bool(p, false);
    // The text is N copies of 'e' with no NUL inside, so passing it as a C string keeps its full
    // length.
    rpc_port_parcel_write_string(p, std::string(std::strtoul(argv[2], nullptr, 10), 'e').c_str());
    bundle *b = bundle_create();
    bundle_add_str(b, "method", "bench_event");
    WriteBundle(p, b);
    first = FrameSize(p);
  } else if (mode == "audio" && argc >= 4) {
    size_t bytes = std::strtoul(argv[2], nullptr, 10);
    rpc_port_parcel_h p = NewParcel(velmora::protocol::kSendData);
    rpc_port_parcel_write_array_count(p, static_cast<int>(bytes));
    for (size_t i = 0; i < bytes; ++i) rpc_port_parcel_write_byte(p, 0);
    bundle *b = bundle_create();
    bundle_add_str(b, "method", "asr_send_audio");
    bundle_add_str(b, "appid", argv[3]);
    bundle_add_str(b, "streaming_event", "1");
    // Half the byte count, written as decimal text: 320 bytes give "160". Its number of digits
    // also affects the frame size, so 2000 bytes give the longer "1000".
    bundle_add_str(b, "data_length", std::to_string(bytes / 2).c_str());
    WriteBundle(p, b);
    first = FrameSize(p);
  } else {
    return Usage();
  }
  std::printf("%zu %zu\n", first, second);
  return 0;
}
