// Platform log. Without a sink, each message becomes one line on stderr,
// "<P>/<TAG>(<pid>): <text>", written with one write(2), for priorities at
// or above VELMORA_LOG_LEVEL (D, I, W, E, F, or S for silent; default W;
// read at each call so a process may change it). A sink set with
// dlog_set_sink() replaces that output and receives every message.
// Colour codes in a text (ESC [ ... m) reach stderr only when it is a
// terminal; a pipe or a file gets the plain text. A sink gets the text as
// it was given.
//
// dlog_print returns the length of the formatted text, 0 when the message
// was filtered out, or -22 for a NULL format or a priority outside
// DLOG_DEFAULT .. DLOG_FATAL. DLOG_DEFAULT counts as DLOG_INFO.
#include "dlog.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr int kInvalidParameter = -22;
constexpr size_t kStackLine = 1024;

std::mutex g_sink_mutex;
dlog_sink_cb g_sink = nullptr;
void *g_sink_data = nullptr;

char Letter(log_priority prio) {
  switch (prio) {
    case DLOG_VERBOSE:
      return 'V';
    case DLOG_DEBUG:
      return 'D';
    case DLOG_INFO:
      return 'I';
    case DLOG_WARN:
      return 'W';
    case DLOG_ERROR:
      return 'E';
    case DLOG_FATAL:
      return 'F';
    default:
      return 'I';
  }
}

// The lowest priority the default output writes.
int Threshold() {
  const char *level = std::getenv("VELMORA_LOG_LEVEL");
  if (level == nullptr || level[0] == '\0' || level[1] != '\0') return DLOG_WARN;
  switch (level[0]) {
    case 'V':
      return DLOG_VERBOSE;
    case 'D':
      return DLOG_DEBUG;
    case 'I':
      return DLOG_INFO;
    case 'W':
      return DLOG_WARN;
    case 'E':
      return DLOG_ERROR;
    case 'F':
      return DLOG_FATAL;
    case 'S':
      return DLOG_SILENT;
    default:
      return DLOG_WARN;
  }
}

void WriteAll(const char *data, size_t size) {
  while (size > 0) {
    ssize_t n = write(STDERR_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failing stderr
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Removes the colour and other CSI sequences (ESC '[', parameter bytes,
// a final byte from '@' to '~') from text[0..size) in place; the new size.
size_t StripEscapes(char *text, size_t size) {
  size_t out = 0;
  for (size_t i = 0; i < size;) {
    if (text[i] == '\033' && i + 1 < size && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < size && static_cast<unsigned char>(text[j]) >= 0x20 && static_cast<unsigned char>(text[j]) <= 0x3f)
        ++j;
      if (j < size && text[j] >= '@' && text[j] <= '~') {
        i = j + 1;
        continue;
      }
    }
    text[out++] = text[i++];
  }
  return out;
}

}  // namespace

extern "C" {

void dlog_set_sink(dlog_sink_cb sink, void *user_data) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  g_sink = sink;
  g_sink_data = sink != nullptr ? user_data : nullptr;
}

int dlog_print(log_priority prio, const char *tag, const char *fmt, ...) {
  if (fmt == nullptr || prio < DLOG_DEFAULT || prio > DLOG_FATAL) return kInvalidParameter;
  if (prio == DLOG_DEFAULT) prio = DLOG_INFO;
  if (tag == nullptr) tag = "";

  dlog_sink_cb sink;
  void *sink_data;
  {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    sink = g_sink;
    sink_data = g_sink_data;
  }
  if (sink == nullptr && prio < Threshold()) return 0;

  // The default output needs "<P>/<TAG>(<pid>): " in front of the text and
  // a newline after it; the text is formatted straight behind that prefix.
  char stack[kStackLine];
  size_t prefix = 0;
  if (sink == nullptr) {
    int w = std::snprintf(stack, sizeof stack, "%c/%s(%d): ", Letter(prio), tag, static_cast<int>(getpid()));
    if (w < 0) return kInvalidParameter;
    prefix = static_cast<size_t>(w);
  }

  // The text goes behind the prefix, leaving a byte for the newline; a
  // longer line (or a prefix that did not fit) is formatted again on the heap.
  char *heap = nullptr;
  char *line = stack;
  bool prefix_fits = prefix + 2 <= sizeof stack;
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  int n = prefix_fits ? std::vsnprintf(stack + prefix, sizeof stack - prefix - 1, fmt, ap)
                      : std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(again);
    return kInvalidParameter;
  }
  size_t text_len = static_cast<size_t>(n);
  if (!prefix_fits || prefix + text_len + 2 > sizeof stack) {
    heap = static_cast<char *>(std::malloc(prefix + text_len + 2));
    if (heap == nullptr) {
      va_end(again);
      return kInvalidParameter;
    }
    if (prefix_fits)
      std::memcpy(heap, stack, prefix);
    else
      std::snprintf(heap, prefix + 1, "%c/%s(%d): ", Letter(prio), tag, static_cast<int>(getpid()));
    std::vsnprintf(heap + prefix, text_len + 1, fmt, again);
    line = heap;
  }
  va_end(again);

  if (sink != nullptr) {
    sink(prio, tag, line + prefix, sink_data);
  } else {
    size_t end = prefix + text_len;
    if (std::memchr(line + prefix, '\033', text_len) != nullptr) {
      int saved_errno = errno;  // isatty sets it for anything but a terminal
      if (!isatty(STDERR_FILENO)) end = prefix + StripEscapes(line + prefix, text_len);
      errno = saved_errno;
    }
    line[end] = '\n';
    WriteAll(line, end + 1);
  }
  std::free(heap);
  return n;
}

}  // extern "C"
