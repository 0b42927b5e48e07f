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
#include <vector>

#include <rpc_port.h>

#include "bench_request.h"
#include "parcel_internal.h"
#include "velmora_ai_protocol_bundle.h"
#include "velmora_ai_protocol_wire.h"

namespace {

namespace proto = velmora::protocol;
namespace wire = velmora::protocol::wire;

// Consumes the parcel: the size is read while the parcel still exists, then the parcel is
// destroyed, so a caller must finish writing first and not touch the handle afterwards.
size_t FrameSize(rpc_port_parcel_h parcel) {
  size_t size = 0;
  velmora::rpc::ParcelFrame(static_cast<velmora::rpc::Parcel *>(parcel), &size);
  rpc_port_parcel_destroy(parcel);
  return size;
}

rpc_port_parcel_h NewParcel() {
  rpc_port_parcel_h p = nullptr;
  rpc_port_parcel_create(&p);
  return p;
}

// The frame of a send or get request carrying b (freed).
size_t RequestFrame(proto::MessageId id, bundle *b) {
  rpc_port_parcel_h p = NewParcel();
  wire::WriteBundleRequest(p, id, b);
  bundle_free(b);
  return FrameSize(p);
}

size_t ResultFrame(bundle *reply) {
  rpc_port_parcel_h p = NewParcel();
  wire::WriteResult(p, reply, 0);
  if (reply != nullptr) bundle_free(reply);
  return FrameSize(p);
}

// Request R as the library sends it: method, appid, then its keys.
template <class R, class... V>
bundle *LibraryRequest(const char *app_id, const V &...values) {
  bundle *b = proto::NewMessage(R::kMethod);
  proto::Put<proto::KeyAppId>(b, app_id);
  proto::PutKeys<R>(b, values...);
  return b;
}

int Usage() {
  std::fprintf(stderr, "usage: bench-frame-size send N | intent APPID UTT [ANSWER] | event N | audio N APPID\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  size_t first = 0, second = 0;
  if (mode == "send") {
    first = RequestFrame(proto::kSend, bench_make_request(std::strtoul(argv[2], nullptr, 10)));
    second = ResultFrame(nullptr);
  } else if (mode == "intent" && argc >= 4) {
    first = RequestFrame(proto::kGet, LibraryRequest<proto::nlu::RequestGetIntent>(argv[2], argv[3]));
    bundle *reply = bundle_create();
    proto::Put<proto::nlu::KeyResult>(reply, argc >= 5 ? argv[4] : BENCH_INTENT);
    second = ResultFrame(reply);
  } else if (mode == "event") {
    rpc_port_parcel_h p = NewParcel();
    wire::Delegate delegate;
    delegate.seq_id = 1;
    bundle *b = proto::NewMessage("bench_event");
    wire::WriteCallback(p, delegate, std::string(std::strtoul(argv[2], nullptr, 10), 'e').c_str(), b);
    bundle_free(b);
    first = FrameSize(p);
  } else if (mode == "audio" && argc >= 4) {
    size_t bytes = std::strtoul(argv[2], nullptr, 10);
    rpc_port_parcel_h p = NewParcel();
    bundle *b = LibraryRequest<proto::asr::RequestSendAudio>(argv[3], proto::asr::StreamingEvent::kFirst, bytes / 2);
    const std::vector<char> audio(bytes);
    wire::WriteSendData(p, audio.data(), static_cast<int>(bytes), b);
    bundle_free(b);
    first = FrameSize(p);
  } else {
    return Usage();
  }
  std::printf("%zu %zu\n", first, second);
  return 0;
}
