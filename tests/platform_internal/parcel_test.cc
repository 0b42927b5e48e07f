// Parcel encoding: round trips, failed reads, write refusals and the checks
// a received frame goes through.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <bundle.h>
#include <rpc_port.h>

#include "bundle_codec.h"
#include "parcel_internal.h"

using velmora::rpc::kFrameHeaderSize;
using velmora::rpc::kMaxParcelSize;
using velmora::rpc::kMaxValueSize;
using velmora::rpc::Parcel;

namespace {

// The tag byte that opens each value in a payload. An int32 or array count is followed by 4 bytes
// and a bool by 1; a string, bundle or byte run is followed by a 4-byte length and that many
// bytes. The hand-made payloads below rely on these numbers, so they must match the encoder's.
enum : uint8_t { kInt32 = 1, kBool = 2, kString = 3, kBundle = 4, kArrayCount = 5, kByteRun = 6 };

// A unique_ptr to void has no default way to delete its target, so the handle is released through
// the public destroy function. The deleter is not called for a null pointer.
struct ParcelDeleter {
  void operator()(void *p) const { rpc_port_parcel_destroy(p); }
};
using ParcelPtr = std::unique_ptr<void, ParcelDeleter>;

// Uses EXPECT because gtest's fatal assertions cannot be used in a function that returns a value.
// If creation fails, the test is marked as failed and the caller gets whatever h holds.
ParcelPtr NewParcel() {
  rpc_port_parcel_h h = nullptr;
  EXPECT_EQ(RPC_PORT_ERROR_NONE, rpc_port_parcel_create(&h));
  return ParcelPtr(h);
}

// Copies the frame out, so the snapshot stays the same when the parcel is written to or destroyed
// afterwards. Tests compare such snapshots to show that a refused write changed nothing.
std::vector<uint8_t> FrameOf(rpc_port_parcel_h h) {
  size_t size = 0;
  const uint8_t *data = velmora::rpc::ParcelFrame(static_cast<Parcel *>(h), &size);
  return std::vector<uint8_t>(data, data + size);
}

size_t FrameSize(rpc_port_parcel_h h) { return FrameOf(h).size(); }

// The parcel a receiver gets for the frame of h.
ParcelPtr Received(rpc_port_parcel_h h) { return ParcelPtr(velmora::rpc::ParcelAdoptFrame(FrameOf(h))); }

// Least significant byte first, the order FramePayloadSize reads: 5 becomes 05 00 00 00.
void PutU32(std::vector<uint8_t> *v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v->push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// A frame around a hand-made payload; the header holds the payload size.
std::vector<uint8_t> Frame(const std::vector<uint8_t> &payload) {
  // The header is always right here, so a refusal of the frame comes from the payload. Tests of
  // bad headers patch the result afterwards.
  std::vector<uint8_t> f;
  PutU32(&f, static_cast<uint32_t>(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// len is written as given, independent of bytes.size(), so a case can announce a length the data
// does not have. It also builds array counts, where len is the count and bytes stays empty.
std::vector<uint8_t> Sized(uint8_t tag, uint32_t len, const std::string &bytes) {
  std::vector<uint8_t> v{tag};
  PutU32(&v, len);
  v.insert(v.end(), bytes.begin(), bytes.end());
  return v;
}

// Only reads the bundle, which the caller still has to free.
std::vector<uint8_t> EncodedBundle(bundle *b) {
  std::vector<uint8_t> out;
  velmora::BundleEncode(b, &out);
  return out;
}

// Writes one of every value type, bytes interleaved with other values.
void WriteSample(rpc_port_parcel_h h, bundle *b) {
  // ExpectSample reads these values in exactly this order, so the two functions must be changed
  // together. A failed ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_EQ(0, rpc_port_parcel_write_int32(h, INT_MIN));
  ASSERT_EQ(0, rpc_port_parcel_write_byte(h, 'a'));
  // A zero byte and 0xFF are ordinary byte values; together with the 'a' before them they form one
  // run of three.
  ASSERT_EQ(0, rpc_port_parcel_write_byte(h, '\0'));
  ASSERT_EQ(0, rpc_port_parcel_write_byte(h, static_cast<char>(0xFF)));
  ASSERT_EQ(0, rpc_port_parcel_write_bool(h, true));
  // The two escapes are one UTF-8 character, so the encoded length is 6 bytes for 5 characters.
  // The 'l' after them is no hex digit and therefore ends the second escape.
  ASSERT_EQ(0, rpc_port_parcel_write_string(h, "h\xC3\xA9llo"));
  ASSERT_EQ(0, rpc_port_parcel_write_string(h, ""));
  ASSERT_EQ(0, rpc_port_parcel_write_byte(h, 'z'));
  ASSERT_EQ(0, rpc_port_parcel_write_bundle(h, b));
  // A receiver refuses a count larger than the number of bytes behind it. Here 2 + 5 + 5 = 12
  // bytes follow from the bool and the two int32 values, so 3 passes.
  ASSERT_EQ(0, rpc_port_parcel_write_array_count(h, 3));
  ASSERT_EQ(0, rpc_port_parcel_write_bool(h, false));
  ASSERT_EQ(0, rpc_port_parcel_write_int32(h, INT_MAX));
  ASSERT_EQ(0, rpc_port_parcel_write_int32(h, -1));
}

// Reading moves the parcel's position, so this works once per parcel, from its start, and leaves
// it exhausted.
void ExpectSample(rpc_port_parcel_h h) {
  int i = 0;
  char c = 0;
  bool flag = false;
  char *s = nullptr;
  bundle *b = nullptr;
  EXPECT_EQ(0, rpc_port_parcel_read_int32(h, &i));
  EXPECT_EQ(INT_MIN, i);
  EXPECT_EQ(0, rpc_port_parcel_read_byte(h, &c));
  EXPECT_EQ('a', c);
  EXPECT_EQ(0, rpc_port_parcel_read_byte(h, &c));
  EXPECT_EQ('\0', c);
  EXPECT_EQ(0, rpc_port_parcel_read_byte(h, &c));
  EXPECT_EQ(static_cast<char>(0xFF), c);
  EXPECT_EQ(0, rpc_port_parcel_read_bool(h, &flag));
  EXPECT_TRUE(flag);
  ASSERT_EQ(0, rpc_port_parcel_read_string(h, &s));
  EXPECT_STREQ("h\xC3\xA9llo", s);
  // The reader owns each string it gets, the empty one included, and releases it with free.
  free(s);
  s = nullptr;
  ASSERT_EQ(0, rpc_port_parcel_read_string(h, &s));
  EXPECT_STREQ("", s);
  free(s);
  EXPECT_EQ(0, rpc_port_parcel_read_byte(h, &c));
  EXPECT_EQ('z', c);
  ASSERT_EQ(0, rpc_port_parcel_read_bundle(h, &b));
  char *method = nullptr;
  EXPECT_EQ(0, bundle_get_str(b, "method", &method));
  EXPECT_STREQ("asr_start", method);
  void *bytes = nullptr;
  size_t size = 0;
  EXPECT_EQ(0, bundle_get_byte(b, "silence", &bytes, &size));
  ASSERT_EQ(4u, size);
  EXPECT_EQ(0, std::memcmp(bytes, "\x01\x00\x00\x00", 4));
  // A bundle that was read belongs to the reader as well. method and bytes were obtained from it
  // and are not released separately.
  bundle_free(b);
  EXPECT_EQ(0, rpc_port_parcel_read_array_count(h, &i));
  EXPECT_EQ(3, i);
  // Set to true first, so that a read which reports success without storing the false value is
  // noticed.
  flag = true;
  EXPECT_EQ(0, rpc_port_parcel_read_bool(h, &flag));
  EXPECT_FALSE(flag);
  EXPECT_EQ(0, rpc_port_parcel_read_int32(h, &i));
  EXPECT_EQ(INT_MAX, i);
  EXPECT_EQ(0, rpc_port_parcel_read_int32(h, &i));
  EXPECT_EQ(-1, i);
  // Past the last value a read must fail and leave the out argument alone, which the 42 makes
  // visible.
  i = 42;
  EXPECT_EQ(RPC_PORT_ERROR_IO_ERROR, rpc_port_parcel_read_int32(h, &i));
  EXPECT_EQ(42, i);
}

// The caller frees the result. The test that uses it does so as soon as the parcel is written.
bundle *SampleBundle() {
  bundle *b = bundle_create();
  bundle_add_str(b, "method", "asr_start");
  bundle_add_str(b, "appid", "org.example.app");
  // Stored as raw memory, which on a little-endian host is 01 00 00 00, the four bytes
  // ExpectSample compares with.
  const int32_t one = 1;
  bundle_add_byte(b, "silence", &one, sizeof one);
  return b;
}

TEST(Parcel, EveryTypeRoundTripsLocallyAndThroughAFrame) {
  bundle *b = SampleBundle();
  ParcelPtr out = NewParcel();
  WriteSample(out.get(), b);
  // Freed before anything is read back, so the parcel must hold the bundle's contents itself and
  // not a pointer to it.
  bundle_free(b);

  ParcelPtr in = Received(out.get());
  ASSERT_NE(nullptr, in);
  // Runs before the writer's parcel is read: taking the frame and reading the received parcel must
  // not move the writer's own read position.
  ExpectSample(in.get());
  // The writer's own parcel reads back the same values.
  ExpectSample(out.get());
}

TEST(Parcel, FrameHeaderHoldsThePayloadSize) {
  ParcelPtr p = NewParcel();
  // A parcel with nothing written is still a complete frame: the header alone, with a payload size
  // of zero.
  EXPECT_EQ(kFrameHeaderSize, FrameSize(p.get()));
  rpc_port_parcel_write_int32(p.get(), 7);
  rpc_port_parcel_write_string(p.get(), "abc");
  std::vector<uint8_t> f = FrameOf(p.get());
  // The int32 takes tag + 4 = 5 bytes and "abc" takes tag + 4-byte length + 3 = 8, so no
  // terminator is stored for the string.
  ASSERT_EQ(kFrameHeaderSize + 5 + 8, f.size());
  EXPECT_EQ(f.size() - kFrameHeaderSize, velmora::rpc::FramePayloadSize(f.data()));
  // The bytes read 04 03 02 01, so a header decoded in the wrong order would give 0x04030201
  // instead.
  const uint8_t header[4] = {0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(0x01020304u, velmora::rpc::FramePayloadSize(header));
}

TEST(Parcel, ConsecutiveBytesShareOneRun) {
  ParcelPtr p = NewParcel();
  const size_t n = 1000;
  // The cast keeps the low eight bits, so the run cycles through every byte value, zero included,
  // almost four times.
  for (size_t i = 0; i < n; ++i) rpc_port_parcel_write_byte(p.get(), static_cast<char>(i));
  // The whole run costs one tag and one 4-byte length: 1000 + 5 payload bytes, where a separate
  // run for each byte would take 6000.
  EXPECT_EQ(kFrameHeaderSize + n + 5, FrameSize(p.get()));

  // Another value ends the run; the next byte starts a new one.
  rpc_port_parcel_write_int32(p.get(), 5);
  rpc_port_parcel_write_byte(p.get(), 'x');
  // The int32 adds 5 bytes, and the new run adds 5 bytes of tag and length plus the 'x', which
  // makes 6.
  EXPECT_EQ(kFrameHeaderSize + n + 5 + 5 + 6, FrameSize(p.get()));

  ParcelPtr in = Received(p.get());
  ASSERT_NE(nullptr, in);
  char c = 0;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    // Fatal checks inside the loop, so one wrong byte does not produce a thousand follow-up
    // failures.
    ASSERT_EQ(0, rpc_port_parcel_read_byte(in.get(), &c));
    ASSERT_EQ(static_cast<char>(i), c);
    if (i == 0) {
      // Inside the run the next value is a byte, not the int32 behind it.
      v = 1234;
      ASSERT_EQ(RPC_PORT_ERROR_IO_ERROR, rpc_port_parcel_read_int32(in.get(), &v));
      ASSERT_EQ(1234, v);
    }
  }
  EXPECT_EQ(0, rpc_port_parcel_read_int32(in.get(), &v));
  EXPECT_EQ(5, v);
  EXPECT_EQ(0, rpc_port_parcel_read_byte(in.get(), &c));
  EXPECT_EQ('x', c);
  // The second run held a single byte, so both the run and the parcel are used up.
  EXPECT_EQ(RPC_PORT_ERROR_IO_ERROR, rpc_port_parcel_read_byte(in.get(), &c));
}

TEST(Parcel, ReadingAlongsideWritingFollowsAGrowingRun) {
  ParcelPtr p = NewParcel();
  char c = 0;
  rpc_port_parcel_write_byte(p.get(), '1');
  ASSERT_EQ(0, rpc_port_parcel_read_byte(p.get(), &c));
  EXPECT_EQ('1', c);
  // The reader has already used up the run when it grows from one byte to two. It must go by the
  // run's current length and not by the one it saw when it entered.
  rpc_port_parcel_write_byte(p.get(), '2');  // extends the run being read
  ASSERT_EQ(0, rpc_port_parcel_read_byte(p.get(), &c));
  EXPECT_EQ('2', c);
  // Closes the run, so the next read has to step out of it and find the int32 tag.
  rpc_port_parcel_write_int32(p.get(), 9);
  int v = 0;
  ASSERT_EQ(0, rpc_port_parcel_read_int32(p.get(), &v));
  EXPECT_EQ(9, v);
}

// Each reader, tried on a parcel whose next value has another type (and on
// an exhausted one), fails without touching its out value or the position.
TEST(Parcel, FailedReadsLeaveValueAndPositionAlone) {
  using Writer = void (*)(rpc_port_parcel_h);
  using Reader = int (*)(rpc_port_parcel_h);  // a read that must fail
  // The position in this array is the type number used throughout the test: readers, the skipped
  // pairing and the switch further down all rely on the same order. A new type has to be added in
  // every one of them.
  const Writer writers[] = {
      [](rpc_port_parcel_h h) { rpc_port_parcel_write_int32(h, 11); },
      [](rpc_port_parcel_h h) { rpc_port_parcel_write_bool(h, true); },
      [](rpc_port_parcel_h h) { rpc_port_parcel_write_string(h, "s"); },
      [](rpc_port_parcel_h h) {
        // The bundle can be freed right after the write, because the parcel holds its encoding.
        bundle *b = bundle_create();
        bundle_add_str(b, "k", "v");
        rpc_port_parcel_write_bundle(h, b);
        bundle_free(b);
      },
      [](rpc_port_parcel_h h) { rpc_port_parcel_write_array_count(h, 0); },
      [](rpc_port_parcel_h h) { rpc_port_parcel_write_byte(h, 'b'); },
  };
  // Same order as writers: readers[i] matches writers[i].
  const Reader readers[] = {
      [](rpc_port_parcel_h h) {
        // Each reader starts with a marker value, checks that it survived and hands back the
        // result code, so the caller can reuse it on any parcel where the read has to fail.
        int v = 1234;
        int r = rpc_port_parcel_read_int32(h, &v);
        EXPECT_EQ(1234, v);
        return r;
      },
      [](rpc_port_parcel_h h) {
        bool v = false;
        int r = rpc_port_parcel_read_bool(h, &v);
        EXPECT_FALSE(v);
        return r;
      },
      [](rpc_port_parcel_h h) {
        // A marker address that is only compared, never dereferenced or freed, which holds as long
        // as the read fails.
        char *v = reinterpret_cast<char *>(0x1);
        int r = rpc_port_parcel_read_string(h, &v);
        EXPECT_EQ(reinterpret_cast<char *>(0x1), v);
        return r;
      },
      [](rpc_port_parcel_h h) {
        bundle *v = reinterpret_cast<bundle *>(0x1);
        int r = rpc_port_parcel_read_bundle(h, &v);
        EXPECT_EQ(reinterpret_cast<bundle *>(0x1), v);
        return r;
      },
      [](rpc_port_parcel_h h) {
        int v = 1234;
        int r = rpc_port_parcel_read_array_count(h, &v);
        EXPECT_EQ(1234, v);
        return r;
      },
      [](rpc_port_parcel_h h) {
        char v = 'q';
        int r = rpc_port_parcel_read_byte(h, &v);
        EXPECT_EQ('q', v);
        return r;
      },
  };
  // Counted from writers but also used to index readers, so both arrays need the same length.
  constexpr size_t kTypes = sizeof writers / sizeof writers[0];
  for (size_t w = 0; w < kTypes; ++w) {
    ParcelPtr out = NewParcel();
    writers[w](out.get());
    // Written twice, so that the check afterwards can show that neither value was skipped. For the
    // byte type both land in one run.
    writers[w](out.get());
    ParcelPtr in = Received(out.get());
    ASSERT_NE(nullptr, in);
    for (size_t r = 0; r < kTypes; ++r) {
      // The matching reader would succeed and consume a value, so it is left out until the parcel
      // is empty.
      if (r == w) continue;
      SCOPED_TRACE("written type " + std::to_string(w) + ", read type " + std::to_string(r));
      EXPECT_EQ(RPC_PORT_ERROR_IO_ERROR, readers[r](in.get()));
    }
    // Nothing moved: both values are still there, then the parcel is empty.
    for (int k = 0; k < 2; ++k) {
      // Fresh variables for each round, so a value left over from the first read cannot make the
      // second look right.
      int v = 0;
      char c = 0;
      bool b = false;
      char *s = nullptr;
      bundle *bu = nullptr;
      // The case numbers are positions in writers, and the expected values are those the writers
      // wrote.
      switch (w) {
        case 0:
          EXPECT_EQ(0, rpc_port_parcel_read_int32(in.get(), &v));
          EXPECT_EQ(11, v);
          break;
        case 1:
          EXPECT_EQ(0, rpc_port_parcel_read_bool(in.get(), &b));
          EXPECT_TRUE(b);
          break;
        case 2:
          EXPECT_EQ(0, rpc_port_parcel_read_string(in.get(), &s));
          EXPECT_STREQ("s", s);
          free(s);
          break;
        case 3:
          EXPECT_EQ(0, rpc_port_parcel_read_bundle(in.get(), &bu));
          EXPECT_EQ(1, bundle_get_count(bu));
          bundle_free(bu);
          break;
        case 4:
          EXPECT_EQ(0, rpc_port_parcel_read_array_count(in.get(), &v));
          EXPECT_EQ(0, v);
          break;
        case 5:
          EXPECT_EQ(0, rpc_port_parcel_read_byte(in.get(), &c));
          EXPECT_EQ('b', c);
          break;
      }
    }
    // The matching reader is included now: with nothing left, every type has to fail, and again
    // without touching its out value.
    for (size_t r = 0; r < kTypes; ++r)
      EXPECT_EQ(RPC_PORT_ERROR_IO_ERROR, readers[r](in.get())) << "past the end, type " << r;
  }
}

TEST(Parcel, BadWritesAreRefusedAndWriteNothing) {
  ParcelPtr p = NewParcel();
  bundle *b = bundle_create();
  EXPECT_EQ(RPC_PORT_ERROR_INVALID_PARAMETER, rpc_port_parcel_write_string(p.get(), nullptr));
  EXPECT_EQ(RPC_PORT_ERROR_INVALID_PARAMETER, rpc_port_parcel_write_bundle(p.get(), nullptr));
  EXPECT_EQ(RPC_PORT_ERROR_INVALID_PARAMETER, rpc_port_parcel_write_array_count(p.get(), -1));
  EXPECT_EQ(RPC_PORT_ERROR_INVALID_PARAMETER,
            rpc_port_parcel_write_array_count(p.get(), static_cast<int>(kMaxValueSize) + 1));
  // Four writes were refused and the frame is still the bare header, so not even a tag was left
  // behind.
  EXPECT_EQ(kFrameHeaderSize, FrameSize(p.get()));
  // The limit itself is allowed. The writer accepts the count although nothing follows yet;
  // comparing it with the data behind it is part of checking a received frame.
  EXPECT_EQ(0, rpc_port_parcel_write_array_count(p.get(), static_cast<int>(kMaxValueSize)));

  // A string or bundle over the value limit would be refused by the receiver.
  std::string big(kMaxValueSize + 1, 'x');
  // Not the empty size any more, because the array count just accepted is in the frame.
  size_t before = FrameSize(p.get());
  EXPECT_EQ(RPC_PORT_ERROR_INVALID_PARAMETER, rpc_port_parcel_write_string(p.get(), big.c_str()));
  // The value alone is one byte over the limit, and the bundle's encoding adds a count, two
  // lengths, a type and the key on top.
  bundle_add_byte(b, "k", big.data(), big.size());
  EXPECT_EQ(RPC_PORT_ERROR_INVALID_PARAMETER, rpc_port_parcel_write_bundle(p.get(), b));
  EXPECT_EQ(before, FrameSize(p.get()));

  EXPECT_EQ(RPC_PORT_ERROR_INVALID_PARAMETER, rpc_port_parcel_create(nullptr));
  EXPECT_EQ(RPC_PORT_ERROR_INVALID_PARAMETER, rpc_port_parcel_destroy(nullptr));
  EXPECT_EQ(RPC_PORT_ERROR_INVALID_PARAMETER, rpc_port_parcel_write_int32(nullptr, 1));
  EXPECT_EQ(RPC_PORT_ERROR_INVALID_PARAMETER, rpc_port_parcel_write_byte(nullptr, 1));
  EXPECT_EQ(RPC_PORT_ERROR_INVALID_PARAMETER, rpc_port_parcel_write_bundle(nullptr, b));
  EXPECT_EQ(RPC_PORT_ERROR_INVALID_PARAMETER, rpc_port_parcel_read_int32(p.get(), nullptr));
  // Both arguments are null, and the outcome is the same error code as for one bad argument.
  EXPECT_EQ(RPC_PORT_ERROR_INVALID_PARAMETER, rpc_port_parcel_read_string(nullptr, nullptr));
  bundle_free(b);
}

TEST(Parcel, ParcelableCallsItsFunctionsWithParcelAndData) {
  struct Pair {
    rpc_port_parcelable_t fns;
    int value;
  };
  // The lambdas capture nothing, so they convert to the struct's function pointers, the writer
  // first and the reader second. They reach the object only through the data pointer, which is why
  // the calls below pass both the functions and the pair itself.
  Pair pair{{[](rpc_port_parcel_h h, void *d) { rpc_port_parcel_write_int32(h, static_cast<Pair *>(d)->value); },
             [](rpc_port_parcel_h h, void *d) { rpc_port_parcel_read_int32(h, &static_cast<Pair *>(d)->value); }},
            77};
  ParcelPtr p = NewParcel();
  ASSERT_EQ(0, rpc_port_parcel_write(p.get(), &pair.fns, &pair));
  // Cleared, so the 77 found afterwards can only have come out of the parcel.
  pair.value = 0;
  ASSERT_EQ(0, rpc_port_parcel_read(p.get(), &pair.fns, &pair));
  EXPECT_EQ(77, pair.value);

  // A parcelable whose functions are null is refused like a null parcelable, instead of being
  // called.
  rpc_port_parcelable_t empty{nullptr, nullptr};
  EXPECT_EQ(RPC_PORT_ERROR_INVALID_PARAMETER, rpc_port_parcel_write(p.get(), nullptr, &pair));
  EXPECT_EQ(RPC_PORT_ERROR_INVALID_PARAMETER, rpc_port_parcel_read(nullptr, &pair.fns, &pair));
  EXPECT_EQ(RPC_PORT_ERROR_INVALID_PARAMETER, rpc_port_parcel_write(p.get(), &empty, &pair));
  EXPECT_EQ(RPC_PORT_ERROR_INVALID_PARAMETER, rpc_port_parcel_read(p.get(), &empty, &pair));
}

// Takes a list, so a payload can be assembled from inline byte lists and the results of Sized in
// one expression.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(ParcelFrame, HostilePayloadsAreRefused) {
  bundle *dup_key = bundle_create();
  bundle_add_str(dup_key, "a", "1");
  bundle_add_str(dup_key, "b", "2");
  std::vector<uint8_t> bad_bundle = EncodedBundle(dup_key);
  // The offset skips the 4-byte count, the 1-byte type and the 4-byte key length, which gives
  // index 9, the only byte of the first key. All lengths stay right, so the repeated key is the
  // only fault.
  bad_bundle[4 + 1 + 4] = 'b';  // first key "a" becomes a second "b"
  bundle_free(dup_key);

  struct Case {
    const char *name;
    std::vector<uint8_t> payload;
  };
  // A frame is checked to its end before any value is read: "good value then garbage" starts with
  // a valid int32 and is still refused. In "array count beyond the data" the count is 3 but only
  // the 2 bytes of a bool follow. An empty byte run is refused although an empty string is a valid
  // value.
  const std::vector<Case> cases = {
      {"unknown tag 0", {0}},
      {"unknown tag 7", {7, 0, 0, 0, 0}},
      {"truncated int32", {kInt32, 1, 2, 3}},
      {"bool 2", {kBool, 2}},
      {"truncated string length", {kString, 1, 0}},
      {"string length beyond data", Sized(kString, 10, "abc")},
      {"huge string length", Sized(kString, 0xFFFFFFFFu, "abc")},
      {"NUL inside a string", Sized(kString, 3, std::string("a\0b", 3))},
      {"bundle length beyond data", Sized(kBundle, 100, std::string(8, '\0'))},
      {"malformed bundle",
       Sized(kBundle, static_cast<uint32_t>(bad_bundle.size()), std::string(bad_bundle.begin(), bad_bundle.end()))},
      {"empty bundle bytes", Sized(kBundle, 0, "")},
      {"negative array count", {kArrayCount, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"array count over limit", Sized(kArrayCount, static_cast<uint32_t>(kMaxValueSize) + 1, "")},
      {"array count beyond the data", Cat({{kArrayCount, 3, 0, 0, 0}, {kBool, 1}})},
      {"empty byte run", Sized(kByteRun, 0, "")},
      {"byte run beyond the data", Sized(kByteRun, 5, "abcd")},
      {"huge byte run", Sized(kByteRun, 0xFFFFFFFFu, "ab")},
      {"good value then garbage", Cat({{kInt32, 1, 0, 0, 0}, {kBool}})},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nullptr, velmora::rpc::ParcelAdoptFrame(Frame(c.payload)));
  }

  // An array count equal to what follows, and an empty payload, are fine.
  for (const auto &payload : {Cat({{kArrayCount, 2, 0, 0, 0}, {kBool, 1}}), std::vector<uint8_t>{}}) {
    // The count is compared with the bytes that follow, not with the number of values: 2 is
    // accepted in front of a single bool because its tag and value make 2 bytes.
    Parcel *ok = velmora::rpc::ParcelAdoptFrame(Frame(payload));
    EXPECT_NE(nullptr, ok);
    rpc_port_parcel_destroy(ok);
  }
}

TEST(ParcelFrame, BadHeadersAndOversizedFramesAreRefused) {
  // Neither input is long enough for the 4-byte header, so the size must be checked before the
  // header is read.
  EXPECT_EQ(nullptr, velmora::rpc::ParcelAdoptFrame({}));
  EXPECT_EQ(nullptr, velmora::rpc::ParcelAdoptFrame({1, 0, 0}));
  std::vector<uint8_t> f = Frame({kBool, 1});
  // The payload is 2 bytes, so the header is wrong with 3 here and with 1 below. It must match
  // exactly, and surplus bytes are refused just like missing ones.
  f[0] = 3;  // header says more than the frame holds
  EXPECT_EQ(nullptr, velmora::rpc::ParcelAdoptFrame(std::move(f)));
  f = Frame({kBool, 1});
  f[0] = 1;  // and less
  EXPECT_EQ(nullptr, velmora::rpc::ParcelAdoptFrame(std::move(f)));

  // A string of kMaxValueSize + 1 bytes, all present.
  std::vector<uint8_t> big = Sized(kString, static_cast<uint32_t>(kMaxValueSize) + 1, "");
  // Supplies all the announced bytes, so the value limit is the reason for the refusal and not a
  // truncated string.
  big.resize(big.size() + kMaxValueSize + 1, 'x');
  EXPECT_EQ(nullptr, velmora::rpc::ParcelAdoptFrame(Frame(big)));

  // A payload over kMaxParcelSize made of valid byte runs.
  std::vector<uint8_t> runs;
  // Appends runs of 5 + 1048576 bytes until the total first exceeds the limit. Each run is valid
  // by itself, so only the total size can be at fault.
  while (runs.size() <= kMaxParcelSize) {
    std::vector<uint8_t> run = Sized(kByteRun, 1 << 20, "");
    run.resize(run.size() + (1 << 20), 'y');
    runs.insert(runs.end(), run.begin(), run.end());
  }
  EXPECT_EQ(nullptr, velmora::rpc::ParcelAdoptFrame(Frame(runs)));
  // One run fewer fits.
  runs.resize(runs.size() - (5 + (1 << 20)));
  // Guards the test's own arithmetic: the loop stopped at the first total over the limit, so
  // taking off the last run has to bring it back within.
  ASSERT_LE(runs.size(), kMaxParcelSize);
  Parcel *ok = velmora::rpc::ParcelAdoptFrame(Frame(runs));
  EXPECT_NE(nullptr, ok);
  rpc_port_parcel_destroy(ok);
}

// ---- bulk bytes ----

std::string Pattern(size_t n) {
  // Gives 3, 10, 17 and so on, modulo 256. As 7 is odd, the sequence repeats only after 256 bytes,
  // so a dropped, doubled or shifted byte shows up in a comparison.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

// Writes bytes in pieces of the given sizes: > 0 with write_bytes, < 0 as
// that many write_byte calls, 0 an empty write_bytes.
void WritePieces(rpc_port_parcel_h h, const std::string &bytes, const std::vector<int> &pieces) {
  // at counts the bytes handed over so far, so every piece continues where the previous one ended.
  size_t at = 0;
  for (int piece : pieces) {
    if (piece >= 0) {
      ASSERT_EQ(0, rpc_port_parcel_write_bytes(h, bytes.data() + at, static_cast<unsigned int>(piece)));
      at += static_cast<size_t>(piece);
    } else {
      for (int i = 0; i < -piece; ++i) ASSERT_EQ(0, rpc_port_parcel_write_byte(h, bytes[at++]));
    }
  }
  // The pieces must cover the bytes exactly; a case whose sizes do not add up fails here and not
  // in a confusing comparison later.
  ASSERT_EQ(bytes.size(), at);
}

// Reads bytes in pieces as WritePieces writes them.
std::string ReadPieces(rpc_port_parcel_h h, const std::vector<int> &pieces) {
  // Uses EXPECT throughout because the function returns a value. A failed block read adds zero
  // bytes to the result, so the caller's comparison fails as well.
  std::string out;
  for (int piece : pieces) {
    if (piece >= 0) {
      std::string block(static_cast<size_t>(piece), '\0');
      EXPECT_EQ(0, rpc_port_parcel_read_bytes(h, &block[0], static_cast<unsigned int>(piece)));
      out += block;
    } else {
      for (int i = 0; i < -piece; ++i) {
        char c = 0;
        EXPECT_EQ(0, rpc_port_parcel_read_byte(h, &c));
        out += c;
      }
    }
  }
  return out;
}

// However the bytes are split between write_bytes and write_byte, the frame
// is that of one write_byte per byte, and any split reads them back, on the
// writer's parcel and on a received one. Sizes cross the inline capacity.
TEST(ParcelBytes, BulkAndSingleByteWritesMakeTheSameFrame) {
  // Both lists use the sign convention of WritePieces, and the absolute values in each must add up
  // to size.
  struct Case {
    const char *name;
    size_t size;
    std::vector<int> write, read;
  };
  // In the case that joins a run, {-3, 297} writes 3 single bytes and then a block that must
  // extend their run, and {1, -5, 294} reads the same 300 bytes across that seam. Zeros between
  // pieces must neither end a run nor start one.
  const std::vector<Case> cases = {
      {"one block", 320, {320}, {320}},
      {"block read byte by byte", 100, {100}, {-100}},
      {"bytes read as a block", 100, {-100}, {100}},
      {"bytes then a block joining their run", 300, {-3, 297}, {1, -5, 294}},
      {"block then bytes", 300, {290, -10}, {300}},
      {"empty writes in between", 50, {0, 20, 0, -5, 25, 0}, {0, 50, 0}},
      {"large block in pieces", 40000, {1, 16384, 23615}, {39999, -1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = Pattern(c.size);
    ParcelPtr reference = NewParcel();
    ParcelPtr bulk = NewParcel();
    // The bytes sit between two int32 values, so the run starts away from the beginning of the
    // payload and has a definite end.
    for (rpc_port_parcel_h h : {reference.get(), bulk.get()}) ASSERT_EQ(0, rpc_port_parcel_write_int32(h, 7));
    // The negated size turns the whole text into single write_byte calls, which gives the frame
    // the other parcel is measured against.
    WritePieces(reference.get(), bytes, {-static_cast<int>(c.size)});
    WritePieces(bulk.get(), bytes, c.write);
    for (rpc_port_parcel_h h : {reference.get(), bulk.get()}) ASSERT_EQ(0, rpc_port_parcel_write_int32(h, 8));
    // Equal frames mean the same number of runs with the same lengths, not just the same bytes
    // when read back.
    EXPECT_EQ(FrameOf(reference.get()), FrameOf(bulk.get()));

    ParcelPtr received = Received(bulk.get());
    ASSERT_NE(nullptr, received);
    for (rpc_port_parcel_h h : {bulk.get(), received.get()}) {
      int v = 0;
      ASSERT_EQ(0, rpc_port_parcel_read_int32(h, &v));
      EXPECT_EQ(bytes, ReadPieces(h, c.read));
      // Finding the 8 shows that the reads stopped exactly at the end of the run.
      ASSERT_EQ(0, rpc_port_parcel_read_int32(h, &v));
      EXPECT_EQ(8, v);
    }
  }
}

TEST(ParcelBytes, ReadingAlongsideWritingFollowsAGrowingRun) {
  ParcelPtr p = NewParcel();
  char two[2] = {};
  ASSERT_EQ(0, rpc_port_parcel_write_bytes(p.get(), "ab", 2));
  // Takes one of two bytes, so the read position is in the middle of the run when the run grows to
  // four.
  ASSERT_EQ(0, rpc_port_parcel_read_bytes(p.get(), two, 1));
  EXPECT_EQ('a', two[0]);
  ASSERT_EQ(0, rpc_port_parcel_write_bytes(p.get(), "cd", 2));  // extends the run being read
  char three[3] = {};
  // The request covers the byte left from the first write and both from the second, which works
  // only if they count as one sequence.
  ASSERT_EQ(0, rpc_port_parcel_read_bytes(p.get(), three, 3));
  EXPECT_EQ(std::string("bcd"), std::string(three, 3));
  EXPECT_EQ(RPC_PORT_ERROR_IO_ERROR, rpc_port_parcel_read_bytes(p.get(), two, 1));
}

// A received frame may hold adjacent byte runs (another writer's choice):
// a block read takes its bytes across them, and a failed read, at any
// point, leaves the buffer and the read position as they were.
TEST(ParcelBytes, BlocksSpanAdjacentRunsAndFailedReadsMoveNothing) {
  // Built by hand because the write functions merge consecutive bytes into one run. The int32
  // separates the last run from the first two, so "f" must never be counted towards a block that
  // starts before it.
  const std::vector<uint8_t> payload =
      Cat({Sized(kByteRun, 3, "abc"), Sized(kByteRun, 2, "de"), {kInt32, 9, 0, 0, 0}, Sized(kByteRun, 1, "f")});
  struct Case {
    const char *name;
    unsigned int skip;  // bytes taken with read_byte first
    unsigned int ask;   // then one read_bytes
    const char *got;    // its bytes, or nullptr when it must fail
    char next;          // what read_byte gives after it
  };
  // With skip 2 and ask 2, "ab" is consumed first, the block takes "c" from the first run and "d"
  // from the second, and 'e' comes next. With skip 4 and ask 2 only "e" is left before the int32,
  // so the read fails and 'e' is still next. A next of 0 means the int32 follows.
  const Case cases[] = {
      {"within the first run", 0, 2, "ab", 'c'},
      {"to the end of the first run", 0, 3, "abc", 'd'},
      {"across both runs", 0, 5, "abcde", 0},
      {"from inside the first into the second", 2, 2, "cd", 'e'},
      {"starting at the second run", 3, 1, "d", 'e'},
      {"past both runs into the int32", 0, 6, nullptr, 'a'},
      {"past the rest into the int32", 4, 2, nullptr, 'e'},
      {"far past the end", 1, 1000, nullptr, 'b'},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ParcelPtr in(velmora::rpc::ParcelAdoptFrame(Frame(payload)));
    ASSERT_NE(nullptr, in);
    char b = 0;
    for (unsigned int i = 0; i < c.skip; ++i) ASSERT_EQ(0, rpc_port_parcel_read_byte(in.get(), &b));
    // Filled with a character that is not in the payload, so even a partial copy made before the
    // failure is discovered would show.
    std::string buf(c.ask, '#');
    int r = rpc_port_parcel_read_bytes(in.get(), &buf[0], c.ask);
    if (c.got == nullptr) {
      EXPECT_EQ(RPC_PORT_ERROR_IO_ERROR, r);
      EXPECT_EQ(std::string(c.ask, '#'), buf);
    } else {
      EXPECT_EQ(0, r);
      EXPECT_EQ(c.got, buf);
    }
    if (c.next != 0) {
      ASSERT_EQ(0, rpc_port_parcel_read_byte(in.get(), &b));
      EXPECT_EQ(c.next, b);
    } else {
      int v = 0;
      // Both runs are used up, so a byte read must fail at the int32 instead of skipping ahead to
      // "f", and the failure must leave the int32 readable.
      EXPECT_EQ(RPC_PORT_ERROR_IO_ERROR, rpc_port_parcel_read_byte(in.get(), &b));
      ASSERT_EQ(0, rpc_port_parcel_read_int32(in.get(), &v));
      EXPECT_EQ(9, v);
    }
  }

  // On a value of another type, and on an empty parcel.
  ParcelPtr p = NewParcel();
  rpc_port_parcel_write_int32(p.get(), 5);
  char buf[1] = {'#'};
  EXPECT_EQ(RPC_PORT_ERROR_IO_ERROR, rpc_port_parcel_read_bytes(p.get(), buf, 1));
  EXPECT_EQ('#', buf[0]);
  int v = 0;
  EXPECT_EQ(0, rpc_port_parcel_read_int32(p.get(), &v));
  // The int32 has been consumed, so this time the read fails because nothing is left and not
  // because of the type.
  EXPECT_EQ(RPC_PORT_ERROR_IO_ERROR, rpc_port_parcel_read_bytes(p.get(), buf, 1));
  EXPECT_EQ('#', buf[0]);
}

TEST(ParcelBytes, BadArgumentsAndEmptyBlocks) {
  ParcelPtr p = NewParcel();
  char buf[1] = {'#'};
  EXPECT_EQ(RPC_PORT_ERROR_INVALID_PARAMETER, rpc_port_parcel_write_bytes(nullptr, "a", 1));
  // The handle is checked even when the size is 0, so an empty block does not excuse a null
  // parcel.
  EXPECT_EQ(RPC_PORT_ERROR_INVALID_PARAMETER, rpc_port_parcel_write_bytes(nullptr, "a", 0));
  EXPECT_EQ(RPC_PORT_ERROR_INVALID_PARAMETER, rpc_port_parcel_write_bytes(p.get(), nullptr, 1));
  EXPECT_EQ(RPC_PORT_ERROR_INVALID_PARAMETER, rpc_port_parcel_read_bytes(nullptr, buf, 1));
  EXPECT_EQ(RPC_PORT_ERROR_INVALID_PARAMETER, rpc_port_parcel_read_bytes(nullptr, buf, 0));
  EXPECT_EQ(RPC_PORT_ERROR_INVALID_PARAMETER, rpc_port_parcel_read_bytes(p.get(), nullptr, 1));
  // Size 0 does nothing, with or without a buffer, even where no byte is.
  EXPECT_EQ(0, rpc_port_parcel_write_bytes(p.get(), nullptr, 0));
  // No empty run was started; a receiver would refuse a frame that contains one.
  EXPECT_EQ(kFrameHeaderSize, FrameSize(p.get()));
  rpc_port_parcel_write_int32(p.get(), 1);
  // The next value is an int32, so a read of one byte would fail here, while a read of zero
  // succeeds and leaves the int32 in place.
  EXPECT_EQ(0, rpc_port_parcel_read_bytes(p.get(), nullptr, 0));
  int v = 0;
  EXPECT_EQ(0, rpc_port_parcel_read_int32(p.get(), &v));
}

// A block that would take the parcel past its limit is refused whole, with
// or without an open run to join; what fits is taken.
TEST(ParcelBytes, BlocksPastTheParcelLimitWriteNothing) {
  // As large as a whole payload may be, so with the 5 bytes that open a new run it no longer fits.
  const std::string big(kMaxParcelSize, 'x');
  ParcelPtr p = NewParcel();
  EXPECT_EQ(RPC_PORT_ERROR_INVALID_PARAMETER,
            rpc_port_parcel_write_bytes(p.get(), big.data(), static_cast<unsigned int>(big.size())));
  EXPECT_EQ(kFrameHeaderSize, FrameSize(p.get()));
  // big is far shorter than the announced size, so the refusal has to come before any byte is
  // copied. The sum must not wrap either: in 32 bits, UINT_MAX + 5 would be 4 and look small.
  EXPECT_EQ(RPC_PORT_ERROR_INVALID_PARAMETER, rpc_port_parcel_write_bytes(p.get(), big.data(), UINT_MAX));
  EXPECT_EQ(kFrameHeaderSize, FrameSize(p.get()));

  ASSERT_EQ(0, rpc_port_parcel_write_byte(p.get(), 'a'));  // run of 1: 6 payload bytes
  const std::vector<uint8_t> before = FrameOf(p.get());
  // Joining the open run needs no new tag or length, so exactly this many bytes still fit. One
  // more is refused, and the frame must stay identical, including the length stored for the run.
  const size_t room = kMaxParcelSize - 6;
  EXPECT_EQ(RPC_PORT_ERROR_INVALID_PARAMETER,
            rpc_port_parcel_write_bytes(p.get(), big.data(), static_cast<unsigned int>(room + 1)));
  EXPECT_EQ(before, FrameOf(p.get()));
  EXPECT_EQ(0, rpc_port_parcel_write_bytes(p.get(), big.data(), static_cast<unsigned int>(room)));
  EXPECT_EQ(kFrameHeaderSize + kMaxParcelSize, FrameSize(p.get()));
  // The parcel is full to the last byte, so even a single byte that would join the open run is
  // refused.
  EXPECT_EQ(RPC_PORT_ERROR_INVALID_PARAMETER, rpc_port_parcel_write_byte(p.get(), 'b'));
  // Writer and receiver agree on the limit: a payload of exactly kMaxParcelSize is accepted.
  ParcelPtr in = Received(p.get());
  ASSERT_NE(nullptr, in);
}

}  // namespace

// Large received frames stay where they were read, in a buffer the parcels
// share: each must keep its bytes whatever the reader and the other parcels
// do, and a write to one must not reach its neighbour's bytes.
TEST(ParcelShared, FramesInOneReadBufferStayTheirOwn) {
  // Different letters and lengths, so a parcel that reads into its neighbour's bytes gives a
  // visibly wrong text.
  const std::string first_text(6000, 'a'), second_text(7000, 'b');
  std::vector<uint8_t> frames;
  for (const std::string &text : {first_text, second_text}) {
    ParcelPtr out = NewParcel();
    rpc_port_parcel_write_string(out.get(), text.c_str());
    std::vector<uint8_t> f = FrameOf(out.get());
    frames.insert(frames.end(), f.begin(), f.end());
  }
  // The test holds the first reference to the buffer and has to give it up with Unref.
  velmora::rpc::SharedBuffer *buffer = velmora::rpc::SharedBuffer::Create(frames.size());
  ASSERT_NE(nullptr, buffer);
  std::memcpy(buffer->data(), frames.data(), frames.size());
  size_t first_frame = 0;
  {
    // Writes the first text once more only to learn where its frame ends: 4 header bytes, 5 for
    // tag and length and 6000 of text put the second frame at offset 6009.
    ParcelPtr probe = NewParcel();
    rpc_port_parcel_write_string(probe.get(), first_text.c_str());
    first_frame = FrameSize(probe.get());
  }
  ParcelPtr first(velmora::rpc::ParcelShareFrame(buffer, 0, first_frame));
  ParcelPtr second(velmora::rpc::ParcelShareFrame(buffer, first_frame, frames.size() - first_frame));
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  // Each accepted frame keeps its own reference, so the buffer now has more holders than the test.
  EXPECT_FALSE(buffer->Unique());
  buffer->Unref();  // the reader moves on; the parcels keep the bytes

  // Writing to the first moves it to bytes of its own: the second's bytes,
  // right behind it in the buffer, are untouched.
  EXPECT_EQ(RPC_PORT_ERROR_NONE, rpc_port_parcel_write_int32(first.get(), 42));
  char *text = nullptr;
  ASSERT_EQ(RPC_PORT_ERROR_NONE, rpc_port_parcel_read_string(second.get(), &text));
  EXPECT_EQ(second_text, text);
  free(text);
  // The first parcel has moved to other memory by now, but its read position must still be at the
  // string, with the appended 42 behind it.
  ASSERT_EQ(RPC_PORT_ERROR_NONE, rpc_port_parcel_read_string(first.get(), &text));
  EXPECT_EQ(first_text, text);
  free(text);
  int value = 0;
  EXPECT_EQ(RPC_PORT_ERROR_NONE, rpc_port_parcel_read_int32(first.get(), &value));
  EXPECT_EQ(42, value);

  // A malformed frame is refused and takes no reference.
  velmora::rpc::SharedBuffer *bad = velmora::rpc::SharedBuffer::Create(8);
  ASSERT_NE(nullptr, bad);
  // The header announces 100 payload bytes and only 4 follow.
  const uint8_t header_only[8] = {100, 0, 0, 0, 1, 2, 3, 4};
  std::memcpy(bad->data(), header_only, sizeof header_only);
  EXPECT_EQ(nullptr, velmora::rpc::ParcelShareFrame(bad, 0, sizeof header_only));
  // Only the test's own reference is left, so the single Unref below is enough to release the
  // buffer.
  EXPECT_TRUE(bad->Unique());
  bad->Unref();
}
