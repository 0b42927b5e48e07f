// What every part of velmora-dictate shares: the exit codes, the error
// messages, and the session the callbacks of either API report to.
#ifndef VELMORA_DICTATE_COMMON_H
#define VELMORA_DICTATE_COMMON_H

#include <Ecore.h>

#include <functional>
#include <string>

class Printer;

enum Exit {
  kExitOk = 0,
  kExitUsage = 2,
  kExitNoFile = 3,
  kExitNotSupported = 4,  // audio format or language
  kExitUnreachable = 5,
  kExitAgentError = 6,
  kExitTimedOut = 7,
  kExitOutput = 8,  // the output cannot be written
  kExitInterrupted = 130,
};

constexpr double kConnectTimeout = 30.0;

// The program's name in messages.
extern const char *g_program;

// "<program>: <message>" on stderr.
void Fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Text from an agent, made safe for a terminal: control characters become
// '?', so a peer cannot move the cursor or change the terminal's settings.
std::string Printable(const std::string &s);

// "connected", "disconnected", ... for a connection status of either API.
const char *ConnectionText(int status);

// Waiting on the main loop for something the callbacks report: no polling,
// every callback that changes the state calls Poke().
class Waiter {
 public:
  // Runs the main loop until done() holds or timeout seconds have passed;
  // false on the timeout.
  bool Wait(double timeout, std::function<bool()> done);
  void Poke();

 private:
  static Eina_Bool OnTimeout(void *self);

  std::function<bool()> done_;
  Ecore_Timer *timer_ = nullptr;
  bool timed_out_ = false;
};

// The failures and ends every wait watches, whatever the API.
struct Session {
  Waiter waiter;
  Printer *printer = nullptr;

  bool lost = false;  // rejected or disconnected
  std::string lost_why;
  bool error = false;
  int error_code = 0;
  std::string error_message;
  int interrupts = 0;  // SIGINT, SIGTERM, SIGQUIT, SIGHUP
  bool output_failed = false;

  bool interrupted() const { return interrupts > 0; }
  // Something that ends the run whatever is going on.
  bool Broken() const { return lost || error || interrupted() || output_failed; }
  void Lost(const std::string &why);
  void Error(int code, const char *message);
  void OutputFailed();
};

// Counts the signals that end the program in session (while it is set).
void WatchSignals(Session *session);
void UnwatchSignals();

#endif
