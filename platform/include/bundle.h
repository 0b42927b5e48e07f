/* An ordered, string-keyed container of string and byte values. */
#ifndef VELMORA_PLATFORM_BUNDLE_H
#define VELMORA_PLATFORM_BUNDLE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct bundle_s bundle;

enum {
    BUNDLE_ERROR_NONE = 0,
    BUNDLE_ERROR_KEY_EXISTS = -17,
    BUNDLE_ERROR_OUT_OF_MEMORY = -12,
    BUNDLE_ERROR_INVALID_PARAMETER = -22,
    BUNDLE_ERROR_KEY_NOT_AVAILABLE = -126
};

enum { BUNDLE_TYPE_NONE = -1, BUNDLE_TYPE_STR = 1, BUNDLE_TYPE_BYTE = 2 };

/* A new, empty bundle, or NULL when memory runs out. */
bundle *bundle_create(void);
int bundle_free(bundle *b);
/* A deep copy, or NULL. */
bundle *bundle_dup(bundle *b);
/* Adds a copy of the value; BUNDLE_ERROR_KEY_EXISTS if the key is present. */
int bundle_add_str(bundle *b, const char *key, const char *str);
int bundle_add_byte(bundle *b, const char *key, const void *bytes, size_t size);
int bundle_del(bundle *b, const char *key);
/* The value stays owned by the bundle (borrowed until it changes or is freed). */
int bundle_get_str(bundle *b, const char *key, char **str);
int bundle_get_byte(bundle *b, const char *key, void **bytes, size_t *size);
/* BUNDLE_TYPE_* of the key's value, BUNDLE_TYPE_NONE if absent. */
int bundle_get_type(bundle *b, const char *key);
int bundle_get_count(bundle *b);

typedef void (*bundle_iterator_cb)(const char *key, int type, void *user_data);
/* Calls cb for each entry in insertion order. */
void bundle_foreach(bundle *b, bundle_iterator_cb cb, void *user_data);

#ifdef __cplusplus
}
#endif

#endif
