/**
 * @file base_common.h
 * @brief The per-thread last result of the host platform.
 */
#ifndef VELMORA_PLATFORM_BASE_COMMON_H
#define VELMORA_PLATFORM_BASE_COMMON_H

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @brief Stores the calling thread's last result.
 * @param result the value get_last_result() gives back on this thread
 */
void set_last_result(int result);
/**
 * @brief Reads the calling thread's last result.
 * @return the last value set_last_result() stored on this thread, 0 before any
 */
int get_last_result(void);

#ifdef __cplusplus
}
#endif

#endif
