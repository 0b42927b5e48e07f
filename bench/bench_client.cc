// One of many concurrent clients of one agent: bench-client AGENT_ID CALLS.
// Prints "ready" once connected; then, for every line read from stdin, makes
// CALLS synchronous invoke_send round trips and prints "done <ns per call>".
// Exits at the end of stdin.
#include <Ecore.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <VelmoraAIAppProxy.h>
#include <bundle.h>

#include "bench_request.h"
#include "bench_util.h"

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench-client AGENT_ID CALLS\n");
    return 2;
  }
  const int calls = std::atoi(argv[2]);
  ecore_app_no_system_modules();
  ecore_init();
  rpc_port_proxy_VelmoraAIAppPort_h proxy = bench::ConnectProxy(argv[1]);
  if (proxy == nullptr) {
    std::fprintf(stderr, "bench-client: no connection to %s\n", argv[1]);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  bundle *request = bench_make_request();
  char line[64];
  int ret = 0;
  while (ret == 0 && std::fgets(line, sizeof line, stdin) != nullptr) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls && ret == 0; ++i) ret = rpc_port_proxy_VelmoraAIAppPort_invoke_send(proxy, request);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("done %lld\n", static_cast<long long>(ret == 0 ? ns / calls : -1));
    std::fflush(stdout);
  }
  bundle_free(request);
  rpc_port_proxy_VelmoraAIAppPort_destroy(proxy);
  ecore_shutdown();
  return ret == 0 ? 0 : 1;
}
