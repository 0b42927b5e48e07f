// Prints "<request frame bytes> <reply frame bytes>" of the benchmarked send
// request and its result message.
#include <cstdio>

#include <rpc_port.h>

#include "bench_request.h"
#include "parcel_internal.h"

namespace {
size_t FrameSize(rpc_port_parcel_h parcel) {
  size_t size = 0;
  velmora::rpc::ParcelFrame(static_cast<velmora::rpc::Parcel *>(parcel), &size);
  return size;
}
}  // namespace

int main() {
  rpc_port_parcel_h request = nullptr;
  rpc_port_parcel_create(&request);
  rpc_port_parcel_write_int32(request, BENCH_MSG_SEND);
  bundle *b = bench_make_request();
  rpc_port_parcel_write_bundle(request, b);
  bundle_free(b);

  rpc_port_parcel_h reply = nullptr;
  rpc_port_parcel_create(&reply);
  rpc_port_parcel_write_int32(reply, BENCH_MSG_RESULT);
  rpc_port_parcel_write_int32(reply, 0);

  std::printf("%zu %zu\n", FrameSize(request), FrameSize(reply));
  rpc_port_parcel_destroy(request);
  rpc_port_parcel_destroy(reply);
  return 0;
}
