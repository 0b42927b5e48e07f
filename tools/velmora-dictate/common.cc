/*
 * Prints the program's messages and turns asynchronous callbacks into waits that end with an
 * answer. A callback records a loss, an error, a failed output or a signal in the Session and then
 * pokes its Waiter, which tests the current condition again and quits the Ecore main loop once it
 * holds. Signals reach the session through a file-wide pointer, set while they are watched.
 */
#include "common.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include <velmora_ai_asr.h>

const char *g_program = "velmora-dictate";

void Fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "%s: ", g_program);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
}

std::string Printable(const std::string &s) {
  std::string out = s;
  // The cast matters where char is signed: without it, the bytes of UTF-8 letters would be
  // negative and turn into '?'.
  for (char &c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

const char *ConnectionText(int status) {
  switch (status) {
    case VELMORA_AI_ASR_CONNECTION_CONNECTED:
      return "connected";
    case VELMORA_AI_ASR_CONNECTION_DISCONNECTED:
      return "disconnected";
    case VELMORA_AI_ASR_CONNECTION_REJECTED:
      return "rejected the connection";
    default:
      return "reported an unknown connection status";
  }
}

bool Waiter::Wait(double timeout, std::function<bool()> done) {
  // If the condition already holds, no later callback need come to poke the loop, and the wait
  // would run into its timeout.
  if (done()) return true;
  done_ = std::move(done);
  timed_out_ = false;
  timer_ = ecore_timer_add(timeout, OnTimeout, this);
  ecore_main_loop_begin();
  if (timer_) ecore_timer_del(timer_);
  timer_ = nullptr;
  done_ = nullptr;
  return !timed_out_;
}

void Waiter::Poke() {
  if (done_ && done_()) {
    // Cleared so that another Poke before Wait returns does not quit the loop again.
    done_ = nullptr;
    ecore_main_loop_quit();
  }
}

Eina_Bool Waiter::OnTimeout(void *self) {
  auto *w = static_cast<Waiter *>(self);
  // Returning ECORE_CALLBACK_CANCEL makes Ecore delete the timer, so Wait must not find the
  // pointer and delete it a second time.
  w->timer_ = nullptr;
  w->timed_out_ = true;
  w->done_ = nullptr;
  ecore_main_loop_quit();
  return ECORE_CALLBACK_CANCEL;
}

void Session::Lost(const std::string &why) {
  if (!lost) lost_why = why;
  lost = true;
  waiter.Poke();
}

void Session::Error(int code, const char *message) {
  // The first error keeps its code and text; later ones are often only its consequences.
  if (!error) {
    error_code = code;
    error_message = message ? message : "";
  }
  error = true;
  waiter.Poke();
}

void Session::OutputFailed() {
  output_failed = true;
  waiter.Poke();
}

namespace {

Session *g_session = nullptr;
std::vector<Ecore_Event_Handler *> g_signal_handlers;

Eina_Bool OnSignal(void *data, int type, void *event) {
  if (g_session) {
    ++g_session->interrupts;
    g_session->waiter.Poke();
  }
  return ECORE_CALLBACK_DONE;
}

}  // namespace

void WatchSignals(Session *session) {
  g_session = session;
  // SIGINT, SIGTERM and SIGQUIT come as the exit event; a hang-up (the
  // terminal went away) ends the run the same way.
  for (int type : {ECORE_EVENT_SIGNAL_EXIT, ECORE_EVENT_SIGNAL_HUP})
    g_signal_handlers.push_back(ecore_event_handler_add(type, OnSignal, nullptr));
}

void UnwatchSignals() {
  for (Ecore_Event_Handler *h : g_signal_handlers) ecore_event_handler_del(h);
  g_signal_handlers.clear();
  g_session = nullptr;
}
