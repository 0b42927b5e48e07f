// An agent that answers every synchronous request of the agent port at once
// with return value 0. Listens under VELMORA_APP_ID.
#include <Ecore.h>

#include <cstdio>

#include <bundle.h>
#include <rpc_port.h>

#include "bench_request.h"

namespace {

rpc_port_stub_h g_stub;

int OnReceived(const char *sender, const char *instance, rpc_port_h port, void *data) {
  rpc_port_parcel_h parcel = nullptr;
  if (rpc_port_parcel_create_from_port(&parcel, port) != RPC_PORT_ERROR_NONE || parcel == nullptr)
    return -1;
  int msg_id = -1;
  rpc_port_parcel_read_int32(parcel, &msg_id);
  if (msg_id == BENCH_MSG_SEND) {
    bundle *b = nullptr;
    rpc_port_parcel_read_bundle(parcel, &b);
    if (b) bundle_free(b);
  }
  rpc_port_parcel_destroy(parcel);
  if (msg_id != BENCH_MSG_SEND && msg_id != BENCH_MSG_SET_CB && msg_id != BENCH_MSG_UNSET_CB &&
      msg_id != 5)
    return 0;  // one-way requests get no answer

  rpc_port_parcel_h reply = nullptr;
  rpc_port_parcel_create(&reply);
  rpc_port_parcel_write_int32(reply, BENCH_MSG_RESULT);
  if (msg_id == 5) {
    bundle *empty = bundle_create();
    rpc_port_parcel_write_bundle(reply, empty);
    bundle_free(empty);
  }
  rpc_port_parcel_write_int32(reply, 0);
  int ret = rpc_port_parcel_send(reply, port);
  rpc_port_parcel_destroy(reply);
  return ret == RPC_PORT_ERROR_NONE ? 0 : -1;
}

}  // namespace

int main() {
  ecore_app_no_system_modules();
  ecore_init();
  if (rpc_port_stub_create(&g_stub, "VelmoraAIAppPort") != RPC_PORT_ERROR_NONE) return 1;
  rpc_port_stub_add_received_event_cb(g_stub, OnReceived, nullptr);
  if (rpc_port_stub_listen(g_stub) != RPC_PORT_ERROR_NONE) {
    std::fprintf(stderr, "bench-agent: cannot listen\n");
    return 1;
  }
  ecore_main_loop_begin();
  rpc_port_stub_destroy(g_stub);
  ecore_shutdown();
  return 0;
}
