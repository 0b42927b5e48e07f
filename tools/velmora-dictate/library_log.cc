#include "library_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <dlog.h>

namespace {

constexpr char kToolLogId[] = "velmora-dictate";

// The lowest priority written, by the platform's own rule for
// VELMORA_LOG_LEVEL.
int Threshold() {
  const char *level = getenv("VELMORA_LOG_LEVEL");
  if (level == nullptr || level[0] == '\0' || level[1] != '\0') return DLOG_WARN;
  switch (level[0]) {
    case 'V':
      return DLOG_VERBOSE;
    case 'D':
      return DLOG_DEBUG;
    case 'I':
      return DLOG_INFO;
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

char Letter(log_priority prio) {
  static const char kLetters[] = "??VDIWEF";
  return prio >= 0 && prio < static_cast<int>(sizeof(kLetters) - 1) ? kLetters[prio] : 'I';
}

// The text without its colour codes (ESC [ ... final byte) and with other
// control characters as '?': a log file is read as plain text.
std::string PlainText(const char *text) {
  std::string out;
  for (const char *p = text; *p != '\0'; ++p) {
    if (p[0] == '\033' && p[1] == '[') {
      const char *q = p + 2;
      while (*q >= 0x20 && *q <= 0x3f) ++q;
      if (*q >= '@' && *q <= '~') {
        p = q;
        continue;
      }
    }
    const unsigned char c = static_cast<unsigned char>(*p);
    out += c < 0x20 || c == 0x7f ? '?' : *p;
  }
  return out;
}

int g_log_fd = -1;
bool g_log_tried = false;

void ToLogFile(log_priority prio, const char *tag, const char *msg, void *) {
  if (prio < Threshold()) return;
  if (!g_log_tried) {
    // Opened once the first line comes: the library makes the folder when
    // it first connects, and the tool does not make it before.
    g_log_tried = true;
    g_log_fd = open(LogFileOf(kToolLogId).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (g_log_fd < 0) {
    g_log_tried = false;  // the folder may come later
    return;
  }
  std::string line = std::string(1, Letter(prio)) + "/" + (tag ? tag : "") + "(" + std::to_string(getpid()) +
                     "): " + PlainText(msg ? msg : "") + "\n";
  // One write per line, as the platform's own output; a failing log is
  // nothing to stop the run for.
  if (write(g_log_fd, line.data(), line.size()) < 0) return;
}

}  // namespace

std::string RuntimeFolder() {
  const char *env = getenv("VELMORA_RUNTIME_DIR");
  std::string path;
  if (env != nullptr && env[0] != '\0') {
    path = env;
  } else {
    const char *xdg = getenv("XDG_RUNTIME_DIR");
    path = xdg != nullptr && xdg[0] != '\0' ? std::string(xdg) + "/velmora" : "/tmp/velmora-" + std::to_string(geteuid());
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string LogFileOf(const std::string &id) { return RuntimeFolder() + "/" + id + ".log"; }

void RouteLibraryLog(bool verbose) { dlog_set_sink(verbose ? nullptr : ToLogFile, nullptr); }
