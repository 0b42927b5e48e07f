// The test environment shared by every test program: folders, packages,
// main-loop pumping and log capture.
#include "test_env.h"

#include <Ecore.h>
#include <time.h>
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

long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Eina_Bool Heartbeat(void *) { return ECORE_CALLBACK_RENEW; }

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
  // The heartbeat bounds each blocking iteration, so the deadline is noticed
  // even when nothing else happens.
  Ecore_Timer *beat = ecore_timer_add(0.01, Heartbeat, nullptr);
  const long long deadline = NowMs() + timeout_ms;
  bool result = done();
  while (!result && NowMs() < deadline) {
    ecore_main_loop_iterate_may_block(1);
    result = done();
  }
  ecore_timer_del(beat);
  return result;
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

bool LogCapture::Contains(const std::string &tag, const std::string &text) const {
  return Find(tag, text) != nullptr;
}

}  // namespace vtest
