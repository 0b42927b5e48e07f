// What the benchmarks send, shared by the benchmark, the bench agent and the
// frame-size helper.
#ifndef VELMORA_BENCH_REQUEST_H
#define VELMORA_BENCH_REQUEST_H

#include <bundle.h>

#include "velmora_ai_protocol.h"

#include <string>

// The request of every round-trip benchmark: a bundle of three short keys,
// the "value" padded to value_size bytes when given.
static inline bundle *bench_make_request(size_t value_size = 0) {
  bundle *b = bundle_create();
  bundle_add_str(b, velmora::protocol::kKeyMethod, "bench_ping");
  bundle_add_str(b, velmora::protocol::kKeyAppId, "org.velmora.bench");
  std::string value = value_size == 0 ? std::string("1") : std::string(value_size, 'v');
  bundle_add_str(b, "value", value.c_str());
  return b;
}

// The intent the bench agent answers to "nlu_get_intent".
#define BENCH_INTENT "{\"intent\":\"bench\",\"slots\":{}}"

// The one-way request after which the agent sends "count" events of a
// "size"-byte text to the connection's registered delegate.
#define BENCH_EVENTS_METHOD "bench_events"

#endif
