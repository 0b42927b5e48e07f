// The three client APIs driven as an application drives them, for the fault
// and soak tests: initialize, wait until ready, one synchronous request,
// deinitialize, with a record of what the application was told.
#ifndef VELMORA_TESTS_RELIABILITY_APPS_H
#define VELMORA_TESTS_RELIABILITY_APPS_H

#include <memory>
#include <string>
#include <vector>

#include <velmora_ai_asr.h>
#include <velmora_ai_nlu.h>

namespace reltest {

class App {
 public:
  virtual ~App() = default;
  virtual const char *name() const = 0;
  virtual const char *agent_id() const = 0;
  // Method of the request that Request() makes.
  virtual const char *request_method() const = 0;
  // initialize; 0 or the API's error code.
  virtual int Init() = 0;
  // One synchronous request (a get); the API's result.
  virtual int Request() = 0;
  // deinitialize; the API's result.
  virtual int Deinit() = 0;
  // Runs the loop until the application was told it is ready.
  bool WaitReady(int timeout_ms = 5000);
  // Runs the loop until the application was told of the disconnection.
  bool WaitDisconnected(int timeout_ms = 5000);

  // Connection statuses given to the connection callback, in order.
  std::vector<int> statuses;
  bool ready = false;
  // Event texts the application received (ASR results, NLU action results).
  std::vector<std::string> events;
};

std::unique_ptr<App> NewAsrApp();
std::unique_ptr<App> NewNluApp();

}  // namespace reltest

#endif
