// Last result, kept per thread.
#include "base_common.h"

namespace {
thread_local int g_last_result = 0;
}

extern "C" {

void set_last_result(int result) { g_last_result = result; }

int get_last_result(void) { return g_last_result; }

}  // extern "C"
