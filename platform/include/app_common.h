/**
 * @file app_common.h
 * @brief Application framework of the host platform: who is running.
 */
#ifndef VELMORA_PLATFORM_APP_COMMON_H
#define VELMORA_PLATFORM_APP_COMMON_H

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @brief Gives the calling process's app id.
 *
 * The id is VELMORA_APP_ID when set and not empty, else the base name of
 * the executable.
 * @param[out] id a new string the caller frees with free()
 * @return 0; -22 @p id is NULL; -12 no memory
 */
int app_get_id(char **id);

#ifdef __cplusplus
}
#endif

#endif
