// Char arrays: contents, copies and the argument checks.
#include <cstdlib>
#include <functional>
#include <string>

#include "VelmoraAIAppProxy_internal.h"
#include "proxy_fixture.h"

namespace vtest {
namespace {

std::string Contents(rpc_port_array_char_h a) {
  return std::string(a->array_chars ? a->array_chars : "", static_cast<size_t>(a->array_chars_size));
}

struct SetCase {
  const char *name;
  std::string before;      // contents set first (empty: a new array)
  const char *bytes;       // what set is given
  int size;
  int ret;
  std::string after;
  const char *message;     // logged by set, or nullptr
};

TEST(ArrayChar, SetReplacesTheContents) {
  const SetCase cases[] = {
      {"fill a new array", "", "abc", 3, 0, "abc", nullptr},
      {"bytes with NULs", "", "\0x\0", 3, 0, std::string("\0x\0", 3), nullptr},
      {"fewer bytes replace more", "abcdef", "xy", 2, 0, "xy", nullptr},
      {"only size bytes are taken", "", "abcdef", 2, 0, "ab", nullptr},
      {"size 0 empties a full array", "abcdef", "zzz", 0, 0, "", nullptr},
      {"size 0 with no bytes", "abc", nullptr, 0, 0, "", nullptr},
      {"negative size leaves it empty", "abc", "zzz", -1, -1, "", "Out of memory"},
      {"no bytes for a size keeps the contents", "abc", nullptr, 2, -1, "abc", "Invalid parameter"},
  };
  for (const SetCase &c : cases) {
    SCOPED_TRACE(c.name);
    rpc_port_array_char_h a = nullptr;
    ASSERT_EQ(0, rpc_port_array_char_create(&a));
    if (!c.before.empty()) {
      ASSERT_EQ(0, rpc_port_array_char_set_array_chars(a, c.before.data(), static_cast<int>(c.before.size())));
    }
    LogCapture log;
    EXPECT_EQ(c.ret, rpc_port_array_char_set_array_chars(a, c.bytes, c.size));
    EXPECT_EQ(c.after, Contents(a));
    // The size never counts bytes the array does not hold.
    EXPECT_EQ(static_cast<int>(c.after.size()), a->array_chars_size);
    if (a->array_chars_size == 0) {
      EXPECT_EQ(nullptr, a->array_chars);
    }
    if (c.message) {
      const LogCapture::Line *line = log.Find(kProxyTag, c.message);
      ASSERT_NE(nullptr, line);
      EXPECT_EQ(0u, line->msg.find(ProxyPrefix("rpc_port_array_char_set_array_chars"))) << line->msg;
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_EQ(0, rpc_port_array_char_destroy(a));
  }
}

TEST(ArrayChar, GetHandsOutACopy) {
  rpc_port_array_char_h a = nullptr;
  ASSERT_EQ(0, rpc_port_array_char_create(&a));
  ASSERT_EQ(0, rpc_port_array_char_set_array_chars(a, "pcm\0data", 8));
  char *out = nullptr;
  int size = 0;
  ASSERT_EQ(0, rpc_port_array_char_get_array_chars(a, &out, &size));
  ASSERT_EQ(8, size);
  EXPECT_EQ(std::string("pcm\0data", 8), std::string(out, 8));
  EXPECT_NE(a->array_chars, out);
  out[0] = 'X';
  free(out);
  EXPECT_EQ(std::string("pcm\0data", 8), Contents(a));
  EXPECT_EQ(0, rpc_port_array_char_destroy(a));
}

TEST(ArrayChar, EmptyArrayGetAndClone) {
  rpc_port_array_char_h a = nullptr;
  ASSERT_EQ(0, rpc_port_array_char_create(&a));
  EXPECT_EQ(0, a->array_chars_size);
  EXPECT_EQ(nullptr, a->array_chars);

  LogCapture log;
  char sentinel = 0;
  char *out = &sentinel;
  int size = 77;
  EXPECT_EQ(0, rpc_port_array_char_get_array_chars(a, &out, &size));
  EXPECT_EQ(&sentinel, out);
  EXPECT_EQ(77, size);
  const LogCapture::Line *line = log.Find(kProxyTag, "array_chars is empty");
  ASSERT_NE(nullptr, line);
  EXPECT_EQ(DLOG_WARN, line->prio);
  EXPECT_EQ(0u, line->msg.find(ProxyPrefix("rpc_port_array_char_get_array_chars"))) << line->msg;

  log.Clear();
  rpc_port_array_char_h copy = nullptr;
  EXPECT_EQ(0, rpc_port_array_char_clone(a, &copy));
  ASSERT_NE(nullptr, copy);
  EXPECT_NE(a, copy);
  EXPECT_EQ(0, copy->array_chars_size);
  line = log.Find(kProxyTag, "array_chars is empty");
  ASSERT_NE(nullptr, line);
  EXPECT_EQ(DLOG_WARN, line->prio);
  EXPECT_EQ(0u, line->msg.find(ProxyPrefix("rpc_port_array_char_clone"))) << line->msg;
  EXPECT_EQ(0, rpc_port_array_char_destroy(copy));
  EXPECT_EQ(0, rpc_port_array_char_destroy(a));
}

TEST(ArrayChar, CloneIsIndependent) {
  rpc_port_array_char_h a = nullptr;
  ASSERT_EQ(0, rpc_port_array_char_create(&a));
  ASSERT_EQ(0, rpc_port_array_char_set_array_chars(a, "\x01\x02\x03", 3));
  rpc_port_array_char_h copy = nullptr;
  ASSERT_EQ(0, rpc_port_array_char_clone(a, &copy));
  ASSERT_EQ(0, rpc_port_array_char_set_array_chars(a, "z", 1));
  EXPECT_EQ("\x01\x02\x03", Contents(copy));
  EXPECT_EQ(0, rpc_port_array_char_destroy(a));
  EXPECT_EQ("\x01\x02\x03", Contents(copy));
  EXPECT_EQ(0, rpc_port_array_char_destroy(copy));
}

TEST(ArrayChar, NullArgumentsAreRejected) {
  rpc_port_array_char_h a = nullptr;
  ASSERT_EQ(0, rpc_port_array_char_create(&a));
  ASSERT_EQ(0, rpc_port_array_char_set_array_chars(a, "ab", 2));
  char *out = nullptr;
  int size = 0;
  rpc_port_array_char_h copy = nullptr;
  struct Case {
    const char *func;
    std::function<int()> call;
  } cases[] = {
      {"rpc_port_array_char_create", [] { return rpc_port_array_char_create(nullptr); }},
      {"rpc_port_array_char_destroy", [] { return rpc_port_array_char_destroy(nullptr); }},
      {"rpc_port_array_char_clone", [&copy] { return rpc_port_array_char_clone(nullptr, &copy); }},
      {"rpc_port_array_char_clone", [a] { return rpc_port_array_char_clone(a, nullptr); }},
      {"rpc_port_array_char_set_array_chars", [] { return rpc_port_array_char_set_array_chars(nullptr, "x", 1); }},
      {"rpc_port_array_char_get_array_chars", [&] { return rpc_port_array_char_get_array_chars(nullptr, &out, &size); }},
      {"rpc_port_array_char_get_array_chars", [&] { return rpc_port_array_char_get_array_chars(a, nullptr, &size); }},
      {"rpc_port_array_char_get_array_chars", [&] { return rpc_port_array_char_get_array_chars(a, &out, nullptr); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.func);
    LogCapture log;
    EXPECT_EQ(-1, c.call());
    const LogCapture::Line *line = log.Find(kProxyTag, "Invalid parameter");
    ASSERT_NE(nullptr, line);
    EXPECT_EQ(DLOG_ERROR, line->prio);
    EXPECT_EQ(0u, line->msg.find(ProxyPrefix(c.func))) << line->msg;
  }
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(nullptr, copy);
  EXPECT_EQ("ab", Contents(a));
  EXPECT_EQ(0, rpc_port_array_char_destroy(a));
}

}  // namespace
}  // namespace vtest
