/* Platform log. */
#ifndef VELMORA_PLATFORM_DLOG_H
#define VELMORA_PLATFORM_DLOG_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    DLOG_UNKNOWN = 0,
    DLOG_DEFAULT,
    DLOG_VERBOSE,
    DLOG_DEBUG,
    DLOG_INFO,
    DLOG_WARN,
    DLOG_ERROR,
    DLOG_FATAL,
    DLOG_SILENT
} log_priority;

int dlog_print(log_priority prio, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

/* Host extension. The sink receives every message, formatted, whatever
 * VELMORA_LOG_LEVEL says, synchronously on the logging thread; NULL
 * restores the default output (stderr, filtered by VELMORA_LOG_LEVEL). */
typedef void (*dlog_sink_cb)(log_priority prio, const char *tag, const char *msg, void *user_data);
void dlog_set_sink(dlog_sink_cb sink, void *user_data);

#ifdef __cplusplus
}
#endif

#endif
