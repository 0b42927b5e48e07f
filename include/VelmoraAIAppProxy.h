/**
 * @file VelmoraAIAppProxy.h
 * @brief The application side of an agent's "VelmoraAIAppPort" port.
 *
 * The ASR, NLU and voice-typing APIs are built on this proxy; agents and
 * tools that speak the port directly use it too. A request is a bundle
 * whose "method" key names it (the agents' vocabularies are in
 * docs/agents.md of the source tree). Events of the agent reach the
 * delegate set with rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb(), and the
 * connection callbacks run, on the Ecore main loop of the thread that
 * created the proxy, never from inside a call. Functions return 0 on
 * success, -1 for a bad argument or a proxy that is not connected, and
 * otherwise a negative rpc-port code (rpc_port.h).
 */
#ifndef VELMORA_AI_APP_PROXY_H
#define VELMORA_AI_APP_PROXY_H

#include <stdbool.h>
#include <bundle.h>

#ifdef __cplusplus
extern "C" {
#endif

/** @brief A connection to one agent's port. */
typedef struct VelmoraAIAppPort_s *rpc_port_proxy_VelmoraAIAppPort_h;
/** @brief A delegate: the callback that receives the agent's events. */
typedef struct VelmoraAIAppPort_response_cb_s *rpc_port_VelmoraAIAppPort_response_cb_h;
/** @brief A byte array carried beside a bundle (audio). */
typedef struct array_char_s *rpc_port_array_char_h;

/**
 * @brief The agent accepted the connection: requests can be sent.
 * @param h the proxy
 * @param user_data as given to rpc_port_proxy_VelmoraAIAppPort_create()
 */
typedef void (*rpc_port_proxy_VelmoraAIAppPort_connected_cb)(rpc_port_proxy_VelmoraAIAppPort_h h, void *user_data);
/**
 * @brief The connection ended (the agent quit or broke the protocol); the proxy sends nothing any more.
 * @param h the proxy
 * @param user_data as given to rpc_port_proxy_VelmoraAIAppPort_create()
 */
typedef void (*rpc_port_proxy_VelmoraAIAppPort_disconnected_cb)(rpc_port_proxy_VelmoraAIAppPort_h h, void *user_data);
/**
 * @brief The agent refused the connection, or did not start listening in time (VELMORA_LAUNCH_TIMEOUT_MS).
 * @param h the proxy
 * @param user_data as given to rpc_port_proxy_VelmoraAIAppPort_create()
 */
typedef void (*rpc_port_proxy_VelmoraAIAppPort_rejected_cb)(rpc_port_proxy_VelmoraAIAppPort_h h, void *user_data);

/** @brief The connection callbacks of a proxy; each may be NULL. */
typedef struct {
  rpc_port_proxy_VelmoraAIAppPort_connected_cb connected;       /**< after the agent accepted */
  rpc_port_proxy_VelmoraAIAppPort_disconnected_cb disconnected; /**< after the connection ended */
  rpc_port_proxy_VelmoraAIAppPort_rejected_cb rejected;         /**< after the agent refused or did not start */
} rpc_port_proxy_VelmoraAIAppPort_callback_s;

/**
 * @brief Receives one event of the agent.
 * @param user_data as given to rpc_port_VelmoraAIAppPort_response_cb_create()
 * @param text the sending agent's app id; the proxy's, freed when the callback returns
 * @param data the event, with its "method" key; the proxy's, freed when the callback returns
 */
typedef void (*rpc_port_VelmoraAIAppPort_response_cb)(void *user_data, const char *text, bundle *data);

/**
 * @brief Creates a proxy for the agent @p stub_appid (not connected yet).
 * @param stub_appid the agent's app id; copied
 * @param callback the connection callbacks; copied
 * @param user_data passed to the connection callbacks
 * @param[out] h the new proxy; destroy it with rpc_port_proxy_VelmoraAIAppPort_destroy()
 * @return 0; -1 a NULL argument or no memory; a negative rpc-port code
 */
int rpc_port_proxy_VelmoraAIAppPort_create(const char *stub_appid, rpc_port_proxy_VelmoraAIAppPort_callback_s *callback,
                                           void *user_data, rpc_port_proxy_VelmoraAIAppPort_h *h);
/**
 * @brief Starts connecting; the agent is launched from its package file when it is not listening.
 *
 * Returns at once; the connected or rejected callback follows on the main loop.
 * @param h the proxy
 * @return 0; -1 a NULL proxy; #RPC_PORT_ERROR_PERMISSION_DENIED; another negative rpc-port code
 */
int rpc_port_proxy_VelmoraAIAppPort_connect(rpc_port_proxy_VelmoraAIAppPort_h h);
/**
 * @brief Closes the connection and frees the proxy with its delegates.
 *
 * From inside one of the proxy's own callbacks the memory is released when
 * that callback returns; no further callback runs.
 * @param h the proxy; invalid after this returns
 * @return 0; -1 a NULL proxy
 */
int rpc_port_proxy_VelmoraAIAppPort_destroy(rpc_port_proxy_VelmoraAIAppPort_h h);

/**
 * @brief Creates a delegate for rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb().
 * @param callback receives the events
 * @param once true: the delegate is removed after its first event
 * @param user_data passed to @p callback
 * @return the delegate, or NULL when memory runs out
 */
rpc_port_VelmoraAIAppPort_response_cb_h rpc_port_VelmoraAIAppPort_response_cb_create(
    rpc_port_VelmoraAIAppPort_response_cb callback, bool once, void *user_data);
/**
 * @brief Frees a delegate that was never passed to rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb().
 * @param delegate the delegate
 * @return 0; -1 NULL
 */
int rpc_port_proxy_VelmoraAIAppPort_response_cb_destroy(rpc_port_VelmoraAIAppPort_response_cb_h delegate);
/**
 * @brief Removes a registered delegate from its proxy and frees it.
 * @param proxy the proxy that owns it
 * @param delegate the delegate
 * @return 0; -1 a NULL argument, or the delegate is not registered with @p proxy
 */
int rpc_port_proxy_VelmoraAIAppPort_response_cb_dispose(rpc_port_proxy_VelmoraAIAppPort_h proxy,
                                                        rpc_port_VelmoraAIAppPort_response_cb_h delegate);

/**
 * @brief Registers a delegate with the agent; the proxy owns it from then on, even when this fails.
 * @param h a connected proxy
 * @param callback the delegate
 * @return 0; -1 a NULL argument or not connected; the agent's result or an rpc-port code
 */
int rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb(rpc_port_proxy_VelmoraAIAppPort_h h,
                                                  rpc_port_VelmoraAIAppPort_response_cb_h callback);
/**
 * @brief Tells the agent to stop sending events to this client.
 * @param h a connected proxy
 * @return 0; -1 NULL or not connected; the agent's result or an rpc-port code
 */
int rpc_port_proxy_VelmoraAIAppPort_invoke_unset_cb(rpc_port_proxy_VelmoraAIAppPort_h h);
/**
 * @brief Sends a request and waits for the agent's result code (at most VELMORA_RPC_REPLY_TIMEOUT_MS).
 * @param h a connected proxy
 * @param data the request; only read (the caller keeps it)
 * @return the agent's result code (0 success); -1 a NULL argument, not connected, or no reply
 */
int rpc_port_proxy_VelmoraAIAppPort_invoke_send(rpc_port_proxy_VelmoraAIAppPort_h h, bundle *data);
/**
 * @brief Sends a request and waits for the agent's result and reply bundle.
 * @param h a connected proxy
 * @param data the request; only read
 * @param[out] result a new bundle the caller frees with bundle_free(), or
 *        left unchanged without one: preset it to NULL
 * @return the agent's result code (0 success); -1 a NULL argument, not connected, or no reply
 */
int rpc_port_proxy_VelmoraAIAppPort_invoke_get(rpc_port_proxy_VelmoraAIAppPort_h h, bundle *data, bundle **result);
/**
 * @brief Sends a request without waiting: failures are only logged.
 * @param h a connected proxy
 * @param data the request; only read
 */
void rpc_port_proxy_VelmoraAIAppPort_invoke_send_async(rpc_port_proxy_VelmoraAIAppPort_h h, bundle *data);
/**
 * @brief Sends a request with a byte array (audio) without waiting: failures are only logged.
 * @param h a connected proxy
 * @param array the bytes; only read
 * @param data the request; only read
 */
void rpc_port_proxy_VelmoraAIAppPort_invoke_send_data(rpc_port_proxy_VelmoraAIAppPort_h h, rpc_port_array_char_h array,
                                                      bundle *data);

/**
 * @brief Creates an empty byte array.
 * @param[out] h the new array; destroy it with rpc_port_array_char_destroy()
 * @return 0; -1 NULL or no memory
 */
int rpc_port_array_char_create(rpc_port_array_char_h *h);
/**
 * @brief Frees a byte array.
 * @param h the array; invalid after this returns
 * @return 0; -1 NULL
 */
int rpc_port_array_char_destroy(rpc_port_array_char_h h);
/**
 * @brief Copies a byte array.
 * @param h the array
 * @param[out] clone the new copy, which the caller destroys
 * @return 0; -1 a NULL argument or no memory
 */
int rpc_port_array_char_clone(rpc_port_array_char_h h, rpc_port_array_char_h *clone);
/**
 * @brief Replaces the array's bytes with a copy of @p array_chars.
 * @param h the array
 * @param array_chars the bytes; NULL only with size 0
 * @param array_chars_size the number of bytes; not negative
 * @return 0; -1 a bad argument or no memory
 */
int rpc_port_array_char_set_array_chars(rpc_port_array_char_h h, const char *array_chars, int array_chars_size);
/**
 * @brief Copies the array's bytes out.
 * @param h the array
 * @param[out] array_chars a copy the caller frees with free(); left unchanged
 *        for an empty array (preset it to NULL)
 * @param[out] array_chars_size the number of bytes; left unchanged for an empty array (preset it to 0)
 * @return 0; -1 a NULL argument or no memory
 */
int rpc_port_array_char_get_array_chars(rpc_port_array_char_h h, char **array_chars, int *array_chars_size);

#ifdef __cplusplus
}
#endif

#endif
