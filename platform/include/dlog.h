/**
 * @file dlog.h
 * @brief The platform log.
 *
 * Lines go to stderr, from the priority VELMORA_LOG_LEVEL names on (`D`,
 * `I`, `W`, `E`, `F`, or `S` for silent; default `W`), unless a sink is set.
 */
#ifndef VELMORA_PLATFORM_DLOG_H
#define VELMORA_PLATFORM_DLOG_H

#ifdef __cplusplus
extern "C" {
#endif

/** @brief Priorities of log lines, lowest first. */
typedef enum {
  DLOG_UNKNOWN = 0, /**< Unknown. */
  DLOG_DEFAULT,     /**< Default. */
  DLOG_VERBOSE,     /**< Verbose. */
  DLOG_DEBUG,       /**< Debug. */
  DLOG_INFO,        /**< Information. */
  DLOG_WARN,        /**< Warning. */
  DLOG_ERROR,       /**< Error. */
  DLOG_FATAL,       /**< Fatal. */
  DLOG_SILENT       /**< Nothing is logged at this level. */
} log_priority;

/**
 * @brief Logs one formatted line.
 * @param prio the priority
 * @param tag the component's tag, printed before the message
 * @param fmt a printf format, followed by its arguments
 * @return the length of the formatted text; 0 when filtered out; -22 for a NULL format
 *         or a priority outside DLOG_DEFAULT .. DLOG_FATAL (DLOG_DEFAULT counts as DLOG_INFO)
 */
int dlog_print(log_priority prio, const char *tag, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/**
 * @brief Receives every log line instead of stderr (host extension).
 *
 * Runs synchronously on the logging thread, for every priority, whatever
 * VELMORA_LOG_LEVEL says.
 * @param prio the line's priority
 * @param tag the line's tag
 * @param msg the formatted message; valid during the call only
 * @param user_data as given to dlog_set_sink()
 */
typedef void (*dlog_sink_cb)(log_priority prio, const char *tag, const char *msg, void *user_data);
/**
 * @brief Routes the log to @p sink; NULL restores stderr filtered by VELMORA_LOG_LEVEL.
 * @param sink the sink, or NULL
 * @param user_data passed to @p sink
 */
void dlog_set_sink(dlog_sink_cb sink, void *user_data);

#ifdef __cplusplus
}
#endif

#endif
