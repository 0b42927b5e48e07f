/**
 * @file rpc_port.h
 * @brief rpc-port: connections between an application (proxy) and an agent (stub).
 *
 * Each connection has a main port (requests and replies) and a callback
 * port (events), delivered in order, carrying parcels of typed values.
 * Events of both sides (connected, disconnected, rejected, received) are
 * delivered from the Ecore main loop of the thread that created the object,
 * never from inside the call that caused them; nothing starts a thread.
 * Functions return #RPC_PORT_ERROR_NONE or a negative RPC_PORT_ERROR_ code.
 */
#ifndef VELMORA_PLATFORM_RPC_PORT_H
#define VELMORA_PLATFORM_RPC_PORT_H

#include <stdbool.h>
#include <bundle.h>

#ifdef __cplusplus
extern "C" {
#endif

/** @brief One side of a connection: a main or a callback port. Owned by its proxy or stub. */
typedef void *rpc_port_h;
/** @brief A parcel of typed values, written and read in order. */
typedef void *rpc_port_parcel_h;
/** @brief The application side of connections to one agent port. */
typedef struct rpc_port_proxy_s *rpc_port_proxy_h;
/** @brief The agent side: a listening port and its connections. */
typedef struct rpc_port_stub_s *rpc_port_stub_h;

/** @brief The two ports of a connection. */
typedef enum {
  RPC_PORT_PORT_MAIN = 0,    /**< Requests and their replies. */
  RPC_PORT_PORT_CALLBACK = 1 /**< Events from the agent. */
} rpc_port_port_type_e;

/** @brief Result codes of the rpc-port functions. */
enum {
  RPC_PORT_ERROR_NONE = 0,      /**< Success. */
  RPC_PORT_ERROR_IO_ERROR = -5, /**< The connection failed or the peer has closed it; the agent cannot be started. */
  RPC_PORT_ERROR_OUT_OF_MEMORY = -12,     /**< Memory ran out. */
  RPC_PORT_ERROR_PERMISSION_DENIED = -13, /**< The operating system refused access to the agent's socket. */
  RPC_PORT_ERROR_INVALID_PARAMETER = -22  /**< A NULL or bad argument, or a read past the end of a parcel. */
};

/** @brief A value type of the caller's that writes and reads itself (rpc_port_parcel_write(), rpc_port_parcel_read()).
 */
typedef struct {
  void (*to)(rpc_port_parcel_h parcel, void *data);   /**< Writes @p data into @p parcel. */
  void (*from)(rpc_port_parcel_h parcel, void *data); /**< Reads @p data from @p parcel. */
} rpc_port_parcelable_t;

/**
 * @brief The agent accepted the connection.
 * @param endpoint the agent's app id
 * @param port_name the port
 * @param port the main port, owned by the proxy
 * @param data as given with the callback
 */
typedef void (*rpc_port_proxy_connected_event_cb)(const char *endpoint, const char *port_name, rpc_port_h port,
                                                  void *data);
/**
 * @brief The connection ended, from either side.
 * @param endpoint the agent's app id
 * @param port_name the port
 * @param data as given with the callback
 */
typedef void (*rpc_port_proxy_disconnected_event_cb)(const char *endpoint, const char *port_name, void *data);
/**
 * @brief The agent refused the connection, or was started but did not listen in time (VELMORA_LAUNCH_TIMEOUT_MS).
 * @param endpoint the agent's app id
 * @param port_name the port
 * @param data as given with the callback
 */
typedef void (*rpc_port_proxy_rejected_event_cb)(const char *endpoint, const char *port_name, void *data);
/**
 * @brief A parcel waits on the callback port; read it with rpc_port_parcel_create_from_port().
 * @param endpoint the agent's app id
 * @param port_name the port
 * @param data as given with the callback
 */
typedef void (*rpc_port_proxy_received_event_cb)(const char *endpoint, const char *port_name, void *data);

/**
 * @brief Creates a proxy.
 * @param[out] h the proxy; destroy it with rpc_port_proxy_destroy()
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER; #RPC_PORT_ERROR_OUT_OF_MEMORY
 */
int rpc_port_proxy_create(rpc_port_proxy_h *h);
/**
 * @brief Closes the proxy's connection and frees it; no callback runs afterwards.
 * @param h the proxy
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER
 */
int rpc_port_proxy_destroy(rpc_port_proxy_h h);
/**
 * @brief Sets the connected callback.
 * @param h the proxy
 * @param cb the callback
 * @param data passed to @p cb
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER
 */
int rpc_port_proxy_add_connected_event_cb(rpc_port_proxy_h h, rpc_port_proxy_connected_event_cb cb, void *data);
/**
 * @brief Sets the disconnected callback.
 * @param h the proxy
 * @param cb the callback
 * @param data passed to @p cb
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER
 */
int rpc_port_proxy_add_disconnected_event_cb(rpc_port_proxy_h h, rpc_port_proxy_disconnected_event_cb cb, void *data);
/**
 * @brief Sets the rejected callback.
 * @param h the proxy
 * @param cb the callback
 * @param data passed to @p cb
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER
 */
int rpc_port_proxy_add_rejected_event_cb(rpc_port_proxy_h h, rpc_port_proxy_rejected_event_cb cb, void *data);
/**
 * @brief Sets the received callback: once for each parcel that waits on the callback port.
 * @param h the proxy
 * @param cb the callback
 * @param data passed to @p cb
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER
 */
int rpc_port_proxy_add_received_event_cb(rpc_port_proxy_h h, rpc_port_proxy_received_event_cb cb, void *data);
/**
 * @brief Starts connecting to @p port_name of the agent @p appid.
 *
 * An agent that is not listening is started from its package file
 * (`exec=` in VELMORA_PACKAGES_DIR). Returns once the attempt has started;
 * the connected or rejected event follows on a later loop turn.
 * @param h the proxy
 * @param appid the agent's app id
 * @param port_name the port
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_PERMISSION_DENIED the socket refuses access;
 *         #RPC_PORT_ERROR_IO_ERROR the agent is not listening and cannot be started;
 *         #RPC_PORT_ERROR_INVALID_PARAMETER
 */
int rpc_port_proxy_connect(rpc_port_proxy_h h, const char *appid, const char *port_name);
/**
 * @brief Gives one of the connection's ports.
 * @param h a connected proxy
 * @param type the port
 * @param[out] port the port, owned by the proxy
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER also when not connected
 */
int rpc_port_proxy_get_port(rpc_port_proxy_h h, rpc_port_port_type_e type, rpc_port_h *port);

/**
 * @brief An application connected (and was let in by the access callback).
 * @param sender the application's app id
 * @param instance the connection's id, unique in the stub
 * @param data as given with the callback
 */
typedef void (*rpc_port_stub_connected_event_cb)(const char *sender, const char *instance, void *data);
/**
 * @brief A connection ended, from either side.
 * @param sender the application's app id
 * @param instance the connection's id
 * @param data as given with the callback
 */
typedef void (*rpc_port_stub_disconnected_event_cb)(const char *sender, const char *instance, void *data);
/**
 * @brief A parcel waits on a connection's main port; read it with rpc_port_parcel_create_from_port().
 * @param sender the application's app id
 * @param instance the connection's id
 * @param port the connection's main port, owned by the stub
 * @param data as given with the callback
 * @return 0 to keep the connection, non-zero to end it
 */
typedef int (*rpc_port_stub_received_event_cb)(const char *sender, const char *instance, rpc_port_h port, void *data);
/**
 * @brief Decides whether a connecting peer is let in (default: only peers of the same user id).
 * @param sender the peer's app id
 * @param pid the peer's process id
 * @param uid the peer's user id
 * @param data as given with the callback
 * @return true to accept; false gives the peer the rejected event
 */
typedef bool (*rpc_port_stub_access_cb)(const char *sender, int pid, int uid, void *data);

/**
 * @brief Creates a stub for a port.
 * @param[out] h the stub; destroy it with rpc_port_stub_destroy()
 * @param port_name the port; copied
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER; #RPC_PORT_ERROR_OUT_OF_MEMORY
 */
int rpc_port_stub_create(rpc_port_stub_h *h, const char *port_name);
/**
 * @brief Stops listening, ends every connection and frees the stub.
 * @param h the stub
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER
 */
int rpc_port_stub_destroy(rpc_port_stub_h h);
/**
 * @brief Sets the connected callback.
 * @param h the stub
 * @param cb the callback
 * @param data passed to @p cb
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER
 */
int rpc_port_stub_add_connected_event_cb(rpc_port_stub_h h, rpc_port_stub_connected_event_cb cb, void *data);
/**
 * @brief Sets the disconnected callback.
 * @param h the stub
 * @param cb the callback
 * @param data passed to @p cb
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER
 */
int rpc_port_stub_add_disconnected_event_cb(rpc_port_stub_h h, rpc_port_stub_disconnected_event_cb cb, void *data);
/**
 * @brief Sets the received callback: once for each parcel on a connection's main port.
 * @param h the stub
 * @param cb the callback
 * @param data passed to @p cb
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER
 */
int rpc_port_stub_add_received_event_cb(rpc_port_stub_h h, rpc_port_stub_received_event_cb cb, void *data);
/**
 * @brief Sets the access callback that decides who may connect.
 * @param h the stub
 * @param cb the callback
 * @param data passed to @p cb
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER
 */
int rpc_port_stub_set_access_cb(rpc_port_stub_h h, rpc_port_stub_access_cb cb, void *data);
/**
 * @brief Listens under this process's app id (app_get_id()) in VELMORA_RUNTIME_DIR.
 * @param h the stub
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_IO_ERROR; #RPC_PORT_ERROR_INVALID_PARAMETER
 */
int rpc_port_stub_listen(rpc_port_stub_h h);
/**
 * @brief Ends one connection; the application gets the disconnected event.
 * @param h the stub
 * @param instance the connection's id
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER also for an unknown instance
 */
int rpc_port_stub_disconnect(rpc_port_stub_h h, const char *instance);
/**
 * @brief Gives one of a connection's ports (the callback port sends events).
 * @param h the stub
 * @param type the port
 * @param instance the connection's id
 * @param[out] port the port, owned by the stub
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER also for an unknown instance
 */
int rpc_port_stub_get_port(rpc_port_stub_h h, rpc_port_port_type_e type, const char *instance, rpc_port_h *port);

/**
 * @brief Creates an empty parcel for writing.
 * @param[out] h the parcel; destroy it with rpc_port_parcel_destroy()
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER; #RPC_PORT_ERROR_OUT_OF_MEMORY
 */
int rpc_port_parcel_create(rpc_port_parcel_h *h);
/**
 * @brief Reads the next whole parcel from a port.
 *
 * On a main port this blocks until the parcel has arrived, at most
 * VELMORA_RPC_REPLY_TIMEOUT_MS, after which the connection is closed.
 * @param[out] h the parcel, which the caller destroys; NULL when the read failed
 * @param port the port
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_IO_ERROR; #RPC_PORT_ERROR_INVALID_PARAMETER
 */
int rpc_port_parcel_create_from_port(rpc_port_parcel_h *h, rpc_port_h port);
/**
 * @brief Sends a parcel on a port (in order; never raises SIGPIPE).
 * @param h the parcel; only read
 * @param port the port
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_IO_ERROR the peer has closed; #RPC_PORT_ERROR_INVALID_PARAMETER
 */
int rpc_port_parcel_send(rpc_port_parcel_h h, rpc_port_h port);
/**
 * @brief Frees a parcel.
 * @param h the parcel
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER
 */
int rpc_port_parcel_destroy(rpc_port_parcel_h h);
/**
 * @brief Appends a byte.
 * @param h the parcel
 * @param b the value
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER; #RPC_PORT_ERROR_OUT_OF_MEMORY
 */
int rpc_port_parcel_write_byte(rpc_port_parcel_h h, char b);
/**
 * @brief Appends a boolean.
 * @param h the parcel
 * @param b the value
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER; #RPC_PORT_ERROR_OUT_OF_MEMORY
 */
int rpc_port_parcel_write_bool(rpc_port_parcel_h h, bool b);
/**
 * @brief Appends a 32-bit integer.
 * @param h the parcel
 * @param i the value
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER; #RPC_PORT_ERROR_OUT_OF_MEMORY
 */
int rpc_port_parcel_write_int32(rpc_port_parcel_h h, int i);
/**
 * @brief Appends a copy of a string.
 * @param h the parcel
 * @param str the value
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER; #RPC_PORT_ERROR_OUT_OF_MEMORY
 */
int rpc_port_parcel_write_string(rpc_port_parcel_h h, const char *str);
/**
 * @brief Appends a copy of a bundle.
 * @param h the parcel
 * @param b the bundle; only read
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER; #RPC_PORT_ERROR_OUT_OF_MEMORY
 */
int rpc_port_parcel_write_bundle(rpc_port_parcel_h h, bundle *b);
/**
 * @brief Appends the element count of an array that follows.
 * @param h the parcel
 * @param count the count
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER; #RPC_PORT_ERROR_OUT_OF_MEMORY
 */
int rpc_port_parcel_write_array_count(rpc_port_parcel_h h, int count);
/**
 * @brief Appends a value of the caller's type through its `to` function.
 * @param h the parcel
 * @param parcelable the type's functions
 * @param data the value, passed to `to`
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER
 */
int rpc_port_parcel_write(rpc_port_parcel_h h, rpc_port_parcelable_t *parcelable, void *data);
/**
 * @brief Reads the next value as a byte.
 * @param h the parcel
 * @param[out] b the value; untouched on failure
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER past the end or another type
 */
int rpc_port_parcel_read_byte(rpc_port_parcel_h h, char *b);
/**
 * @brief Reads the next value as a boolean.
 * @param h the parcel
 * @param[out] b the value; untouched on failure
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER past the end or another type
 */
int rpc_port_parcel_read_bool(rpc_port_parcel_h h, bool *b);
/**
 * @brief Reads the next value as a 32-bit integer.
 * @param h the parcel
 * @param[out] i the value; untouched on failure
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER past the end or another type
 */
int rpc_port_parcel_read_int32(rpc_port_parcel_h h, int *i);
/**
 * @brief Reads the next value as a string.
 * @param h the parcel
 * @param[out] str a new string the caller frees with free()
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER past the end or another type;
 *         #RPC_PORT_ERROR_OUT_OF_MEMORY
 */
int rpc_port_parcel_read_string(rpc_port_parcel_h h, char **str);
/**
 * @brief Reads the next value as a bundle.
 * @param h the parcel
 * @param[out] b a new bundle the caller frees with bundle_free()
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER past the end, another type or
 *         a malformed bundle; #RPC_PORT_ERROR_OUT_OF_MEMORY
 */
int rpc_port_parcel_read_bundle(rpc_port_parcel_h h, bundle **b);
/**
 * @brief Reads the next value as an array's element count.
 * @param h the parcel
 * @param[out] count the count; untouched on failure
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER past the end or another type
 */
int rpc_port_parcel_read_array_count(rpc_port_parcel_h h, int *count);
/**
 * @brief Reads a value of the caller's type through its `from` function.
 * @param h the parcel
 * @param parcelable the type's functions
 * @param data the value, passed to `from`
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER
 */
int rpc_port_parcel_read(rpc_port_parcel_h h, rpc_port_parcelable_t *parcelable, void *data);

/**
 * @brief Appends size bytes in one copy, exactly as size calls of
 *        rpc_port_parcel_write_byte() would: a reader may take them one by one.
 * @param h the parcel
 * @param buf the bytes, the caller's; may be NULL when size is 0
 * @param size how many bytes; 0 does nothing
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER for a NULL parcel, a NULL
 *         buffer with size > 0, or a write past the parcel limit (the parcel is left as it was);
 *         #RPC_PORT_ERROR_OUT_OF_MEMORY
 */
int rpc_port_parcel_write_bytes(rpc_port_parcel_h h, const void *buf, unsigned int size);
/**
 * @brief Takes the next size bytes in one copy, whether they were written by
 *        rpc_port_parcel_write_bytes() or byte by byte.
 * @param h the parcel
 * @param[out] buf room for size bytes, the caller's; untouched on failure
 * @param size how many bytes; 0 does nothing
 * @return #RPC_PORT_ERROR_NONE; #RPC_PORT_ERROR_INVALID_PARAMETER for a NULL parcel, a NULL
 *         buffer with size > 0, or a read past the end or into a value of another type (buffer
 *         and read position are left as they were)
 */
int rpc_port_parcel_read_bytes(rpc_port_parcel_h h, void *buf, unsigned int size);

#ifdef __cplusplus
}
#endif

#endif
