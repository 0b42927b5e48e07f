// The message layouts: what one end writes the other reads back, field by
// field, and a message cut short says so.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "velmora_ai_protocol_wire.h"

namespace proto = velmora::protocol;
namespace wire = velmora::protocol::wire;

namespace {

// The parcel handle is held as a void pointer, which the default deleter can't delete, so
// unique_ptr needs this one.
struct ParcelFree {
  void operator()(void *p) const { rpc_port_parcel_destroy(p); }
};
using ParcelPtr = std::unique_ptr<void, ParcelFree>;

// Wrapped at once, so a parcel is destroyed even when a failed ASSERT leaves the test early.
ParcelPtr NewParcel() {
  rpc_port_parcel_h p = nullptr;
  rpc_port_parcel_create(&p);
  return ParcelPtr(p);
}

struct BundleFree {
  void operator()(bundle *b) const { bundle_free(b); }
};
using BundlePtr = std::unique_ptr<bundle, BundleFree>;

// Copies the text out, and gives "(none)" for a null bundle or an absent key, so a failed read
// shows up as a plain mismatch instead of a crash.
std::string Str(bundle *b, const char *key) {
  char *value = nullptr;
  return b != nullptr && bundle_get_str(b, key, &value) == BUNDLE_ERROR_NONE ? value : "(none)";
}

}  // namespace

TEST(ProtocolWire, EventsAndResultsReadBackAsWritten) {
  BundlePtr event(bundle_create());
  bundle_add_str(event.get(), proto::kKeyMethod, proto::asr::kSendSetState);

  // One parcel is written and then read from its start, so the reads must follow the order of the
  // writes: message id, delegate, then text and bundle.
  ParcelPtr p = NewParcel();
  wire::Delegate sent;
  sent.seq_id = 42;
  sent.once = true;
  ASSERT_EQ(wire::WriteCallback(p.get(), sent, "agent", event.get()), RPC_PORT_ERROR_NONE);
  int32_t id = -1;
  wire::Delegate got;
  // Cleared first, so the id checked below can only have come from the parcel and not from a
  // default.
  got.id = 0;
  char *text = nullptr;
  bundle *body = nullptr;
  ASSERT_EQ(wire::ReadId(p.get(), &id), RPC_PORT_ERROR_NONE);
  ASSERT_EQ(wire::ReadDelegate(p.get(), &got), RPC_PORT_ERROR_NONE);
  ASSERT_EQ(wire::ReadCallbackPayload(p.get(), &text, &body), RPC_PORT_ERROR_NONE);
  // The reader hands over both the bundle and the text; the bundle gets an owner here, the text is
  // freed by hand after its check.
  BundlePtr body_owner(body);
  EXPECT_EQ(id, proto::kCallback);
  EXPECT_EQ(got.id, proto::kDelegateResponseCb);
  EXPECT_EQ(got.seq_id, 42);
  EXPECT_TRUE(got.once);
  EXPECT_STREQ(text, "agent");
  free(text);
  EXPECT_EQ(Str(body, proto::kKeyMethod), proto::asr::kSendSetState);

  // A get's result carries the reply bundle before the value; the others
  // only the value.
  for (bool get : {true, false}) {
    ParcelPtr r = NewParcel();
    BundlePtr reply(bundle_create());
    bundle_add_str(reply.get(), proto::nlu::kKeyResult, "{}");
    // A null reply leaves the bundle out. The negative value shows that the sign survives.
    ASSERT_EQ(wire::WriteResult(r.get(), get ? reply.get() : nullptr, -22), RPC_PORT_ERROR_NONE);
    int32_t value = 0;
    bundle *read = nullptr;
    ASSERT_EQ(wire::ReadId(r.get(), &id), RPC_PORT_ERROR_NONE);
    EXPECT_EQ(id, proto::kResult);
    // The reader has to be asked for the same shape that was written: a place for the bundle for a
    // get, null otherwise.
    ASSERT_EQ(wire::ReadResult(r.get(), get ? &read : nullptr, &value), RPC_PORT_ERROR_NONE) << get;
    BundlePtr read_owner(read);
    EXPECT_EQ(value, -22) << get;
    if (get) {
      EXPECT_EQ(Str(read, proto::nlu::kKeyResult), "{}");
    }
  }
}

TEST(ProtocolWire, RequestsCarryTheirIdThenTheirFields) {
  BundlePtr request(bundle_create());
  bundle_add_str(request.get(), proto::kKeyMethod, proto::asr::kSendAudio);
  ParcelPtr p = NewParcel();
  ASSERT_EQ(wire::WriteSendData(p.get(), "abc", 3, request.get()), RPC_PORT_ERROR_NONE);
  int32_t id = -1;
  int count = -1;
  char bytes[3] = {};
  bundle *read = nullptr;
  ASSERT_EQ(wire::ReadId(p.get(), &id), RPC_PORT_ERROR_NONE);
  EXPECT_EQ(id, proto::kSendData);
  // The data is read with the raw parcel calls to pin the layout itself: a count, that many bytes,
  // then the bundle.
  ASSERT_EQ(rpc_port_parcel_read_array_count(p.get(), &count), RPC_PORT_ERROR_NONE);
  // Must hold before the read below, which fills a buffer of exactly 3 bytes.
  ASSERT_EQ(count, 3);
  ASSERT_EQ(rpc_port_parcel_read_bytes(p.get(), bytes, 3), RPC_PORT_ERROR_NONE);
  EXPECT_EQ(std::string(bytes, 3), "abc");
  ASSERT_EQ(rpc_port_parcel_read_bundle(p.get(), &read), RPC_PORT_ERROR_NONE);
  BundlePtr read_owner(read);
  EXPECT_EQ(Str(read, proto::kKeyMethod), proto::asr::kSendAudio);

  ParcelPtr set_cb = NewParcel();
  wire::Delegate d;
  d.seq_id = 9;
  ASSERT_EQ(wire::WriteSetCb(set_cb.get(), d), RPC_PORT_ERROR_NONE);
  wire::Delegate got;
  got.id = 0;
  // Preset to the opposite of what was sent, so a reader that skipped the field would fail the
  // check.
  got.once = true;
  ASSERT_EQ(wire::ReadId(set_cb.get(), &id), RPC_PORT_ERROR_NONE);
  EXPECT_EQ(id, proto::kSetCb);
  ASSERT_EQ(wire::ReadDelegate(set_cb.get(), &got), RPC_PORT_ERROR_NONE);
  EXPECT_EQ(got.id, proto::kDelegateResponseCb);
  EXPECT_EQ(got.seq_id, 9);
  EXPECT_FALSE(got.once);
}

TEST(ProtocolWire, AMessageCutShortIsAFailureAndLeavesTheMissingFields) {
  ParcelPtr p = NewParcel();
  rpc_port_parcel_write_int32(p.get(), proto::kDelegateResponseCb);  // the delegate's id, and nothing after it
  wire::Delegate got;
  got.id = 0;
  // 5 and true are markers: if they are still there after the failed read, the missing fields were
  // not overwritten.
  got.seq_id = 5;
  got.once = true;
  EXPECT_NE(wire::ReadDelegate(p.get(), &got), RPC_PORT_ERROR_NONE);
  // The read is not all or nothing: a field that arrived before the cut is stored even though the
  // call fails.
  EXPECT_EQ(got.id, proto::kDelegateResponseCb);
  EXPECT_EQ(got.seq_id, 5);
  EXPECT_TRUE(got.once);

  char *text = nullptr;
  bundle *event = nullptr;
  // The delegate's id has already been consumed, so nothing is left for the payload. Both pointers
  // stay null and there is nothing to free.
  EXPECT_NE(wire::ReadCallbackPayload(p.get(), &text, &event), RPC_PORT_ERROR_NONE);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(event, nullptr);
}
