// Agents that send what no well-made agent sends: frames over the limits,
// lengths and counts far beyond what follows, half a parcel, a closed
// callback channel, values of the wrong types. The library must drop the
// connection (or the message) without a large allocation, a crash or a hang.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "limited_child.h"
#include "parcel_internal.h"
#include "proxy_client.h"
#include "raw_agent.h"
#include "test_env.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace reltest {
namespace {

using velmora::rpc::kMaxParcelSize;
using velmora::rpc::kMaxValueSize;

constexpr const char kProxyTag[] = "RPC_PORT_PROXY";

struct BadInput {
  const char *name;
  Bytes bytes;
  bool then_close;  // the agent closes the channel right after the bytes
};

// Every input is refused by the receiver's checks before it allocates what
// the input claims.
std::vector<BadInput> BadInputs() {
  const uint32_t kLimit = static_cast<uint32_t>(kMaxParcelSize);
  const uint32_t kValueLimit = static_cast<uint32_t>(kMaxValueSize);
  return {
      {"frame one byte over the parcel limit", Le32(kLimit + 1) + Bytes(64 * 1024, 'x'), false},
      {"frame of 4 GiB", Le32(0xffffffffu) + Bytes(16, 'x'), false},
      {"frame at the limit, 1 KiB of it, then the end", Le32(kLimit) + I32(0) + Bytes(1024, 'y'), true},
      {"half a parcel, then the end", Frame(I32(0) + I32(7)).substr(0, 6), true},
      {"string length far beyond the frame", Frame(I32(0) + StrClaiming(kValueLimit - 1, "abc")), false},
      {"string length over the value limit", Frame(I32(0) + StrClaiming(0x7fffffffu, "abc")), false},
      {"array count far beyond the frame", Frame(I32(0) + ArrayCount(static_cast<int32_t>(kValueLimit))), false},
      {"negative array count", Frame(I32(0) + ArrayCount(-1) + I32(0)), false},
      {"bundle of 2^31 - 1 entries", Frame(I32(0) + BundleBytes(Le32(0x7fffffffu)) + I32(0)), false},
      {"bundle key length far beyond the bundle",
       Frame(I32(0) + BundleBytes(Le32(1) + Bytes(1, '\x01') + Le32(kValueLimit - 1) + "k") + I32(0)), false},
      {"bundle length beyond the frame", Frame(I32(0) + Bytes(1, '\x04') + Le32(kValueLimit - 1) + "ab"), false},
      {"unknown record tag", Frame(I32(0) + Bytes("\x7f\x01\x02", 3)), false},
  };
}

bool NoOutOfMemory(const vtest::LogCapture &log) {
  for (const vtest::LogCapture::Line &l : log.lines())
    if (l.msg.find("Out of memory") != std::string::npos) return false;
  return true;
}

// The bad input as the reply to a synchronous get: the call fails with
// "Invalid protocol", the out pointer stays as it was, the connection is
// closed (the agent sees its end) and the disconnected event follows.
// Then the same input on the callback channel, after one good event: only
// the good event is delivered, and the connection ends. All of it in a
// child process whose memory is limited.
TEST(HostileAgent, BadInputEndsTheConnectionWithinAnAllocationLimit) {
  EnterLimitedChild();
  if (!InLimitedChild() || HasFatalFailure()) return;

  int n = 0;
  for (const BadInput &bad : BadInputs()) {
    SCOPED_TRACE(bad.name);
    {
      SCOPED_TRACE("as the reply of a get");
      RawAgent agent("org.test.bad-reply-" + std::to_string(n));
      ASSERT_TRUE(agent.Start([&bad](const RawAgent::Link &link) {
        Bytes request;
        if (!ReadFrame(link.main, &request)) return 10;
        // The library may refuse the frame on its header and close before
        // all of it is written: that is what is under test, checked below.
        if (!WriteUnlessPeerCloses(link.main, bad.bytes)) return 11;
        if (bad.then_close) return 0;
        return WaitForEof(link.main, 10000) ? 0 : 12;
      }));
      ProxyClient c;
      ASSERT_TRUE(c.Connect(agent.app_id()));
      vtest::LogCapture log;
      bundle *req = bundle_create();
      bundle_add_str(req, proto::kKeyMethod, "m");
      bundle *const kUntouched = reinterpret_cast<bundle *>(static_cast<uintptr_t>(0x1));
      bundle *reply = kUntouched;
      EXPECT_EQ(rpc_port_proxy_VelmoraAIAppPort_invoke_get(c.h, req, &reply), -1);
      EXPECT_EQ(reply, kUntouched);
      EXPECT_TRUE(log.Contains(kProxyTag, "Invalid protocol"));
      EXPECT_TRUE(vtest::RunLoopUntil([&] { return c.disconnected == 1; }));
      EXPECT_EQ(agent.Wait(), 0) << "the agent did not see the connection end";
      EXPECT_EQ(rpc_port_proxy_VelmoraAIAppPort_invoke_send(c.h, req), -1);
      EXPECT_TRUE(log.Contains(kProxyTag, "Not connected"));
      EXPECT_TRUE(NoOutOfMemory(log));
      bundle_free(req);
    }
    {
      SCOPED_TRACE("on the callback channel");
      RawAgent agent("org.test.bad-event-" + std::to_string(n));
      ASSERT_TRUE(agent.Start([&bad](const RawAgent::Link &link) {
        std::vector<int32_t> ints;
        if (!AnswerOne(link.main, 0, &ints) || ints.size() < 3 || ints[0] != 2) return 10;
        if (!WriteAll(link.callback, Event(ints[2], "agent", {{proto::kKeyMethod, "first"}}))) return 11;
        if (!WriteUnlessPeerCloses(link.callback, bad.bytes)) return 12;
        if (bad.then_close) close(link.callback);
        return WaitForEof(link.main, 10000) ? 0 : 13;
      }));
      ProxyClient c;
      ASSERT_TRUE(c.Connect(agent.app_id()));
      vtest::LogCapture log;
      ASSERT_EQ(c.Register(), 0);
      EXPECT_TRUE(vtest::RunLoopUntil([&] { return c.disconnected == 1; }));
      EXPECT_EQ(c.calls, std::vector<std::string>{"agent|method=first;"});
      EXPECT_EQ(agent.Wait(), 0) << "the agent did not see the connection end";
      EXPECT_TRUE(NoOutOfMemory(log));
    }
    ++n;
  }
}

// An agent that closes only its callback channel loses the whole
// connection: the application is told, and the main channel is closed.
TEST(HostileAgent, ClosingOnlyTheCallbackChannelEndsTheConnection) {
  RawAgent agent("org.test.half-closed");
  ASSERT_TRUE(agent.Start([](const RawAgent::Link &link) {
    std::vector<int32_t> ints;
    if (!AnswerOne(link.main, 0, &ints) || ints.size() < 3) return 10;
    close(link.callback);
    return WaitForEof(link.main, 10000) ? 0 : 11;
  }));
  ProxyClient c;
  ASSERT_TRUE(c.Connect(agent.app_id()));
  ASSERT_EQ(c.Register(), 0);
  EXPECT_TRUE(vtest::RunLoopUntil([&] { return c.disconnected == 1; }));
  EXPECT_EQ(agent.Wait(), 0) << "the main channel stayed open";
  EXPECT_EQ(rpc_port_proxy_VelmoraAIAppPort_invoke_unset_cb(c.h), -1);
  EXPECT_TRUE(c.calls.empty());
}

// Well-formed parcels holding values of the wrong types: a result message
// whose id is not an int32 is not the reply; one without an int32 return
// value fails the call; a get reply without a bundle hands out none; a
// callback message whose delegate id is not an int32 is dropped. The
// connection stays usable throughout.
TEST(HostileAgent, ValuesOfTheWrongTypesAreNotTakenForWhatTheyAreNot) {
  RawAgent agent("org.test.wrong-types");
  ASSERT_TRUE(agent.Start([](const RawAgent::Link &link) {
    std::vector<int32_t> ints;
    if (!AnswerOne(link.main, 0, &ints) || ints.size() < 3) return 10;
    const int32_t seq = ints[2];
    Bytes request;
    // send #1: a result whose message id is a string, then the real one
    if (!ReadFrame(link.main, &request)) return 11;
    if (!WriteAll(link.main, Frame(Str("0") + I32(41)) + Result(42))) return 12;
    // send #2: a result whose return value is a bool
    if (!ReadFrame(link.main, &request)) return 13;
    if (!WriteAll(link.main, Frame(I32(0) + Bool(true)))) return 14;
    // get #1: an int32 where the reply bundle belongs
    if (!ReadFrame(link.main, &request)) return 15;
    if (!WriteAll(link.main, Frame(I32(0) + I32(5) + I32(6)))) return 16;
    // get #2: a proper reply
    if (!ReadFrame(link.main, &request)) return 17;
    if (!WriteAll(link.main, GetResult({{"k", "v"}}, 7))) return 18;
    // events: delegate id as a string, then a good one
    Bytes bad_id = Frame(I32(1) + Str("1") + I32(seq) + Bool(false) + Str("x") + Bundle({{proto::kKeyMethod, "bad"}}));
    if (!WriteAll(link.callback, bad_id + Event(seq, "agent", {{proto::kKeyMethod, "good"}}))) return 19;
    return WaitForEof(link.main, 10000) ? 0 : 20;
  }));
  ProxyClient c;
  ASSERT_TRUE(c.Connect(agent.app_id()));
  ASSERT_EQ(c.Register(), 0);
  bundle *req = bundle_create();
  bundle_add_str(req, proto::kKeyMethod, "m");

  EXPECT_EQ(rpc_port_proxy_VelmoraAIAppPort_invoke_send(c.h, req), 42);
  EXPECT_EQ(rpc_port_proxy_VelmoraAIAppPort_invoke_send(c.h, req), -1);
  bundle *reply = nullptr;
  rpc_port_proxy_VelmoraAIAppPort_invoke_get(c.h, req, &reply);
  EXPECT_EQ(reply, nullptr);
  EXPECT_EQ(rpc_port_proxy_VelmoraAIAppPort_invoke_get(c.h, req, &reply), 7);
  ASSERT_NE(reply, nullptr);
  char *v = nullptr;
  bundle_get_str(reply, "k", &v);
  EXPECT_STREQ(v, "v");
  bundle_free(reply);

  ASSERT_TRUE(vtest::RunLoopUntil([&] { return !c.calls.empty(); }));
  EXPECT_EQ(c.calls, std::vector<std::string>{"agent|method=good;"});
  EXPECT_EQ(c.disconnected, 0);
  bundle_free(req);
  rpc_port_proxy_VelmoraAIAppPort_destroy(c.h);
  c.h = nullptr;
  EXPECT_EQ(agent.Wait(), 0);
}

}  // namespace
}  // namespace reltest
