// Process-wide test environment: private runtime and packages folders, Ecore,
// log capture and main-loop pumping. Linked into every test program through
// velmora-test-support (which also provides main()).
#ifndef VELMORA_TESTS_TEST_ENV_H
#define VELMORA_TESTS_TEST_ENV_H

#include <functional>
#include <string>
#include <vector>

#include <dlog.h>

#include "scoped_env.h"

namespace vtest {

// Set up once by the support main() before any test runs:
// ECORE_NO_SYSTEM_MODULES=1, fresh folders for VELMORA_RUNTIME_DIR and
// VELMORA_PACKAGES_DIR under /tmp (short paths, removed at exit),
// VELMORA_LOG_LEVEL=S unless already set, and ecore_init().
const std::string &RuntimeDir();
const std::string &PackagesDir();

// Writes PackagesDir()/<id>.package ("exec=<exec>" when exec is given).
void InstallPackage(const std::string &id, const std::string &exec = "");
void RemovePackage(const std::string &id);

// Runs the Ecore main loop until done() is true or timeout_ms passes; returns
// done()'s last value. done() is checked after every loop iteration.
bool RunLoopUntil(const std::function<bool()> &done, int timeout_ms = 5000);
// Runs the Ecore main loop for about ms milliseconds.
void RunLoopFor(int ms);

// Records every dlog message while alive (installs a dlog sink; restores the
// default output when destroyed). Not nestable.
class LogCapture {
 public:
  struct Line {
    log_priority prio;
    std::string tag;
    std::string msg;
  };
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  const std::vector<Line> &lines() const { return lines_; }
  // True when some line of this tag (any tag when empty) contains text.
  bool Contains(const std::string &tag, const std::string &text) const;
  // The first line of this tag containing text, or nullptr.
  const Line *Find(const std::string &tag, const std::string &text) const;
  void Clear() { lines_.clear(); }

 private:
  static void Sink(log_priority prio, const char *tag, const char *msg, void *self);
  std::vector<Line> lines_;
};

}  // namespace vtest

#endif
