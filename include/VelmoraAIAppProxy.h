/* Proxy for an agent's VelmoraAIAppPort port. */
#ifndef VELMORA_AI_APP_PROXY_H
#define VELMORA_AI_APP_PROXY_H

#include <stdbool.h>
#include <bundle.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VelmoraAIAppPort_s *rpc_port_proxy_VelmoraAIAppPort_h;
typedef struct VelmoraAIAppPort_response_cb_s *rpc_port_VelmoraAIAppPort_response_cb_h;
typedef struct array_char_s *rpc_port_array_char_h;

typedef void (*rpc_port_proxy_VelmoraAIAppPort_connected_cb)(rpc_port_proxy_VelmoraAIAppPort_h h, void *user_data);
typedef void (*rpc_port_proxy_VelmoraAIAppPort_disconnected_cb)(rpc_port_proxy_VelmoraAIAppPort_h h, void *user_data);
typedef void (*rpc_port_proxy_VelmoraAIAppPort_rejected_cb)(rpc_port_proxy_VelmoraAIAppPort_h h, void *user_data);

typedef struct {
    rpc_port_proxy_VelmoraAIAppPort_connected_cb connected;
    rpc_port_proxy_VelmoraAIAppPort_disconnected_cb disconnected;
    rpc_port_proxy_VelmoraAIAppPort_rejected_cb rejected;
} rpc_port_proxy_VelmoraAIAppPort_callback_s;

/* text and data belong to the proxy and are freed when the callback returns. */
typedef void (*rpc_port_VelmoraAIAppPort_response_cb)(void *user_data, const char *text, bundle *data);

int rpc_port_proxy_VelmoraAIAppPort_create(const char *stub_appid, rpc_port_proxy_VelmoraAIAppPort_callback_s *callback, void *user_data, rpc_port_proxy_VelmoraAIAppPort_h *h);
int rpc_port_proxy_VelmoraAIAppPort_connect(rpc_port_proxy_VelmoraAIAppPort_h h);
int rpc_port_proxy_VelmoraAIAppPort_destroy(rpc_port_proxy_VelmoraAIAppPort_h h);

rpc_port_VelmoraAIAppPort_response_cb_h rpc_port_VelmoraAIAppPort_response_cb_create(rpc_port_VelmoraAIAppPort_response_cb callback, bool once, void *user_data);
/* Only for a delegate never passed to invoke_set_cb. */
int rpc_port_proxy_VelmoraAIAppPort_response_cb_destroy(rpc_port_VelmoraAIAppPort_response_cb_h delegate);
int rpc_port_proxy_VelmoraAIAppPort_response_cb_dispose(rpc_port_proxy_VelmoraAIAppPort_h proxy, rpc_port_VelmoraAIAppPort_response_cb_h delegate);

/* The delegate passes to the proxy handle. */
int rpc_port_proxy_VelmoraAIAppPort_invoke_set_cb(rpc_port_proxy_VelmoraAIAppPort_h h, rpc_port_VelmoraAIAppPort_response_cb_h callback);
int rpc_port_proxy_VelmoraAIAppPort_invoke_unset_cb(rpc_port_proxy_VelmoraAIAppPort_h h);
int rpc_port_proxy_VelmoraAIAppPort_invoke_send(rpc_port_proxy_VelmoraAIAppPort_h h, bundle *data);
/* *result: a new bundle the caller frees with bundle_free(); preset it to NULL. */
int rpc_port_proxy_VelmoraAIAppPort_invoke_get(rpc_port_proxy_VelmoraAIAppPort_h h, bundle *data, bundle **result);
void rpc_port_proxy_VelmoraAIAppPort_invoke_send_async(rpc_port_proxy_VelmoraAIAppPort_h h, bundle *data);
void rpc_port_proxy_VelmoraAIAppPort_invoke_send_data(rpc_port_proxy_VelmoraAIAppPort_h h, rpc_port_array_char_h array, bundle *data);

int rpc_port_array_char_create(rpc_port_array_char_h *h);
int rpc_port_array_char_destroy(rpc_port_array_char_h h);
int rpc_port_array_char_clone(rpc_port_array_char_h h, rpc_port_array_char_h *clone);
int rpc_port_array_char_set_array_chars(rpc_port_array_char_h h, const char *array_chars, int array_chars_size);
/* *array_chars: a copy the caller frees with free(). */
int rpc_port_array_char_get_array_chars(rpc_port_array_char_h h, char **array_chars, int *array_chars_size);

#ifdef __cplusplus
}
#endif

#endif
