/* Per-thread last result. */
#ifndef VELMORA_PLATFORM_BASE_COMMON_H
#define VELMORA_PLATFORM_BASE_COMMON_H

#ifdef __cplusplus
extern "C" {
#endif

void set_last_result(int result);
int get_last_result(void);

#ifdef __cplusplus
}
#endif

#endif
