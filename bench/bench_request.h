// The request every round-trip benchmark sends: a bundle of three short keys.
#ifndef VELMORA_BENCH_REQUEST_H
#define VELMORA_BENCH_REQUEST_H

#include <bundle.h>

static inline bundle *bench_make_request(void) {
  bundle *b = bundle_create();
  bundle_add_str(b, "method", "bench_ping");
  bundle_add_str(b, "appid", "org.velmora.bench");
  bundle_add_str(b, "value", "1");
  return b;
}

// Message ids of the agent port protocol used here.
enum { BENCH_MSG_RESULT = 0, BENCH_MSG_SET_CB = 2, BENCH_MSG_UNSET_CB = 3, BENCH_MSG_SEND = 4 };

#endif
