// Helpers the ASR and NLU client modules share. Internal; not installed.
#ifndef VELMORA_AI_COMMON_H
#define VELMORA_AI_COMMON_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <dlog.h>

// Client-module log line: "<source path> (<line>) <function> : <text>".
#define VELMORA_AI_LOG(prio, tag, fmt, ...) \
  dlog_print(prio, tag, "%s (%d) %s : " fmt, __FILE__, __LINE__, __func__, ##__VA_ARGS__)

// The same line for a site given explicitly: shared code logging on behalf
// of the module function that called it (a velmora::client::LogSite).
#define VELMORA_AI_LOG_AT(site, prio, fmt, ...) \
  dlog_print(prio, (site).tag, "%s (%d) %s : " fmt, (site).file, (site).line, (site).func, ##__VA_ARGS__)

// Wraps the text of a "Critical" message.
#define VELMORA_AI_CRITICAL(text) "\033[0;31m* Critical * " text "\033[0;m"

// The argument checks of the public functions, in the manner of an
// assert_return: unless expr holds, log the message (a literal format and
// its arguments) at error level under tag and return code. Declares
// nothing; each module wraps it with its tag.
#define VELMORA_AI_CHECK(expr, tag, code, ...)      \
  do {                                              \
    if (!(expr)) {                                  \
      VELMORA_AI_LOG(DLOG_ERROR, tag, __VA_ARGS__); \
      return (code);                                \
    }                                               \
  } while (0)

// Returns the code of call unless it is 0 (none). For the checks that a
// helper makes on behalf of a public function.
#define VELMORA_AI_RETURN_IF_FAILED(call) \
  do {                                    \
    if (const int ret_ = (call)) {        \
      return ret_;                        \
    }                                     \
  } while (0)

// "(null)" for a null text, for log lines.
static inline const char *velmora_ai_or_null(const char *text) { return text != NULL ? text : "(null)"; }

#ifdef __cplusplus
extern "C" {
#endif

// Asks the package manager whether agent_id is installed: no-such-package
// means not installed (0); every other result, success or failure, counts as
// installed (1). Releases the package info whenever one came back.
int velmora_ai_package_installed(const char *agent_id);

// Mints the next client id of a registry: pid * 1000 + counter, computed in
// 32-bit two's complement, where counter is advanced before use and goes
// back to 1 when it reaches 1000. Ids for which in_use(id, data) is true are
// skipped. Returns false, leaving *id untouched, when all 999 ids are in use.
// The public code for an agent's answer to a request: 0 and the codes the
// agents share with the API (-12 out of memory, -13 permission denied, -22
// invalid parameter) as they are, anything else (-1 when no answer came, a
// code of the agent's own) as operation_failed, the module's value.
int velmora_ai_agent_result_code(int result, int operation_failed);

bool velmora_ai_next_client_id(int32_t *counter, bool (*in_use)(int32_t id, void *data), void *data, int32_t *id);

#ifdef __cplusplus
}
#endif

#endif
