// Char arrays: contents, copies, the argument checks, and their parcel form.
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <rpc_port.h>

#include "VelmoraAIAppProxy_internal.h"
#include "proxy_fixture.h"

namespace vtest {
namespace {

// The explicit length keeps NUL bytes inside the contents. An empty array has a null pointer,
// which std::string must not be given, so "" replaces it.
std::string Contents(rpc_port_array_char_h a) {
  return std::string(a->array_chars ? a->array_chars : "", static_cast<size_t>(a->array_chars_size));
}

// One call of set on an array with known contents: its arguments, its result, what the array holds
// afterwards and what gets logged.
struct SetCase {
  const char *name;
  std::string before;  // contents set first (empty: a new array)
  const char *bytes;   // what set is given
  int size;
  int ret;
  std::string after;
  const char *message;  // logged by set, or nullptr
};

TEST(ArrayChar, SetReplacesTheContents) {
  // The two failures differ in what they leave behind. Size -1 on "abc" returns -1 with the old
  // contents gone, while null bytes with size 2 returns -1 and keeps "abc". Null bytes with size 0
  // is no error and simply empties the array.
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
    // Skipped for an empty string, so that set is also tried on an array that has never held
    // anything.
    if (!c.before.empty()) {
      ASSERT_EQ(0, rpc_port_array_char_set_array_chars(a, c.before.data(), static_cast<int>(c.before.size())));
    }
    // Created after the preparation, so the check for an empty log concerns only the call under
    // test.
    LogCapture log;
    EXPECT_EQ(c.ret, rpc_port_array_char_set_array_chars(a, c.bytes, c.size));
    EXPECT_EQ(c.after, Contents(a));
    // The size never counts bytes the array does not hold.
    EXPECT_EQ(static_cast<int>(c.after.size()), a->array_chars_size);
    // An empty array keeps no buffer, whether it was never filled or was emptied by set.
    if (a->array_chars_size == 0) {
      EXPECT_EQ(nullptr, a->array_chars);
    }
    if (c.message) {
      const LogCapture::Line *line = log.Find(kProxyTag, c.message);
      ASSERT_NE(nullptr, line);
      // Position 0 means the message starts with the prefix for this function, not merely that it
      // contains it.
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
  // The fourth of the eight bytes is a NUL, so a copy made by string length would stop after
  // "pcm".
  ASSERT_EQ(0, rpc_port_array_char_set_array_chars(a, "pcm\0data", 8));
  char *out = nullptr;
  int size = 0;
  ASSERT_EQ(0, rpc_port_array_char_get_array_chars(a, &out, &size));
  ASSERT_EQ(8, size);
  EXPECT_EQ(std::string("pcm\0data", 8), std::string(out, 8));
  EXPECT_NE(a->array_chars, out);
  // Writing to the copy and then freeing it must leave the array's own bytes as they were.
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
  // Getting from an empty array returns 0 but writes neither output. The sentinel address and 77
  // make that visible; a caller who passes uninitialised variables cannot tell from the result
  // alone that they were not filled.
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

  // The getter logged the same text, so without this the search below could find its line instead
  // of the clone's.
  log.Clear();
  rpc_port_array_char_h copy = nullptr;
  // Cloning an empty array succeeds and yields a separate empty array; the message is only a
  // warning.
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
  // Independence is checked twice: after the source gets new contents, and again after the source
  // is destroyed. A clone sharing the buffer would fail one of them.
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
  // func is the function whose name the error line must carry. The lambdas take out, size and copy
  // by reference, so the checks after the loop see anything a rejected call wrote to them.
  struct Case {
    const char *func;
    std::function<int()> call;
  } cases[] = {
      {"rpc_port_array_char_create", [] { return rpc_port_array_char_create(nullptr); }},
      {"rpc_port_array_char_destroy", [] { return rpc_port_array_char_destroy(nullptr); }},
      {"rpc_port_array_char_clone", [&copy] { return rpc_port_array_char_clone(nullptr, &copy); }},
      {"rpc_port_array_char_clone", [a] { return rpc_port_array_char_clone(a, nullptr); }},
      {"rpc_port_array_char_set_array_chars", [] { return rpc_port_array_char_set_array_chars(nullptr, "x", 1); }},
      {"rpc_port_array_char_get_array_chars",
       [&] { return rpc_port_array_char_get_array_chars(nullptr, &out, &size); }},
      {"rpc_port_array_char_get_array_chars", [&] { return rpc_port_array_char_get_array_chars(a, nullptr, &size); }},
      {"rpc_port_array_char_get_array_chars", [&] { return rpc_port_array_char_get_array_chars(a, &out, nullptr); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.func);
    // A fresh capture for each call, so an "Invalid parameter" line from an earlier case cannot
    // satisfy this one.
    LogCapture log;
    EXPECT_EQ(-1, c.call());
    const LogCapture::Line *line = log.Find(kProxyTag, "Invalid parameter");
    ASSERT_NE(nullptr, line);
    EXPECT_EQ(DLOG_ERROR, line->prio);
    EXPECT_EQ(0u, line->msg.find(ProxyPrefix(c.func))) << line->msg;
  }
  // Rejected calls leave the outputs null and the valid array untouched.
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(nullptr, copy);
  EXPECT_EQ("ab", Contents(a));
  EXPECT_EQ(0, rpc_port_array_char_destroy(a));
}

// The parcel handle is a plain void pointer, which unique_ptr cannot delete by itself. The deleter
// also frees the parcel when an ASSERT leaves the test early.
struct ParcelDeleter {
  void operator()(void *p) const { rpc_port_parcel_destroy(p); }
};
using ParcelPtr = std::unique_ptr<void, ParcelDeleter>;

ParcelPtr NewParcel() {
  rpc_port_parcel_h h = nullptr;
  // EXPECT and not ASSERT, because ASSERT returns from the function without a value and so works
  // only in void functions.
  EXPECT_EQ(0, rpc_port_parcel_create(&h));
  return ParcelPtr(h);
}

// In a parcel an array is its count and then one byte record per byte, as
// a reader taking them one by one sees them, and it reads back whole; the
// values around it stay where they are.
TEST(ArrayChar, ParcelFormIsTheCountAndEachByte) {
  for (size_t n : {0u, 1u, 320u, 32768u}) {
    SCOPED_TRACE(n);
    std::string bytes(n, '\0');
    // Since 13 is odd, any 256 bytes in a row all differ, so a lost or shifted byte shows up.
    // Values wrap at 256: index 0 gives 1, index 20 gives 261, stored as 5, and index 59 gives
    // 768, stored as 0, so the longer arrays contain NULs too.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 13 + 1);
    rpc_port_array_char_h a = nullptr;
    ASSERT_EQ(0, rpc_port_array_char_create(&a));
    ASSERT_EQ(0, rpc_port_array_char_set_array_chars(a, bytes.data(), static_cast<int>(n)));
    // Reading uses a parcel up, so two are filled alike: p is taken apart value by value, q is
    // read back as a whole array.
    ParcelPtr p = NewParcel();
    ParcelPtr q = NewParcel();
    for (rpc_port_parcel_h h : {p.get(), q.get()}) {
      // The numbers 1 and 2 frame the array. Reading 2 straight after it proves that the reader
      // consumed exactly the array and nothing more.
      ASSERT_EQ(0, rpc_port_parcel_write_int32(h, 1));
      ASSERT_EQ(0, rpc_port_parcel_write(h, &a->parcelable, a));
      ASSERT_EQ(0, rpc_port_parcel_write_int32(h, 2));
    }
    int v = 0, count = -1;
    ASSERT_EQ(0, rpc_port_parcel_read_int32(p.get(), &v));
    ASSERT_EQ(0, rpc_port_parcel_read_array_count(p.get(), &count));
    ASSERT_EQ(static_cast<int>(n), count);
    std::string seen;
    char c = 0;
    // A failed read ends the loop early, which leaves seen shorter than bytes and fails the
    // comparison.
    for (size_t i = 0; i < n && rpc_port_parcel_read_byte(p.get(), &c) == 0; ++i) seen += c;
    EXPECT_EQ(bytes, seen);
    ASSERT_EQ(0, rpc_port_parcel_read_int32(p.get(), &v));
    EXPECT_EQ(2, v);

    rpc_port_array_char_h b = nullptr;
    ASSERT_EQ(0, rpc_port_array_char_create(&b));
    // Old contents show that reading replaces instead of appending; with n = 0 the three bytes
    // must go and the pointer must become null.
    ASSERT_EQ(0, rpc_port_array_char_set_array_chars(b, "old", 3));
    ASSERT_EQ(0, rpc_port_parcel_read_int32(q.get(), &v));
    ASSERT_EQ(0, rpc_port_parcel_read(q.get(), &b->parcelable, b));
    EXPECT_EQ(bytes, Contents(b));
    if (n == 0) {
      EXPECT_EQ(nullptr, b->array_chars);
    }
    ASSERT_EQ(0, rpc_port_parcel_read_int32(q.get(), &v));
    EXPECT_EQ(2, v);
    rpc_port_array_char_destroy(a);
    rpc_port_array_char_destroy(b);
  }
}

// An array whose count promises more bytes than follow keeps its count:
// the bytes that are there, zeros for the rest, and the reader stands at
// the value behind them. The proxy logs nothing of it.
TEST(ArrayChar, ShortArrayTakesTheBytesThereAndZeros) {
  struct Case {
    const char *name;
    int count;
    std::string there;
    std::string read;
  };
  // With count 5 and "abc" present, the result is those three bytes and two zeros. With count 2
  // and nothing present, it is two zeros and not an empty array.
  const Case cases[] = {
      {"some bytes missing", 5, "abc", std::string("abc\0\0", 5)},
      {"no bytes at all", 2, "", std::string(2, '\0')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ParcelPtr p = NewParcel();
    // The parcel is put together by hand, because writing a real array would always give a
    // matching count.
    ASSERT_EQ(0, rpc_port_parcel_write_array_count(p.get(), c.count));
    ASSERT_EQ(0, rpc_port_parcel_write_bytes(p.get(), c.there.data(), static_cast<unsigned int>(c.there.size())));
    ASSERT_EQ(0, rpc_port_parcel_write_int32(p.get(), 9));
    rpc_port_array_char_h a = nullptr;
    ASSERT_EQ(0, rpc_port_array_char_create(&a));
    LogCapture log;
    ASSERT_EQ(0, rpc_port_parcel_read(p.get(), &a->parcelable, a));
    EXPECT_EQ(c.read, Contents(a));
    EXPECT_FALSE(log.Contains(kProxyTag, ""));
    int v = 0;
    // The 9 must still be readable, so the missing bytes were filled in and not taken from the
    // value that follows.
    ASSERT_EQ(0, rpc_port_parcel_read_int32(p.get(), &v));
    EXPECT_EQ(9, v);
    rpc_port_array_char_destroy(a);
  }
}

}  // namespace
}  // namespace vtest
