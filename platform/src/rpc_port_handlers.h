// Event handler lists of the proxy and stub objects. Not installed.
#ifndef VELMORA_PLATFORM_RPC_PORT_HANDLERS_H
#define VELMORA_PLATFORM_RPC_PORT_HANDLERS_H

#include <new>
#include <vector>

#include "rpc_port.h"

namespace velmora {
namespace rpc {

template <typename F>
struct Handler {
  F fn;
  void *data;
};

// Appends (cb, data) to the object's list; objects already destroyed take
// no handler.
template <typename Object, typename F>
int AddHandler(Object *h, std::vector<Handler<F>> Object::*list, F cb, void *data) {
  if (h == nullptr || cb == nullptr || h->destroyed) return RPC_PORT_ERROR_INVALID_PARAMETER;
  try {
    (h->*list).push_back({cb, data});
  } catch (const std::bad_alloc &) {
    return RPC_PORT_ERROR_OUT_OF_MEMORY;
  }
  return RPC_PORT_ERROR_NONE;
}

}  // namespace rpc
}  // namespace velmora

#endif
