/**
 * @file bundle.h
 * @brief Bundles: ordered, string-keyed containers of string and byte values.
 *
 * Keys are non-empty strings, each present once, kept in insertion order.
 * A bundle copies what is added to it; what a getter hands out stays the
 * bundle's (valid until the entry changes or the bundle is freed).
 */
#ifndef VELMORA_PLATFORM_BUNDLE_H
#define VELMORA_PLATFORM_BUNDLE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/** @brief A bundle; created by bundle_create(), freed by bundle_free(). */
typedef struct bundle_s bundle;

/** @brief Result codes of the bundle functions. */
enum {
  BUNDLE_ERROR_NONE = 0,                /**< Success. */
  BUNDLE_ERROR_KEY_EXISTS = -17,        /**< The key is already present. */
  BUNDLE_ERROR_OUT_OF_MEMORY = -12,     /**< Memory ran out. */
  BUNDLE_ERROR_INVALID_PARAMETER = -22, /**< A NULL argument, an empty key, or a value of the other type. */
  BUNDLE_ERROR_KEY_NOT_AVAILABLE = -126 /**< The key is not present. */
};

/** @brief Types of bundle values, as bundle_get_type() and bundle_foreach() give them. */
enum {
  BUNDLE_TYPE_NONE = -1, /**< No such key. */
  BUNDLE_TYPE_STR = 1,   /**< A string. */
  BUNDLE_TYPE_BYTE = 2   /**< Bytes. */
};

/**
 * @brief Creates an empty bundle.
 * @return the bundle, which the caller frees with bundle_free(); NULL when memory runs out
 */
bundle *bundle_create(void);
/**
 * @brief Frees a bundle with all its values.
 * @param b the bundle; invalid after this returns
 * @return #BUNDLE_ERROR_NONE; #BUNDLE_ERROR_INVALID_PARAMETER @p b is NULL
 */
int bundle_free(bundle *b);
/**
 * @brief Copies a bundle deeply.
 * @param b the bundle
 * @return the copy, which the caller frees; NULL for a NULL bundle or no memory
 */
bundle *bundle_dup(bundle *b);
/**
 * @brief Adds a copy of a string under a new key.
 * @param b the bundle
 * @param key the key; copied
 * @param str the value; copied
 * @return #BUNDLE_ERROR_NONE; #BUNDLE_ERROR_KEY_EXISTS; #BUNDLE_ERROR_INVALID_PARAMETER; #BUNDLE_ERROR_OUT_OF_MEMORY
 */
int bundle_add_str(bundle *b, const char *key, const char *str);
/**
 * @brief Adds a copy of bytes under a new key.
 * @param b the bundle
 * @param key the key; copied
 * @param bytes the value; copied
 * @param size the number of bytes
 * @return #BUNDLE_ERROR_NONE; #BUNDLE_ERROR_KEY_EXISTS; #BUNDLE_ERROR_INVALID_PARAMETER; #BUNDLE_ERROR_OUT_OF_MEMORY
 */
int bundle_add_byte(bundle *b, const char *key, const void *bytes, size_t size);
/**
 * @brief Removes a key with its value.
 * @param b the bundle
 * @param key the key
 * @return #BUNDLE_ERROR_NONE; #BUNDLE_ERROR_KEY_NOT_AVAILABLE; #BUNDLE_ERROR_INVALID_PARAMETER
 */
int bundle_del(bundle *b, const char *key);
/**
 * @brief Reads a string value.
 * @param b the bundle
 * @param key the key
 * @param[out] str the bundle's string (not a copy: do not free it)
 * @return #BUNDLE_ERROR_NONE; #BUNDLE_ERROR_KEY_NOT_AVAILABLE;
 *         #BUNDLE_ERROR_INVALID_PARAMETER also when the value is bytes
 */
int bundle_get_str(bundle *b, const char *key, char **str);
/**
 * @brief Reads a byte value.
 * @param b the bundle
 * @param key the key
 * @param[out] bytes the bundle's bytes (not a copy: do not free them)
 * @param[out] size the number of bytes
 * @return #BUNDLE_ERROR_NONE; #BUNDLE_ERROR_KEY_NOT_AVAILABLE;
 *         #BUNDLE_ERROR_INVALID_PARAMETER also when the value is a string
 */
int bundle_get_byte(bundle *b, const char *key, void **bytes, size_t *size);
/**
 * @brief Tells the type of a key's value.
 * @param b the bundle
 * @param key the key
 * @return #BUNDLE_TYPE_STR or #BUNDLE_TYPE_BYTE; #BUNDLE_TYPE_NONE when absent or for bad arguments
 */
int bundle_get_type(bundle *b, const char *key);
/**
 * @brief Counts the entries.
 * @param b the bundle
 * @return the number of keys; 0 for NULL
 */
int bundle_get_count(bundle *b);

/**
 * @brief Receives one entry in bundle_foreach().
 * @param key the entry's key; the bundle's
 * @param type #BUNDLE_TYPE_STR or #BUNDLE_TYPE_BYTE
 * @param user_data as given to bundle_foreach()
 */
typedef void (*bundle_iterator_cb)(const char *key, int type, void *user_data);
/**
 * @brief Calls @p cb for each entry, in insertion order, before it returns.
 * @param b the bundle (nothing happens for NULL)
 * @param cb the callback (nothing happens for NULL)
 * @param user_data passed to @p cb
 */
void bundle_foreach(bundle *b, bundle_iterator_cb cb, void *user_data);

#ifdef __cplusplus
}
#endif

#endif
