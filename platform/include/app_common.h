/* Application framework: who is running. */
#ifndef VELMORA_PLATFORM_APP_COMMON_H
#define VELMORA_PLATFORM_APP_COMMON_H

#ifdef __cplusplus
extern "C" {
#endif

/* Stores a new string the caller frees; 0, or -22 for NULL. */
int app_get_id(char **id);

#ifdef __cplusplus
}
#endif

#endif
