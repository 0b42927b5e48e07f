/* rpc-port: connections between an application (proxy) and an agent (stub),
 * each with a main port (requests and replies) and a callback port (events),
 * carrying parcels of typed values. Events are delivered from the Ecore main
 * loop of the thread that created the object. */
#ifndef VELMORA_PLATFORM_RPC_PORT_H
#define VELMORA_PLATFORM_RPC_PORT_H

#include <stdbool.h>
#include <bundle.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *rpc_port_h;
typedef void *rpc_port_parcel_h;
typedef struct rpc_port_proxy_s *rpc_port_proxy_h;
typedef struct rpc_port_stub_s *rpc_port_stub_h;

typedef enum { RPC_PORT_PORT_MAIN = 0, RPC_PORT_PORT_CALLBACK = 1 } rpc_port_port_type_e;

enum {
    RPC_PORT_ERROR_NONE = 0,
    RPC_PORT_ERROR_IO_ERROR = -5,
    RPC_PORT_ERROR_OUT_OF_MEMORY = -12,
    RPC_PORT_ERROR_PERMISSION_DENIED = -13,
    RPC_PORT_ERROR_INVALID_PARAMETER = -22
};

typedef struct {
    void (*to)(rpc_port_parcel_h parcel, void *data);
    void (*from)(rpc_port_parcel_h parcel, void *data);
} rpc_port_parcelable_t;

/* application side */
typedef void (*rpc_port_proxy_connected_event_cb)(const char *endpoint, const char *port_name, rpc_port_h port, void *data);
typedef void (*rpc_port_proxy_disconnected_event_cb)(const char *endpoint, const char *port_name, void *data);
typedef void (*rpc_port_proxy_rejected_event_cb)(const char *endpoint, const char *port_name, void *data);
typedef void (*rpc_port_proxy_received_event_cb)(const char *endpoint, const char *port_name, void *data);

int rpc_port_proxy_create(rpc_port_proxy_h *h);
int rpc_port_proxy_destroy(rpc_port_proxy_h h);
int rpc_port_proxy_add_connected_event_cb(rpc_port_proxy_h h, rpc_port_proxy_connected_event_cb cb, void *data);
int rpc_port_proxy_add_disconnected_event_cb(rpc_port_proxy_h h, rpc_port_proxy_disconnected_event_cb cb, void *data);
int rpc_port_proxy_add_rejected_event_cb(rpc_port_proxy_h h, rpc_port_proxy_rejected_event_cb cb, void *data);
int rpc_port_proxy_add_received_event_cb(rpc_port_proxy_h h, rpc_port_proxy_received_event_cb cb, void *data);
int rpc_port_proxy_connect(rpc_port_proxy_h h, const char *appid, const char *port_name);
int rpc_port_proxy_get_port(rpc_port_proxy_h h, rpc_port_port_type_e type, rpc_port_h *port);

/* agent side */
typedef void (*rpc_port_stub_connected_event_cb)(const char *sender, const char *instance, void *data);
typedef void (*rpc_port_stub_disconnected_event_cb)(const char *sender, const char *instance, void *data);
typedef int (*rpc_port_stub_received_event_cb)(const char *sender, const char *instance, rpc_port_h port, void *data);
typedef bool (*rpc_port_stub_access_cb)(const char *sender, int pid, int uid, void *data);

int rpc_port_stub_create(rpc_port_stub_h *h, const char *port_name);
int rpc_port_stub_destroy(rpc_port_stub_h h);
int rpc_port_stub_add_connected_event_cb(rpc_port_stub_h h, rpc_port_stub_connected_event_cb cb, void *data);
int rpc_port_stub_add_disconnected_event_cb(rpc_port_stub_h h, rpc_port_stub_disconnected_event_cb cb, void *data);
int rpc_port_stub_add_received_event_cb(rpc_port_stub_h h, rpc_port_stub_received_event_cb cb, void *data);
int rpc_port_stub_set_access_cb(rpc_port_stub_h h, rpc_port_stub_access_cb cb, void *data);
/* Listens under this process's app id. */
int rpc_port_stub_listen(rpc_port_stub_h h);
/* Ends one connection. */
int rpc_port_stub_disconnect(rpc_port_stub_h h, const char *instance);
int rpc_port_stub_get_port(rpc_port_stub_h h, rpc_port_port_type_e type, const char *instance, rpc_port_h *port);

/* parcels */
int rpc_port_parcel_create(rpc_port_parcel_h *h);
int rpc_port_parcel_create_from_port(rpc_port_parcel_h *h, rpc_port_h port);
int rpc_port_parcel_send(rpc_port_parcel_h h, rpc_port_h port);
int rpc_port_parcel_destroy(rpc_port_parcel_h h);
int rpc_port_parcel_write_byte(rpc_port_parcel_h h, char b);
int rpc_port_parcel_write_bool(rpc_port_parcel_h h, bool b);
int rpc_port_parcel_write_int32(rpc_port_parcel_h h, int i);
int rpc_port_parcel_write_string(rpc_port_parcel_h h, const char *str);
int rpc_port_parcel_write_bundle(rpc_port_parcel_h h, bundle *b);
int rpc_port_parcel_write_array_count(rpc_port_parcel_h h, int count);
int rpc_port_parcel_write(rpc_port_parcel_h h, rpc_port_parcelable_t *parcelable, void *data);
int rpc_port_parcel_read_byte(rpc_port_parcel_h h, char *b);
int rpc_port_parcel_read_bool(rpc_port_parcel_h h, bool *b);
int rpc_port_parcel_read_int32(rpc_port_parcel_h h, int *i);
/* A new string; free(). */
int rpc_port_parcel_read_string(rpc_port_parcel_h h, char **str);
/* A new bundle; bundle_free(). */
int rpc_port_parcel_read_bundle(rpc_port_parcel_h h, bundle **b);
int rpc_port_parcel_read_array_count(rpc_port_parcel_h h, int *count);
int rpc_port_parcel_read(rpc_port_parcel_h h, rpc_port_parcelable_t *parcelable, void *data);

/* Bulk bytes: size bytes exactly as size calls of write_byte would write
 * them, so a reader may take them with read_byte one by one, and read_bytes
 * takes bytes written either way. A failed read changes neither buf nor the
 * read position; a failed write leaves the parcel as it was. */
int rpc_port_parcel_write_bytes(rpc_port_parcel_h h, const void *buf, unsigned int size);
int rpc_port_parcel_read_bytes(rpc_port_parcel_h h, void *buf, unsigned int size);

#ifdef __cplusplus
}
#endif

#endif
