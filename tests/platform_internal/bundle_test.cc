// Bundles and their binary encoding.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <bundle.h>

#include "bundle_codec.h"

namespace {

using Entries = std::vector<std::pair<std::string, int>>;

// The callback has no captures, so it converts to the plain function pointer bundle_foreach takes,
// and the vector travels through the data pointer. Pairs are collected in the order visited, so
// comparing two listings checks order and types as well as keys, but not values.
Entries Listing(bundle *b) {
  Entries out;
  bundle_foreach(
      b, [](const char *key, int type, void *data) { static_cast<Entries *>(data)->emplace_back(key, type); }, &out);
  return out;
}

std::string Str(bundle *b, const char *key) {
  char *s = nullptr;
  return bundle_get_str(b, key, &s) == BUNDLE_ERROR_NONE ? std::string(s) : std::string("<none>");
}

TEST(Bundle, KeepsInsertionOrderAcrossAddAndDelete) {
  bundle *b = bundle_create();
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(0, bundle_add_str(b, "method", "m"));
  EXPECT_EQ(0, bundle_add_str(b, "appid", "a"));
  // The length is passed explicitly because the data holds zero bytes, which a length taken from
  // the text would cut off after the first byte.
  EXPECT_EQ(0, bundle_add_byte(b, "silence", "\x01\x00\x00\x00", 4));
  EXPECT_EQ(0, bundle_add_str(b, "z", "last"));
  EXPECT_EQ((Entries{{"method", BUNDLE_TYPE_STR},
                     {"appid", BUNDLE_TYPE_STR},
                     {"silence", BUNDLE_TYPE_BYTE},
                     {"z", BUNDLE_TYPE_STR}}),
            Listing(b));

  // Keys are unique whatever the type: "method" holds a string, yet adding bytes under that name
  // is refused too. The refused add must leave the old value in place, so "appid" still reads "a".
  EXPECT_EQ(BUNDLE_ERROR_KEY_EXISTS, bundle_add_str(b, "appid", "other"));
  EXPECT_EQ(BUNDLE_ERROR_KEY_EXISTS, bundle_add_byte(b, "method", "x", 1));
  EXPECT_EQ("a", Str(b, "appid"));

  // The first delete releases the key, so the second finds nothing and the later add of the same
  // key succeeds as a new entry instead of reporting a duplicate.
  EXPECT_EQ(0, bundle_del(b, "appid"));
  EXPECT_EQ(BUNDLE_ERROR_KEY_NOT_AVAILABLE, bundle_del(b, "appid"));
  EXPECT_EQ(0, bundle_add_str(b, "appid", "again"));  // goes to the end
  EXPECT_EQ((Entries{{"method", BUNDLE_TYPE_STR},
                     {"silence", BUNDLE_TYPE_BYTE},
                     {"z", BUNDLE_TYPE_STR},
                     {"appid", BUNDLE_TYPE_STR}}),
            Listing(b));
  // Four entries were added, one deleted and one added again: 4 - 1 + 1 = 4. The two refused adds
  // do not count.
  EXPECT_EQ(4, bundle_get_count(b));
  EXPECT_EQ("again", Str(b, "appid"));
  EXPECT_EQ(0, bundle_free(b));
}

TEST(Bundle, GettersCheckKeyAndType) {
  bundle *b = bundle_create();
  bundle_add_str(b, "s", "text");
  bundle_add_byte(b, "bin", "a\0b", 3);
  bundle_add_byte(b, "empty", nullptr, 0);

  // Marker values that are compared but not dereferenced while the getters fail. If a failing
  // getter wrote to its out arguments, the three checks after the calls would see the change.
  char *s = reinterpret_cast<char *>(0x1);
  void *bytes = reinterpret_cast<void *>(0x1);
  size_t size = 99;
  EXPECT_EQ(BUNDLE_ERROR_KEY_NOT_AVAILABLE, bundle_get_str(b, "missing", &s));
  // The key exists here but with the other type, which is reported differently from a key that is
  // absent.
  EXPECT_EQ(BUNDLE_ERROR_INVALID_PARAMETER, bundle_get_str(b, "bin", &s));
  EXPECT_EQ(BUNDLE_ERROR_INVALID_PARAMETER, bundle_get_byte(b, "s", &bytes, &size));
  EXPECT_EQ(reinterpret_cast<char *>(0x1), s);
  EXPECT_EQ(reinterpret_cast<void *>(0x1), bytes);
  EXPECT_EQ(99u, size);

  // Fatal checks, because memcmp must not run while bytes still holds the marker address or with
  // fewer than three bytes behind it.
  ASSERT_EQ(0, bundle_get_byte(b, "bin", &bytes, &size));
  ASSERT_EQ(3u, size);
  EXPECT_EQ(0, std::memcmp(bytes, "a\0b", 3));
  // Only the size is checked for an empty value; the pointer that comes with it is left
  // unspecified by this test.
  ASSERT_EQ(0, bundle_get_byte(b, "empty", &bytes, &size));
  EXPECT_EQ(0u, size);

  EXPECT_EQ(BUNDLE_TYPE_STR, bundle_get_type(b, "s"));
  EXPECT_EQ(BUNDLE_TYPE_BYTE, bundle_get_type(b, "bin"));
  EXPECT_EQ(BUNDLE_TYPE_NONE, bundle_get_type(b, "missing"));
  bundle_free(b);
}

TEST(Bundle, RefusesBadArguments) {
  bundle *b = bundle_create();
  char *s = nullptr;
  void *bytes = nullptr;
  EXPECT_EQ(BUNDLE_ERROR_INVALID_PARAMETER, bundle_add_str(b, "", "v"));
  EXPECT_EQ(BUNDLE_ERROR_INVALID_PARAMETER, bundle_add_str(b, nullptr, "v"));
  EXPECT_EQ(BUNDLE_ERROR_INVALID_PARAMETER, bundle_add_str(b, "k", nullptr));
  EXPECT_EQ(BUNDLE_ERROR_INVALID_PARAMETER, bundle_add_str(nullptr, "k", "v"));
  // A null pointer is refused only together with a nonzero size; null with size 0 is a valid empty
  // value, as the "empty" key in GettersCheckKeyAndType shows.
  EXPECT_EQ(BUNDLE_ERROR_INVALID_PARAMETER, bundle_add_byte(b, "k", nullptr, 1));
  EXPECT_EQ(BUNDLE_ERROR_INVALID_PARAMETER, bundle_add_byte(b, "", "x", 1));
  // "k" was never stored, so getting the invalid-parameter code and not the missing-key code shows
  // that arguments are checked before the lookup.
  EXPECT_EQ(BUNDLE_ERROR_INVALID_PARAMETER, bundle_get_str(b, "k", nullptr));
  EXPECT_EQ(BUNDLE_ERROR_INVALID_PARAMETER, bundle_get_str(nullptr, "k", &s));
  EXPECT_EQ(BUNDLE_ERROR_INVALID_PARAMETER, bundle_get_byte(b, "k", &bytes, nullptr));
  EXPECT_EQ(BUNDLE_ERROR_INVALID_PARAMETER, bundle_del(nullptr, "k"));
  EXPECT_EQ(BUNDLE_ERROR_INVALID_PARAMETER, bundle_free(nullptr));
  EXPECT_EQ(0, bundle_get_count(b));  // nothing was added
  EXPECT_EQ(0, bundle_get_count(nullptr));
  EXPECT_EQ(nullptr, bundle_dup(nullptr));
  // Walking a null bundle must simply visit nothing; the callback fails the test if it runs even
  // once.
  bundle_foreach(
      nullptr, [](const char *, int, void *) { FAIL(); }, nullptr);
  bundle_free(b);
}

TEST(Bundle, DupIsADeepCopy) {
  bundle *b = bundle_create();
  bundle_add_str(b, "a", "1");
  bundle_add_byte(b, "b", "xy", 2);
  bundle *copy = bundle_dup(b);
  ASSERT_NE(nullptr, copy);
  // Change the original after the copy was made, in both directions: "a" goes and "c" arrives. The
  // copy must still list exactly "a" and "b".
  bundle_del(b, "a");
  bundle_add_str(b, "c", "3");
  bundle_free(b);  // the copy must not share anything with it

  EXPECT_EQ((Entries{{"a", BUNDLE_TYPE_STR}, {"b", BUNDLE_TYPE_BYTE}}), Listing(copy));
  EXPECT_EQ("1", Str(copy, "a"));
  void *bytes = nullptr;
  size_t size = 0;
  ASSERT_EQ(0, bundle_get_byte(copy, "b", &bytes, &size));
  // Byte values carry no terminator, so the string is built from the pointer and the size.
  EXPECT_EQ(std::string("xy"), std::string(static_cast<char *>(bytes), size));
  bundle_free(copy);
}

// ---- encoding ----

std::vector<uint8_t> Encode(bundle *b) {
  // Starts from an empty vector, so the result holds the encoding alone, although BundleEncode
  // itself appends.
  std::vector<uint8_t> out;
  velmora::BundleEncode(b, &out);
  return out;
}

TEST(BundleCodec, RoundTripKeepsOrderTypesAndBytes) {
  bundle *b = bundle_create();
  bundle_add_str(b, "method", "asr_start");
  bundle_add_str(b, "empty", "");
  // Zero bytes at both ends and 0xFF in the middle would expose an encoder that treats the value
  // as text.
  bundle_add_byte(b, "raw", "\0\xFF\0", 3);
  bundle_add_byte(b, "none", nullptr, 0);
  // Many keys take the sorted duplicate check.
  for (int i = 0; i < 100; ++i) bundle_add_str(b, ("k" + std::to_string(i)).c_str(), std::to_string(i * i).c_str());

  std::vector<uint8_t> prefix = {0xAA, 0xBB};  // BundleEncode appends
  std::vector<uint8_t> enc = prefix;
  velmora::BundleEncode(b, &enc);
  ASSERT_EQ(0xAA, enc[0]);
  // Skip the two prefix bytes, since the encoding starts behind them and the decoder expects the
  // entry count first.
  bundle *back = velmora::BundleDecode(enc.data() + 2, enc.size() - 2);
  ASSERT_NE(nullptr, back);
  EXPECT_EQ(Listing(b), Listing(back));
  EXPECT_EQ("asr_start", Str(back, "method"));
  EXPECT_EQ("", Str(back, "empty"));
  // The loop stored i * i under "k" + i, so k99 holds 99 * 99 = 9801.
  EXPECT_EQ("9801", Str(back, "k99"));
  void *bytes = nullptr;
  size_t size = 0;
  ASSERT_EQ(0, bundle_get_byte(back, "raw", &bytes, &size));
  EXPECT_EQ(std::string("\0\xFF\0", 3), std::string(static_cast<char *>(bytes), size));
  bundle_free(back);
  bundle_free(b);

  // No entries is still a valid encoding: it decodes to a bundle with count 0, while a null result
  // is reserved for refused input.
  bundle *empty = bundle_create();
  std::vector<uint8_t> e = Encode(empty);
  bundle *empty_back = velmora::BundleDecode(e.data(), e.size());
  ASSERT_NE(nullptr, empty_back);
  EXPECT_EQ(0, bundle_get_count(empty_back));
  bundle_free(empty_back);
  bundle_free(empty);
}

// Appends x with the least significant byte first, whatever the host's byte order: 0x01020304
// becomes 04 03 02 01.
void PutU32(std::vector<uint8_t> *v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v->push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// One encoded entry.
std::vector<uint8_t> Entry(uint8_t type, const std::string &key, const std::string &value,
                           uint32_t key_len = UINT32_MAX, uint32_t value_len = UINT32_MAX) {
  // The layout is type, key length, key, value length, value, so Entry(kStr, "a", "1") takes 1 + 4
  // + 1 + 4 + 1 = 11 bytes. UINT32_MAX as a length means "use the real size"; that is why the
  // cases with false lengths use 0xFFFFFFF0 instead.
  std::vector<uint8_t> v{type};
  PutU32(&v, key_len == UINT32_MAX ? static_cast<uint32_t>(key.size()) : key_len);
  v.insert(v.end(), key.begin(), key.end());
  PutU32(&v, value_len == UINT32_MAX ? static_cast<uint32_t>(value.size()) : value_len);
  v.insert(v.end(), value.begin(), value.end());
  return v;
}

// The count is written as given and not derived from the entries, so a case can announce more
// entries than it supplies.
std::vector<uint8_t> Encoding(uint32_t count, std::initializer_list<std::vector<uint8_t>> entries) {
  std::vector<uint8_t> v;
  PutU32(&v, count);
  for (const auto &e : entries) v.insert(v.end(), e.begin(), e.end());
  return v;
}

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(BundleCodec, HostileEncodingsAreRefused) {
  const uint8_t kStr = BUNDLE_TYPE_STR, kByte = BUNDLE_TYPE_BYTE;
  // Twenty distinct keys and a repeat of the first: the large-count path.
  std::vector<uint8_t> many;
  // The count of 21 matches the entries that follow, so the repeated key is the only reason to
  // refuse this encoding.
  PutU32(&many, 21);
  for (int i = 0; i < 21; ++i) {
    // Index 20 maps back to 0, so the last entry repeats "key0" while indexes 0 to 19 stay
    // distinct.
    std::vector<uint8_t> e = Entry(kStr, "key" + std::to_string(i == 20 ? 0 : i), "v");
    many.insert(many.end(), e.begin(), e.end());
  }
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
  };
  // Each row breaks one rule. "value beyond the data", for instance, announces 3 value bytes but
  // supplies the two of "12", and "duplicate keys" repeats "a" under different types, since the
  // key alone decides.
  const std::vector<Case> cases = {
      {"shorter than a count", {1, 0}},
      {"count beyond the data", Encoding(2, {Entry(kStr, "a", "1")})},
      {"huge count", Encoding(0xFFFFFFFFu, {Entry(kStr, "a", "1")})},
      {"trailing bytes", Cat(Encoding(1, {Entry(kStr, "a", "1")}), {0})},
      {"unknown type", Encoding(1, {Entry(3, "a", "1")})},
      {"type none", Encoding(1, {Entry(0xFF, "a", "1")})},
      {"empty key", Encoding(1, {Entry(kStr, "", "1")})},
      {"NUL in key", Encoding(1, {Entry(kStr, std::string("a\0b", 3), "1")})},
      {"NUL in string value", Encoding(1, {Entry(kStr, "a", std::string("x\0", 2))})},
      {"huge key length", Encoding(1, {Entry(kStr, "a", "1", 0xFFFFFFF0u)})},
      {"huge value length", Encoding(1, {Entry(kByte, "a", "1", UINT32_MAX, 0xFFFFFFF0u)})},
      {"value beyond the data", Encoding(1, {Entry(kByte, "a", "12", UINT32_MAX, 3)})},
      {"duplicate keys", Encoding(2, {Entry(kStr, "a", "1"), Entry(kByte, "a", "2")})},
      {"duplicate among many keys", many},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The validator and the decoder are checked on the same bytes, so the two cannot drift apart
    // about what is acceptable.
    EXPECT_FALSE(velmora::BundleValid(c.bytes.data(), c.bytes.size()));
    EXPECT_EQ(nullptr, velmora::BundleDecode(c.bytes.data(), c.bytes.size()));
  }
  // A NUL inside a byte value is data, not a fault.
  std::vector<uint8_t> ok = Encoding(1, {Entry(kByte, "a", std::string("\0\0", 2))});
  EXPECT_TRUE(velmora::BundleValid(ok.data(), ok.size()));
  bundle *b = velmora::BundleDecode(ok.data(), ok.size());
  EXPECT_NE(nullptr, b);
  bundle_free(b);
}

}  // namespace
