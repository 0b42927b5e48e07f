// Application id of the running process: VELMORA_APP_ID when set and
// non-empty, else the base name of the executable.
#include "app_common.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" int app_get_id(char **id) {
  if (id == nullptr) return -22;
  const char *env = std::getenv("VELMORA_APP_ID");
  const char *name = nullptr;
  char exe[PATH_MAX];
  if (env != nullptr && env[0] != '\0') {
    name = env;
  } else {
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
      exe[n] = '\0';
      const char *slash = std::strrchr(exe, '/');
      name = slash != nullptr ? slash + 1 : exe;
    } else {
      name = program_invocation_short_name;
    }
  }
  char *copy = strdup(name);
  if (copy == nullptr) return -12;
  *id = copy;
  return 0;
}
