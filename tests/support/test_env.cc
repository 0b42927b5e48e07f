// The test environment shared by every test program: folders, packages,
// main-loop pumping and log capture.
#include "test_env.h"

#include <Ecore.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace vtest {

namespace {

std::string EnvOr(const char *name) {
  const char *v = getenv(name);
  return v ? v : "";
}

// One RunLoopUntil: the condition, and how the loop it runs ended.
struct Pump {
  const std::function<bool()> *done;
  bool result = false;
  bool quit = false;
  Ecore_Timer *deadline = nullptr;
};

void Quit(Pump *pump) {
  if (pump->quit) return;
  pump->quit = true;
  ecore_main_loop_quit();
}

// Runs each time the loop has handled what was ready and is about to wait:
// after fd handlers, jobs and expired timers alike.
Eina_Bool CheckDone(void *data) {
  auto *pump = static_cast<Pump *>(data);
  if (!pump->quit && (*pump->done)()) {
    pump->result = true;
    Quit(pump);
  }
  return ECORE_CALLBACK_RENEW;
}

Eina_Bool Deadline(void *data) {
  auto *pump = static_cast<Pump *>(data);
  pump->deadline = nullptr;
  Quit(pump);
  return ECORE_CALLBACK_CANCEL;
}

}  // namespace

const std::string &RuntimeDir() {
  static const std::string dir = EnvOr("VELMORA_RUNTIME_DIR");
  return dir;
}

const std::string &PackagesDir() {
  static const std::string dir = EnvOr("VELMORA_PACKAGES_DIR");
  return dir;
}

void InstallPackage(const std::string &id, const std::string &exec) {
  std::string path = PackagesDir() + "/" + id + ".package";
  std::ofstream out(path, std::ios::trunc);
  if (!exec.empty()) out << "exec=" << exec << "\n";
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

void RemovePackage(const std::string &id) {
  std::string path = PackagesDir() + "/" + id + ".package";
  unlink(path.c_str());
}

bool RunLoopUntil(const std::function<bool()> &done, int timeout_ms) {
  if (done()) return true;
  // The loop an application runs, not single iterations: an iteration that
  // runs expired timers goes on to wait for the next wake-up before it
  // returns, which would hold back the check of timers armed for "now"
  // (the NLU client's 0.0 s notifications) until some later event.
  Pump pump;
  pump.done = &done;
  Ecore_Idle_Enterer *check = ecore_idle_enterer_add(CheckDone, &pump);
  pump.deadline = ecore_timer_add(timeout_ms > 0 ? timeout_ms / 1000.0 : 0.0, Deadline, &pump);
  if (check == nullptr || pump.deadline == nullptr) {
    ADD_FAILURE() << "cannot add the main-loop pump's idle enterer or timer";
  } else {
    ecore_main_loop_begin();
  }
  if (check != nullptr) ecore_idle_enterer_del(check);
  if (pump.deadline != nullptr) ecore_timer_del(pump.deadline);
  return pump.result || done();
}

void RunLoopFor(int ms) {
  RunLoopUntil([] { return false; }, ms);
}

LogCapture::LogCapture() { dlog_set_sink(&LogCapture::Sink, this); }

LogCapture::~LogCapture() { dlog_set_sink(nullptr, nullptr); }

void LogCapture::Sink(log_priority prio, const char *tag, const char *msg, void *self) {
  static_cast<LogCapture *>(self)->lines_.push_back(Line{prio, tag ? tag : "", msg ? msg : ""});
}

const LogCapture::Line *LogCapture::Find(const std::string &tag, const std::string &text) const {
  for (const Line &l : lines_) {
    if ((tag.empty() || l.tag == tag) && l.msg.find(text) != std::string::npos) return &l;
  }
  return nullptr;
}

bool LogCapture::Contains(const std::string &tag, const std::string &text) const { return Find(tag, text) != nullptr; }

}  // namespace vtest
