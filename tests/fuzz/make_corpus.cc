// Writes the seed corpora of the fuzz targets: valid encodings made with the
// host platform's own writers, and a few malformed variants of them.
//
//   fuzz-make-corpus <corpus folder>
//
// Each target's seeds go to <corpus folder>/<target>/; files are replaced,
// others (regression inputs) are left alone.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <bundle.h>
#include <rpc_port.h>

#include "bundle_codec.h"
#include "parcel_internal.h"
#include "velmora_ai_protocol.h"

namespace proto = velmora::protocol;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Set once by main before the first seed function runs. Write puts each file below it, so a call
// made earlier would write relative to the current folder.
fs::path g_root;

// Stops the program with exit code 1 at the first file that cannot be written. A stream that
// failed to open also fails on write, so the single test below covers both cases. An existing file
// of the same name is truncated, and other files in the folder are not touched.
void Write(const std::string &target, const std::string &name, const Bytes &bytes) {
  fs::path dir = g_root / target;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
    std::exit(1);
  }
}

// ---- values ----

struct Entry {
  std::string key;
  std::string value;
  // True stores the value as a byte value with its explicit size, so it may be empty or hold NUL
  // bytes. False stores it as a C string, which ends at the first NUL.
  bool bytes;
};

// The caller owns the returned bundle and must free it with bundle_free, as EncodeBundle and
// ParcelBuilder::Bundle do.
bundle *MakeBundle(const std::vector<Entry> &entries) {
  bundle *b = bundle_create();
  for (const Entry &e : entries) {
    if (e.bytes)
      bundle_add_byte(b, e.key.c_str(), e.value.data(), e.value.size());
    else
      bundle_add_str(b, e.key.c_str(), e.value.c_str());
  }
  return b;
}

// Gives the bare encoding with no parcel tag or frame header around it. BundleSeeds uses it
// directly as input and edits single bytes of it to make the malformed variants.
Bytes EncodeBundle(const std::vector<Entry> &entries) {
  bundle *b = MakeBundle(entries);
  Bytes out;
  velmora::BundleEncode(b, &out);
  bundle_free(b);
  return out;
}

// A parcel written field by field; Payload() gives its bytes without the
// frame header.
class ParcelBuilder {
 public:
  // The builder owns one parcel from construction to destruction. Every writing method returns the
  // same builder, so a chain can run on a temporary: Frame and Payload copy the bytes out before
  // that temporary is destroyed at the end of the full expression.
  ParcelBuilder() { rpc_port_parcel_create(&p_); }
  ~ParcelBuilder() { rpc_port_parcel_destroy(p_); }
  ParcelBuilder &Int(int v) {
    rpc_port_parcel_write_int32(p_, v);
    return *this;
  }
  ParcelBuilder &Bool(bool v) {
    rpc_port_parcel_write_bool(p_, v);
    return *this;
  }
  // Single bytes and blocks written one after another join one run in the parcel, so a reader may
  // split them differently from the way they were written.
  ParcelBuilder &Byte(char v) {
    rpc_port_parcel_write_byte(p_, v);
    return *this;
  }
  ParcelBuilder &Block(const std::string &v) {
    rpc_port_parcel_write_bytes(p_, v.data(), static_cast<unsigned int>(v.size()));
    return *this;
  }
  ParcelBuilder &Str(const char *v) {
    rpc_port_parcel_write_string(p_, v);
    return *this;
  }
  // Writes the element count alone, and nothing ties it to what follows. Seeds use this to claim
  // more elements than they write, as Count(3) followed by one Byte does in array-short.
  ParcelBuilder &Count(int v) {
    rpc_port_parcel_write_array_count(p_, v);
    return *this;
  }
  ParcelBuilder &Bundle(const std::vector<Entry> &entries) {
    bundle *b = MakeBundle(entries);
    rpc_port_parcel_write_bundle(p_, b);
    bundle_free(b);
    return *this;
  }
  // Writes an array in its element-by-element form: the count, then one Byte per element. An empty
  // string gives a count of 0 and no bytes, which is a valid empty array.
  ParcelBuilder &Array(const std::string &bytes) {
    Count(static_cast<int>(bytes.size()));
    for (char c : bytes) Byte(c);
    return *this;
  }
  // Copies the frame, header included, because the pointer from ParcelFrame refers to storage of
  // the parcel, which the builder destroys. Raw streams need this form, since their bytes go on
  // the wire as they are.
  Bytes Frame() const {
    size_t size = 0;
    const uint8_t *f = velmora::rpc::ParcelFrame(static_cast<velmora::rpc::Parcel *>(p_), &size);
    return Bytes(f, f + size);
  }
  // Drops the header, kFrameHeaderSize bytes long. Chunked streams and the parcel target take
  // payloads in this form.
  Bytes Payload() const {
    Bytes f = Frame();
    return Bytes(f.begin() + velmora::rpc::kFrameHeaderSize, f.end());
  }

 private:
  rpc_port_parcel_h p_ = nullptr;
};

// Joins the parts with nothing between them, so a seed can hold valid pieces in a combination that
// no single writer call would produce.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::vector<Entry> kAsrStart = {{proto::kKeyMethod, proto::asr::kStart, false},
                                      {proto::kKeyAppId, "org.example.app", false},
                                      {proto::asr::kKeyLanguage, "en-US", false},
                                      {proto::asr::kKeyIsPcm, "0", false}};
// The empty msg value is deliberate: a string entry of length zero goes through each seed that
// carries this event.
const std::vector<Entry> kAsrResult = {{proto::kKeyMethod, proto::asr::kSendResult, false},
                                       {proto::asr::kKeyEvent, "0", false},
                                       {proto::nlu::kKeyResult, "turn on the light", false},
                                       {"msg", "", false}};
// The silence value is the number 1 as four little-endian bytes. The length 4 is given to
// std::string explicitly, because the literal alone would end at its first NUL. The entry named
// empty adds a byte value of size zero.
const std::vector<Entry> kSilence = {{proto::kKeyMethod, proto::asr::kSetSilenceDetection, false},
                                     {proto::kKeyAppId, "org.example.app", false},
                                     {proto::asr::kKeySilence, std::string("\x01\x00\x00\x00", 4), true},
                                     {"empty", "", true}};
const std::vector<Entry> kNluIntent = {{proto::kKeyMethod, proto::nlu::kGetIntent, false},
                                       {proto::kKeyAppId, "org.example.app", false},
                                       {"text", "what is the weather", false}};

// Inserts the keys in falling order, so n = 24 gives key24 with value 0 down to key1 with value
// 23. Every third entry, starting with the first, is a byte value, which mixes both kinds in one
// bundle.
std::vector<Entry> ManyKeys(int n) {
  std::vector<Entry> out;
  for (int i = 0; i < n; ++i) out.push_back({"key" + std::to_string(n - i), std::to_string(i), i % 3 == 0});
  return out;
}

// ---- bundle ----

void BundleSeeds() {
  const char *t = "bundle";
  Write(t, "empty", EncodeBundle({}));
  Write(t, "request", EncodeBundle(kAsrStart));
  Write(t, "event", EncodeBundle(kAsrResult));
  Write(t, "byte-values", EncodeBundle(kSilence));
  Write(t, "many-keys", EncodeBundle(ManyKeys(24)));  // past the pairwise key check

  // Two short entries keep the edit below unambiguous: no count or length is near the code of the
  // letter b, which is 98. Searching from the end therefore finds the key b, just before its value
  // 2.
  Bytes dup = EncodeBundle({{"a", "1", false}, {"b", "2", false}});
  // Rename "b" to "a": a duplicate key.
  for (size_t i = dup.size(); i-- > 0;)
    if (dup[i] == 'b') {
      dup[i] = 'a';
      break;
    }
  Write(t, "bad-duplicate-key", dup);
  // With 20 entries the keys run from key20 to key1, so key10 is among them. Overwriting the
  // character at offset 3, the 2 of key20, with a 1 makes the duplicate without changing any
  // length.
  Bytes dup_many = EncodeBundle(ManyKeys(20));
  // "key20" becomes "key10", which exists.
  for (size_t i = 0; i + 5 <= dup_many.size(); ++i)
    if (std::memcmp(&dup_many[i], "key20", 5) == 0) {
      dup_many[i + 3] = '1';
      break;
    }
  Write(t, "bad-duplicate-key-many", dup_many);

  // The encoding ends with the last value, so its last byte is the b of ab. Setting it to 0 leaves
  // a string that claims two bytes but holds a NUL in the second.
  Bytes nul = EncodeBundle({{"k", "ab", false}});
  nul.back() = 0;
  Write(t, "bad-nul-in-string", nul);
  // The same edit on a byte value. This seed has no bad- prefix because byte values may contain
  // NUL, as kSilence does.
  Bytes nul_bytes = EncodeBundle({{"k", "ab", true}});
  nul_bytes.back() = 0;
  Write(t, "nul-in-bytes", nul_bytes);
  Bytes req = EncodeBundle(kAsrStart);
  // Three bytes are missing at the end while the count and the lengths still describe the whole
  // request, so a decoder runs out of input before the last entry is complete.
  Write(t, "bad-truncated", Bytes(req.begin(), req.end() - 3));
  Bytes count = EncodeBundle(kAsrStart);
  // The entry count is at the front. These four bytes, read little-endian, claim 2147483647
  // entries, while the four entries of kAsrStart are all that follow. A decoder that reserved
  // space from the count before checking the input size would show up here.
  count[0] = 0xff;
  count[1] = 0xff;
  count[2] = 0xff;
  count[3] = 0x7f;
  Write(t, "bad-huge-count", count);
  // The bundle itself is whole and one byte is left over, which tests that the decoder accounts
  // for the entire input and does not stop after the last entry.
  Write(t, "bad-trailing-byte", Cat({req, Bytes{0}}));
}

// ---- parcel ----

// Input of the parcel target: op count, ops, payload.
Bytes ParcelInput(const std::vector<uint8_t> &ops, const Bytes &payload) {
  // The first byte holds the number of ops in its low seven bits, as ParcelSeeds uses bit 7 for a
  // flag; an op list must therefore stay below 128. Reading an int and a string is stored as 2, 0,
  // 3 and then the payload.
  Bytes out{static_cast<uint8_t>(ops.size())};
  out.insert(out.end(), ops.begin(), ops.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// These numbers go into the seed files, so changing their order changes what the stored ops mean.
// BulkRead packs a length on top: n = 3 gives 7 + 2 * 8 = 23, where 23 % 8 is kBytes again and 23
// / 8 + 1 is 3. The limit of 32 comes from the byte: n = 32 gives 255.
enum Op : uint8_t { kInt32, kBool, kByte, kString, kBundle, kArrayCount, kArray, kBytes, kOpCount };

// The op of a bulk read of n (1..32) bytes.
uint8_t BulkRead(unsigned int n) { return static_cast<uint8_t>(kBytes + (n - 1) * kOpCount); }

// In the well-formed seeds the op list follows the order in which the builder wrote the fields.
// The other seeds break that match on purpose, or change the payload after it was built.
void ParcelSeeds() {
  const char *t = "parcel";
  Write(t, "empty", ParcelInput({}, {}));
  Write(t, "every-type",
        ParcelInput({kInt32, kBool, kByte, kString, kBundle, kArray},
                    ParcelBuilder().Int(-7).Bool(true).Byte('x').Str("text").Bundle(kAsrStart).Array("abc").Payload()));
  // The fields of a callback message as the Callback helper writes them: message id 1, delegate
  // id, sequence number, the once flag, the text and the event bundle.
  Write(t, "callback",
        ParcelInput(
            {kInt32, kInt32, kInt32, kBool, kString, kBundle},
            ParcelBuilder().Int(1).Int(1).Int(1).Bool(false).Str("org.example.agent").Bundle(kAsrResult).Payload()));
  // The array bytes 0, 1 and 255 include both ends of the byte range, and their length is passed
  // explicitly because the first of them is a NUL.
  Write(t, "send-data",
        ParcelInput({kInt32, kArray, kBundle},
                    ParcelBuilder().Int(7).Array(std::string("\x00\x01\xff", 3)).Bundle(kSilence).Payload()));
  Write(t, "empty-array",
        ParcelInput({kInt32, kArray, kBundle}, ParcelBuilder().Int(7).Array("").Bundle({}).Payload()));
  // Same ops and payload as every-type, so the two seeds differ in the flag bit alone and lead to
  // the same reads by two routes.
  Bytes copied =
      ParcelInput({kInt32, kBool, kByte, kString, kBundle, kArray},
                  ParcelBuilder().Int(-7).Bool(true).Byte('x').Str("text").Bundle(kAsrStart).Array("abc").Payload());
  copied[0] |= 0x80;  // through ParcelCopyFrame
  Write(t, "every-type-copied", copied);
  // A string of 3000 characters gives the copied route a frame much larger than the other parcel
  // seeds have.
  Bytes big = ParcelInput({kInt32, kString}, ParcelBuilder().Int(1).Str(std::string(3000, 'a').c_str()).Payload());
  big[0] |= 0x80;
  Write(t, "large-copied", big);
  Write(t, "get-reply",
        ParcelInput({kInt32, kBundle, kInt32}, ParcelBuilder().Int(0).Bundle(kNluIntent).Int(-1).Payload()));
  // Reads of the wrong type first: each must fail and leave the position.
  Write(t, "wrong-order",
        ParcelInput({kString, kBundle, kByte, kBool, kArrayCount, kInt32, kInt32},
                    ParcelBuilder().Int(3).Str("").Byte(1).Byte(2).Int(4).Payload()));
  // The count promises three elements, but one byte and then an int follow, so the array read
  // meets a field of another type after its first element. The second op then reads from whatever
  // position the failed read left.
  Write(t, "array-short", ParcelInput({kArray, kInt32}, ParcelBuilder().Count(3).Byte('a').Int(9).Payload()));

  // The last byte of a bool field is its value. It becomes 2, which is neither false nor true.
  Bytes b = ParcelBuilder().Bool(true).Payload();
  b.back() = 2;
  Write(t, "bad-bool", ParcelInput({kBool}, b));
  Bytes s = ParcelBuilder().Str("abc").Payload();
  s.back() = 0;
  Write(t, "bad-nul-in-string", ParcelInput({kString}, s));
  // The string still claims three bytes, but the cut leaves two of them.
  Bytes l = ParcelBuilder().Str("abc").Payload();
  Write(t, "bad-truncated-string", ParcelInput({kString}, Bytes(l.begin(), l.end() - 1)));
  // A payload begins with the type tag of its first field, so changing byte 0 alters the type and
  // leaves the value as it was. The stream seeds below use the same 0x7f edit to make a malformed
  // parcel.
  Bytes tag = ParcelBuilder().Int(5).Payload();
  tag[0] = 0x7f;
  Write(t, "bad-tag", ParcelInput({kInt32}, tag));
  // The payload ends right after a count of 1, so the read of the first element has no bytes at
  // all to look at.
  Bytes count = ParcelBuilder().Count(1).Payload();
  Write(t, "bad-array-count", ParcelInput({kArray}, count));

  // Bulk bytes: blocks and single bytes in one run, read in other splits;
  // a block read past the run that fails and moves nothing; blocks across
  // adjacent runs of a frame another writer made.
  Write(t, "bulk-bytes",
        ParcelInput({kInt32, BulkRead(2), kByte, BulkRead(3), kInt32, kArray},
                    ParcelBuilder().Int(1).Block("ab").Byte('c').Block("def").Int(2).Count(4).Block("wxyz").Payload()));
  // The run holds abc. One byte read takes a; the read of five finds two left, fails and moves
  // nothing; the read of two then takes bc. The read of one meets the int and fails, and the last
  // op still gets the 9.
  Write(t, "bulk-bytes-short",
        ParcelInput({kByte, BulkRead(5), BulkRead(2), BulkRead(1), kInt32},
                    ParcelBuilder().Block("abc").Int(9).Payload()));
  // Written by hand because the builder would merge these bytes into one run. Each run is the tag
  // 6, a four-byte little-endian length and the bytes: abc, then de. The ops take a, then bcd
  // across the boundary between the runs, then e.
  const Bytes adjacent = {6, 3, 0, 0, 0, 'a', 'b', 'c', 6, 2, 0, 0, 0, 'd', 'e'};
  Write(t, "bulk-bytes-adjacent-runs", ParcelInput({kByte, BulkRead(3), kByte}, adjacent));
  // The count of 5 is the sum of the two runs, 3 + 2, so the array is complete only if the read
  // continues from the first run into the second.
  Write(t, "array-adjacent-runs", ParcelInput({kArray}, Cat({ParcelBuilder().Count(5).Payload(), adjacent})));
}

// ---- streams (proxy and agent port targets) ----

// A chunked stream: flags, then each payload behind a 2-byte length.
Bytes Chunks(uint8_t flags, const std::vector<Bytes> &payloads) {
  // The length is little-endian in two bytes, so a payload of 300 bytes is preceded by 0x2c, 0x01.
  // A payload must stay below 65536 bytes or its length would wrap. Callers must leave bit 0 of
  // the flags clear, since that bit marks a raw stream.
  Bytes out{flags};
  for (const Bytes &p : payloads) {
    out.push_back(static_cast<uint8_t>(p.size()));
    out.push_back(static_cast<uint8_t>(p.size() >> 8));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// A raw stream: flags with bit 0, then the bytes as they go on the wire.
Bytes Raw(uint8_t flags, const std::vector<Bytes> &frames) {
  // Sets the raw bit itself, so callers pass just the other flags. No lengths are added: the
  // frames must bring their own headers, or leave them wrong on purpose.
  Bytes out{static_cast<uint8_t>(flags | 1)};
  for (const Bytes &f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// Message id 1 marks a callback. The delegate is named by id and seq together, which lets the
// seeds vary one of them while the rest of the message stays valid.
Bytes Callback(int id, int seq, bool once, const char *text, const std::vector<Entry> &event) {
  return ParcelBuilder().Int(1).Int(id).Int(seq).Bool(once).Str(text).Bundle(event).Payload();
}

void ProxyCallbackSeeds() {
  const char *t = "proxy-callback";
  // The two messages differ in sequence number and once flag: sequence 1 is the kept delegate and
  // 2 the one for a single call. The seeds below refer to these numbers, and most of them end with
  // a valid message to show that delivery goes on after the odd one.
  const Bytes kept = Callback(1, 1, false, "org.velmora.ai.asr-agent", kAsrResult);
  const Bytes once = Callback(1, 2, true, "org.velmora.ai.asr-agent", kAsrResult);
  Write(t, "kept-twice", Chunks(0, {kept, kept}));
  // The second copy of the single-call message arrives after its delegate has been used, and the
  // kept one follows to show whether other delegates are still served.
  Write(t, "once-twice", Chunks(0, {once, once, kept}));
  // The message says once; the delegate was made without it.
  Write(t, "once-flag-on-kept", Chunks(0, {Callback(1, 1, true, "x", kAsrStart), kept}));
  // Here the delegate id is unknown, and in the next seed the sequence number is, so the two
  // halves of the match are tried separately.
  Write(t, "unknown-delegate-id", Chunks(0, {Callback(7, 1, false, "x", kAsrResult), kept}));
  Write(t, "no-matching-delegate", Chunks(0, {Callback(1, 99, false, "x", kSilence), kept}));
  // Three cases in one stream: a message with id 0 in place of the callback id, a parcel with no
  // fields at all, and then a valid callback.
  Write(t, "not-a-callback", Chunks(0, {ParcelBuilder().Int(0).Int(5).Payload(), ParcelBuilder().Payload(), kept}));
  Write(t, "header-only", Chunks(0, {ParcelBuilder().Int(1).Int(1).Int(1).Bool(false).Payload(), kept}));
  Write(t, "text-without-bundle", Chunks(0, {ParcelBuilder().Int(1).Int(1).Int(2).Bool(false).Str("t").Payload()}));
  Write(t, "empty-text-empty-bundle", Chunks(0, {Callback(1, 1, false, "", {})}));
  // Flag bits other than bit 0 have a meaning of their own in each target. The value 2 asks for
  // the destruction inside a callback here, while in proxy-reply the same bit selects a get.
  Write(t, "destroy-in-callback", Chunks(2, {kept, once, kept}));
  Bytes bad = kept;
  bad[0] = 0x7f;  // an unknown tag: the parcel is malformed, the connection ends
  Write(t, "malformed-then-valid", Chunks(0, {kept, bad, kept}));
  Bytes kept_frame = ParcelBuilder().Int(1).Int(1).Int(1).Bool(false).Str("r").Bundle(kAsrResult).Frame();
  Write(t, "raw-two-frames", Raw(0, {kept_frame, kept_frame}));
  // The first frame is whole. The second keeps its original header but lacks its last five bytes,
  // so the reader is left waiting for data that does not come.
  Write(t, "raw-cut-frame", Raw(0, {kept_frame, Bytes(kept_frame.begin(), kept_frame.end() - 5)}));
  // The first four bytes are a frame header, little-endian, that claims 2147483647 bytes; three
  // follow.
  Write(t, "raw-oversized-header", Raw(0, {Bytes{0xff, 0xff, 0xff, 0x7f, 1, 2, 3}}));
}

void ProxyReplySeeds() {
  const char *t = "proxy-reply";
  // These bits match the flags of the reply target: bit 1 makes the first call a get, and bits 5
  // and 6 hold the number of further calls, so 0x20 means two calls and 0x60 four.
  const uint8_t kGet = 0x02, kTwoCalls = 0x20, kFourCalls = 0x60;
  // None of these three payloads begins with message id 0, so the target still applies its strict
  // check to them: the first call returns its own value or -1.
  const Bytes stray_callback = Callback(1, 1, false, "x", kAsrResult);
  const Bytes stray_id = ParcelBuilder().Int(9).Int(0).Payload();
  const Bytes empty = ParcelBuilder().Payload();
  // Needs no chunks, because the target appends a valid result message to a chunked stream itself.
  Write(t, "send", Chunks(0, {}));
  Write(t, "get", Chunks(kGet, {}));
  Write(t, "send-after-strays", Chunks(0, {stray_callback, stray_id, empty}));
  Write(t, "get-after-strays", Chunks(kGet, {stray_callback, stray_id, empty}));
  Write(t, "get-then-send", Chunks(kGet | kTwoCalls, {stray_id}));
  // The bit 0x08 makes the third call a get as well, so the flags 0x6a give the order get, send,
  // get, send. One appended result serves the first call, and the later ones find the stream at
  // its end.
  Write(t, "four-calls", Chunks(kGet | 0x08 | kFourCalls, {}));
  // This chunk begins with message id 0, so it counts as a result and answers the call before the
  // reply that the target appends. The target then drops its check of the exact return value, here
  // and in the four seeds that follow.
  Write(t, "agent-result", Chunks(0, {ParcelBuilder().Int(0).Int(-1).Payload()}));
  Write(t, "agent-get-result", Chunks(kGet | kTwoCalls, {ParcelBuilder().Int(0).Bundle(kNluIntent).Int(3).Payload()}));
  Write(t, "result-without-value", Chunks(kGet, {ParcelBuilder().Int(0).Payload()}));
  // The reply of the other kind in both directions: a get receives the value where the bundle is
  // due, and in the next seed a send receives a bundle where the value is due.
  Write(t, "get-result-without-bundle", Chunks(kGet, {ParcelBuilder().Int(0).Int(8).Payload()}));
  Write(t, "send-result-with-bundle", Chunks(0, {ParcelBuilder().Int(0).Bundle({}).Int(8).Payload()}));
  // Changing the first tag also means that the chunk no longer matches the start of a result, so
  // the strict check stays on: the first call returns its value or -1, and the second -1.
  Bytes bad = stray_callback;
  bad[0] = 0x7f;
  Write(t, "malformed-stray", Chunks(kGet | kTwoCalls, {bad}));
  // The target appends nothing to a raw stream, so this frame has to hold the complete answer: the
  // id 0, the bundle and the return value.
  const Bytes reply = ParcelBuilder().Int(0).Bundle(kNluIntent).Int(0).Frame();
  Write(t, "raw-reply", Raw(kGet, {reply}));
  Write(t, "raw-cut-reply", Raw(kGet, {Bytes(reply.begin(), reply.end() - 2)}));
  Write(t, "raw-oversized-header", Raw(0, {Bytes{0xff, 0xff, 0xff, 0xff}}));
  // No bytes at all. Both calls have to end because the peer has shut its side for writing.
  Write(t, "raw-nothing", Raw(kTwoCalls, {}));
}

void AgentPortSeeds() {
  const char *t = "agent-port";
  // The messages of a client start with ids 2 to 7. A callback registration carries the delegate
  // id, the sequence number and the once flag; the requests carry a bundle, and the one with id 7
  // has a byte array before it.
  const Bytes set_cb = ParcelBuilder().Int(2).Int(1).Int(1).Bool(false).Payload();
  const Bytes set_cb_once = ParcelBuilder().Int(2).Int(1).Int(5).Bool(true).Payload();
  const Bytes unset_cb = ParcelBuilder().Int(3).Payload();
  const Bytes send = ParcelBuilder().Int(4).Bundle(kAsrStart).Payload();
  const Bytes get = ParcelBuilder().Int(5).Bundle(kNluIntent).Payload();
  const Bytes send_async = ParcelBuilder().Int(6).Bundle(kSilence).Payload();
  const Bytes send_data = ParcelBuilder().Int(7).Array(std::string("\x10\x00\xff\x7f", 4)).Bundle(kAsrStart).Payload();
  // Each message kind once, in a plausible order, with one more send after the callback was unset,
  // when an event has no delegate to go to.
  Write(t, "session", Chunks(0, {set_cb, send, get, send_async, send_data, unset_cb, send}));
  Write(t, "once-delegate", Chunks(0, {set_cb_once, send, send}));
  Write(t, "send-data-empty-array", Chunks(0, {ParcelBuilder().Int(7).Array("").Bundle({}).Payload()}));
  // The registration stops after the delegate id, with the sequence number and the once flag
  // missing. The valid send behind it shows how the port goes on.
  Write(t, "set-cb-short", Chunks(0, {ParcelBuilder().Int(2).Int(1).Payload(), send}));
  // The bundle is absent in two ways: the first payload simply ends, and the second has an int in
  // its place.
  Write(t, "send-without-bundle",
        Chunks(0, {ParcelBuilder().Int(4).Payload(), ParcelBuilder().Int(5).Int(3).Payload()}));
  // The first payload announces two elements and holds one. The second has a complete array but no
  // bundle after it, so reading stops one step later.
  Write(t, "send-data-short",
        Chunks(0,
               {ParcelBuilder().Int(7).Count(2).Byte(1).Payload(), ParcelBuilder().Int(7).Count(1).Byte(1).Payload()}));
  Write(t, "unknown-message-id", Chunks(0, {set_cb, ParcelBuilder().Int(42).Payload(), send}));
  // Ids 0 and 1 are the result and callback messages, which travel from the agent to the client.
  // Here they arrive from the wrong side.
  Write(t, "reply-ids-from-client",
        Chunks(0, {ParcelBuilder().Int(0).Int(0).Payload(), ParcelBuilder().Int(1).Payload()}));
  Write(t, "no-message-id", Chunks(0, {ParcelBuilder().Str("x").Payload(), send}));
  Write(t, "empty-parcel", Chunks(0, {ParcelBuilder().Payload()}));
  // Valid messages surround the malformed one, so the seed covers the state set up before it as
  // well as the bytes still waiting behind it.
  Bytes bad = send;
  bad[0] = 0x7f;
  Write(t, "malformed-parcel", Chunks(0, {set_cb, bad, send}));
  Write(t, "raw-frames",
        Raw(0, {ParcelBuilder().Int(2).Int(1).Int(1).Bool(false).Frame(),
                ParcelBuilder().Int(4).Bundle(kAsrStart).Frame()}));
  Write(t, "raw-oversized-header", Raw(0, {Bytes{0xff, 0xff, 0xff, 0x7f, 4}}));
}

// A request of the NLU service target: kind, then key NUL value NUL...
Bytes Request(uint8_t kind, const std::vector<std::pair<std::string, std::string>> &values) {
  // Separators stand between the fields and not after the last, so a pair of a and 1 is stored as
  // the kind, a, NUL, 1. A value with a NUL in it would be split into two fields; such values need
  // CountedRequest.
  Bytes out{kind};
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(0);
    out.insert(out.end(), values[i].first.begin(), values[i].first.end());
    out.push_back(0);
    out.insert(out.end(), values[i].second.begin(), values[i].second.end());
  }
  return out;
}

void NluServiceSeeds() {
  const char *t = "nlu-service";
  // The low two bits select the kind of step, and the rest are options to be combined with it by
  // OR. These numbers are part of the input format of this target and differ from those of the ASR
  // agent.
  const uint8_t kSend = 0, kGet = 1, kOneWay = 2, kReconnect = 3, kNoLoop = 0x04, kBytes = 0x80;
  const Bytes culture =
      Request(kSend, {{proto::kKeyMethod, proto::nlu::kSetCulture}, {proto::nlu::kKeyCulture, "ko-KR"}});
  const Bytes intent =
      Request(kGet, {{proto::kKeyMethod, proto::nlu::kGetIntent}, {proto::nlu::kKeyUtt, "turn on the light"}});
  const Bytes dialog = Request(kSend, {{proto::kKeyMethod, proto::nlu::kSetDialogMode}, {proto::nlu::kKeyMode, "1"}});
  const Bytes utt = Request(
      kSend, {{proto::kKeyMethod, proto::nlu::kHandleUttRequest}, {proto::nlu::kKeyUtt, "set an alarm for 7 am"}});
  const Bytes complete = Request(
      kSend, {{proto::kKeyMethod, proto::nlu::kHandleServiceCallRequest}, {proto::nlu::kKeyUtt, "{\"result\":0}"}});
  const Bytes langs = Request(kSend, {{proto::kKeyMethod, proto::nlu::kForeachSupportedLanguages}});
  const Bytes state = Request(kGet, {{proto::kKeyMethod, proto::nlu::kGetState}});
  Write(t, "session", Chunks(0, {intent, culture, intent, langs, state}));
  // A single utterance is followed by two completions, so the second arrives with no further
  // utterance sent. The state requests in between and at the end read the result.
  Write(t, "dialog", Chunks(0, {dialog, utt, state, complete, complete, state}));
  // Copies of the two steps with the no-loop option set in their first byte. Their events are
  // therefore still queued when the reconnect step replaces the connection.
  Bytes utt_queued = utt, langs_queued = langs;
  utt_queued[0] |= kNoLoop;
  langs_queued[0] |= kNoLoop;
  Write(t, "reconnect-with-events-queued", Chunks(0, {utt_queued, langs_queued, Bytes{kReconnect}, intent}));
  Write(t, "relative-data-root",
        Chunks(0, {Request(kSend, {{proto::kKeyMethod, proto::nlu::kSetDataRootPath}, {proto::nlu::kKeyPath, "data"}}),
                   intent}));
  // The first request names a method that does not exist, and the second has no method key at all.
  Write(t, "unknown-method",
        Chunks(0, {Request(kSend, {{proto::kKeyMethod, "nlu_fly"}}), Request(kSend, {{proto::nlu::kKeyUtt, "x"}})}));
  Write(t, "one-way", Chunks(0, {Request(kOneWay, {{proto::kKeyMethod, proto::nlu::kGetIntent}})}));
  Write(t, "byte-values",
        Chunks(0, {Request(kGet | kBytes,
                           {{proto::kKeyMethod, proto::nlu::kGetIntent}, {proto::nlu::kKeyUtt, "hello"}})}));
  // Each request has a valid method and one bad value: a number below the 32-bit range, a culture
  // that looks like a path leading upwards, and an empty utterance.
  Write(
      t, "bad-values",
      Chunks(0,
             {Request(kSend, {{proto::kKeyMethod, proto::nlu::kSetDialogMode}, {proto::nlu::kKeyMode, "-99999999999"}}),
              Request(kSend, {{proto::kKeyMethod, proto::nlu::kSetCulture}, {proto::nlu::kKeyCulture, "../../etc"}}),
              Request(kGet, {{proto::kKeyMethod, proto::nlu::kGetIntent}, {proto::nlu::kKeyUtt, ""}})}));
}

// ---- ASR agent ----

// 16-bit little-endian PCM: quiet noise, a tone, and silence, in samples.
Bytes Pcm(size_t quiet, size_t tone, size_t silence) {
  // Two bytes per sample, so Pcm(0, 160, 0) gives 320 bytes. The noise comes from a generator with
  // a fixed seed, which keeps the files identical from run to run.
  Bytes out;
  uint32_t seed = 12345;
  auto put = [&out](int v) {
    out.push_back(static_cast<uint8_t>(v & 0xff));
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
  };
  for (size_t i = 0; i < quiet; ++i) {
    // The multiplication wraps modulo 2 to the power 32, which is well defined for an unsigned
    // type. The upper bits modulo 21, less 10, give samples from -10 to 10.
    seed = seed * 1103515245u + 12345u;
    put(static_cast<int>((seed >> 16) % 21) - 10);
  }
  // A ramp of ten samples whose sign alternates: 0, -800 down to -7200, then 0, 800 up to 7200.
  // The wave repeats every 20 samples, which is 800 Hz at 16000 samples a second and 400 Hz at
  // 8000.
  for (size_t i = 0; i < tone; ++i) put(static_cast<int>(8000.0 * ((i / 10) % 2 ? 1 : -1) * ((i % 10) / 10.0)));
  for (size_t i = 0; i < silence; ++i) put(0);
  return out;
}

// A step with length-prefixed fields (bit 7 of the ASR agent target).
Bytes CountedRequest(uint8_t kind, const std::vector<std::pair<std::string, std::string>> &values) {
  // Each field has a one-byte length before it, so it may contain NUL but must not exceed 255
  // bytes. The pair a and 1 is stored as the kind, 1, a, 1, and the character 1.
  Bytes out{kind};
  for (const auto &v : values) {
    for (const std::string *f : {&v.first, &v.second}) {
      out.push_back(static_cast<uint8_t>(f->size()));
      out.insert(out.end(), f->begin(), f->end());
    }
  }
  return out;
}

void AsrAgentSeeds() {
  const char *t = "asr-agent";
  // The low three bits hold the kind, 0 to 7, so the no-loop option is 0x08 here and not 0x04 as
  // in the NLU seeds. The options belong to the first byte of a step.
  const uint8_t kSend = 0, kGet = 1, kOneWay = 2, kData = 3, kAudio = 4, kReconnect = 5, kStartGrammar = 6,
                kStartDictation = 7, kNoLoop = 0x08, kBytes = 0x80, kMethodBytes = 0x40;
  // Unlike the options above, these two go into the flags byte that starts the whole seed, and so
  // apply to the entire run.
  const uint8_t kNewDecoders = 0x02, kMissingSource = 0x04;
  // An audio step: streaming event (-1 to 3) and the block.
  auto audio = [&](int event, const Bytes &pcm) {
    // The event is stored plus one so that -1 fits an unsigned byte: -1 becomes 0 and 3 becomes 4.
    Bytes out{kAudio, static_cast<uint8_t>(event + 1)};
    out.insert(out.end(), pcm.begin(), pcm.end());
    return out;
  };
  auto start = [&](uint8_t kind, char is_pcm) { return Bytes{kind, static_cast<uint8_t>(is_pcm)}; };
  const Bytes stop = Request(kSend, {{proto::kKeyMethod, proto::asr::kStop}});
  const Bytes cancel = Request(kSend, {{proto::kKeyMethod, proto::asr::kCancel}});
  const Bytes format8k = Request(kSend, {{proto::kKeyMethod, proto::asr::kSendAudioFormat},
                                         {proto::asr::kKeyAudioType, "0"},
                                         {proto::asr::kKeyChannel, "1"},
                                         {proto::asr::kKeySamplingRate, "8000"}});
  const Bytes silence_on =
      CountedRequest(kSend | kBytes, {{proto::kKeyMethod, proto::asr::kSetSilenceDetection},
                                      {proto::asr::kKeySilence, std::string("\x01\x00\x00\x00", 4)}});
  const std::string grammar = "#JSGF V1.0;\ngrammar g;\npublic <c> = turn on the light | stop;\n";

  Write(t, "session-dictation",
        Chunks(0, {start(kStartDictation, '1'), audio(1, Pcm(800, 3200, 800)), audio(2, Pcm(0, 3200, 0)),
                   audio(3, Bytes{'#', 'N', 'U', 'L', 'L'}), stop}));
  // The last audio step comes after the stop, so a block that was still on its way reaches an
  // agent that has finished recording.
  Write(t, "session-grammar-stop",
        Chunks(0, {start(kStartGrammar, '1'), audio(0, Pcm(400, 4800, 0)), stop, audio(2, Pcm(0, 160, 0))}));
  // At 8000 samples a second the first block is 0.1 s of noise, 0.3 s of tone and 0.9 s of
  // silence. Further blocks follow that silence, and then a second session starts and is
  // cancelled, to show that the first one left nothing behind.
  Write(t, "silence-ends-utterance",
        Chunks(0, {format8k, silence_on, start(kStartGrammar, '1'), audio(1, Pcm(800, 2400, 7200)),
                   audio(2, Pcm(0, 800, 0)), audio(3, Pcm(0, 80, 0)), start(kStartGrammar, '1'), cancel}));
  Write(t, "stream-failed",
        Chunks(0, {start(kStartGrammar, '1'), audio(1, Pcm(0, 800, 0)), audio(-1, Pcm(0, 80, 0)),
                   audio(2, Pcm(0, 80, 0))}));
  // After a value is set and read back come the odd cases: an unknown key, a get method sent as a
  // plain send, an empty key, a key of 257 bytes, a one-way set without data, and a set that
  // carries byte values.
  Write(t, "private-data",
        Chunks(0, {Request(kSend, {{proto::kKeyMethod, proto::asr::kSetPrivateData},
                                   {proto::asr::kKeyKey, "voice"},
                                   {proto::asr::kKeyData, "calm"}}),
                   Request(kGet, {{proto::kKeyMethod, proto::asr::kGetPrivateData}, {proto::asr::kKeyKey, "voice"}}),
                   Request(kGet, {{proto::kKeyMethod, proto::asr::kGetPrivateData}, {proto::asr::kKeyKey, "unknown"}}),
                   Request(kSend, {{proto::kKeyMethod, proto::asr::kGetPrivateData}, {proto::asr::kKeyKey, "voice"}}),
                   Request(kSend, {{proto::kKeyMethod, proto::asr::kSetPrivateData},
                                   {proto::asr::kKeyKey, ""},
                                   {proto::asr::kKeyData, "x"}}),
                   Request(kSend, {{proto::kKeyMethod, proto::asr::kSetPrivateData},
                                   {proto::asr::kKeyKey, std::string(257, 'k')},
                                   {proto::asr::kKeyData, "x"}}),
                   Request(kOneWay, {{proto::kKeyMethod, proto::asr::kSetPrivateData}, {proto::asr::kKeyKey, "k"}}),
                   CountedRequest(kSend | kBytes, {{proto::kKeyMethod, proto::asr::kSetPrivateData},
                                                   {proto::asr::kKeyKey, "k"},
                                                   {proto::asr::kKeyData, "v"}})}));
  std::vector<Bytes> many;
  // Sends 34 different keys, k0 to k33. The step after the loop uses k3 again, so replacing a
  // value is tried separately from adding a key.
  for (int i = 0; i < 34; ++i)
    many.push_back(Request(kSend, {{proto::kKeyMethod, proto::asr::kSetPrivateData},
                                   {proto::asr::kKeyKey, "k" + std::to_string(i)},
                                   {proto::asr::kKeyData, "v"}}));
  many.push_back(Request(kSend, {{proto::kKeyMethod, proto::asr::kSetPrivateData},
                                 {proto::asr::kKeyKey, "k3"},
                                 {proto::asr::kKeyData, "again"}}));
  Write(t, "private-data-full", Chunks(0, many));
  // A grammar with a header, a name and a public rule is stored and read back first. The next ones
  // lack the header, the closing parenthesis, a public rule, the closing quote or the semicolons.
  // The empty text near the end is followed by a get, which shows what is stored after it.
  Write(t, "grammar-checks",
        Chunks(0, {Request(kSend, {{proto::kKeyMethod, proto::asr::kSetPrivateData},
                                   {proto::asr::kKeyKey, proto::asr::kPrivateDataGrammar},
                                   {proto::asr::kKeyData, grammar}}),
                   Request(kGet, {{proto::kKeyMethod, proto::asr::kGetPrivateData},
                                  {proto::asr::kKeyKey, proto::asr::kPrivateDataGrammar}}),
                   Request(kSend, {{proto::kKeyMethod, proto::asr::kSetPrivateData},
                                   {proto::asr::kKeyKey, proto::asr::kPrivateDataGrammar},
                                   {proto::asr::kKeyData, "public <c> = stop;"}}),
                   Request(kSend, {{proto::kKeyMethod, proto::asr::kSetPrivateData},
                                   {proto::asr::kKeyKey, proto::asr::kPrivateDataGrammar},
                                   {proto::asr::kKeyData, "#JSGF V1.0; public <c> = (stop;"}}),
                   Request(kSend, {{proto::kKeyMethod, proto::asr::kSetPrivateData},
                                   {proto::asr::kKeyKey, proto::asr::kPrivateDataGrammar},
                                   {proto::asr::kKeyData, "#JSGF V1.0; grammar g; <c> = stop;"}}),
                   Request(kSend, {{proto::kKeyMethod, proto::asr::kSetPrivateData},
                                   {proto::asr::kKeyKey, proto::asr::kPrivateDataGrammar},
                                   {proto::asr::kKeyData, "#JSGF V1.0; grammar g; public <c> = \"stop;"}}),
                   Request(kSend, {{proto::kKeyMethod, proto::asr::kSetPrivateData},
                                   {proto::asr::kKeyKey, proto::asr::kPrivateDataGrammar},
                                   {proto::asr::kKeyData, "#JSGF V1.0 grammar g public <c> = stop"}}),
                   Request(kSend, {{proto::kKeyMethod, proto::asr::kSetPrivateData},
                                   {proto::asr::kKeyKey, proto::asr::kPrivateDataGrammar},
                                   {proto::asr::kKeyData,
                                    "#JSGF V1.0; grammar g; public <c> = <d>; <d> = [go] {tag} stop*;"}}),
                   Request(kSend, {{proto::kKeyMethod, proto::asr::kSetPrivateData},
                                   {proto::asr::kKeyKey, proto::asr::kPrivateDataGrammar},
                                   {proto::asr::kKeyData, ""}}),
                   Request(kGet, {{proto::kKeyMethod, proto::asr::kGetPrivateData},
                                  {proto::asr::kKeyKey, proto::asr::kPrivateDataGrammar}})}));
  // Text the engine's parser leaks memory on: each must be refused before it.
  std::vector<Bytes> leaky;
  for (const char *g :
       {"#JSGF V1.0; grammar g; public <c> = go; public <c> = stop;", "#JSGF V1.0; grammar g; public <c> = stop {tag};",
        "#JSGF V1.0; grammar g; public <c> = (go | stop) {a} {b};", "#JSGF V1.0; grammar g; public <c> = stop",
        "#JSGF V1.0; grammar g; public <c> = ();", "#JSGF V1.0; grammar g; public <c> = go | ;",
        "#JSGF V1.0; grammar g; public <c> = /0.5/ go | /x/ stop;", "#JSGF V1.0; public <c> = stop;",
        "#JSGF V1.0; grammar g; import <a.b>; public <c> = go;", "#JSGF V1.0; grammar g; public <c> = go; /* open"})
    leaky.push_back(Request(kSend, {{proto::kKeyMethod, proto::asr::kSetPrivateData},
                                    {proto::asr::kKeyKey, proto::asr::kPrivateDataGrammar},
                                    {proto::asr::kKeyData, g}}));
  // This text closes each construct it opens and packs many into one grammar: a header with
  // charset and language, both comment styles, an optional word, a quoted phrase, repetition, and
  // weighted alternatives in a second rule.
  leaky.push_back(Request(kSend, {{proto::kKeyMethod, proto::asr::kSetPrivateData},
                                  {proto::asr::kKeyKey, proto::asr::kPrivateDataGrammar},
                                  {proto::asr::kKeyData,
                                   "#JSGF V1.0 UTF-8 en; // commands\ngrammar g; public <c> = (go | [stop]) "
                                   "\"right now\"* <d>+; /* weights */ <d> = /2/ a | /1.5/ b;"}}));
  Write(t, "grammar-parser-leaks", Chunks(0, leaky));
  // The order matters: a grammar is set, a session starts and receives its final audio, and then
  // another grammar replaces the first before the next start. The word zzqxv is not an English
  // one, so a pronouncing dictionary is unlikely to contain it.
  Write(
      t, "new-grammar-decoders",
      Chunks(kNewDecoders, {Request(kSend, {{proto::kKeyMethod, proto::asr::kSetPrivateData},
                                            {proto::asr::kKeyKey, proto::asr::kPrivateDataGrammar},
                                            {proto::asr::kKeyData, "#JSGF V1.0; grammar g; public <c> = go | stop;"}}),
                            Request(kSend, {{proto::kKeyMethod, proto::asr::kStart},
                                            {proto::asr::kKeyLanguage, "en-US"},
                                            {proto::asr::kKeyIsPcm, "1"}}),
                            audio(3, Pcm(0, 1600, 0)),
                            Request(kSend, {{proto::kKeyMethod, proto::asr::kSetPrivateData},
                                            {proto::asr::kKeyKey, proto::asr::kPrivateDataGrammar},
                                            {proto::asr::kKeyData, "#JSGF V1.0; grammar g; public <c> = zzqxv;"}}),
                            Request(kSend, {{proto::kKeyMethod, proto::asr::kStart},
                                            {proto::asr::kKeyLanguage, "en-US"},
                                            {proto::asr::kKeyIsPcm, "1"}})}));
  // The same first steps as the seed above, but with flags 0, so the decoder option is off when a
  // new grammar is set and a session starts.
  Write(t, "grammar-not-preloaded",
        Chunks(0, {Request(kSend, {{proto::kKeyMethod, proto::asr::kSetPrivateData},
                                   {proto::asr::kKeyKey, proto::asr::kPrivateDataGrammar},
                                   {proto::asr::kKeyData, "#JSGF V1.0; grammar g; public <c> = go;"}}),
                   Request(kSend, {{proto::kKeyMethod, proto::asr::kStart},
                                   {proto::asr::kKeyLanguage, "en-US"},
                                   {proto::asr::kKeyIsPcm, "1"}}),
                   start(kStartGrammar, '1'), stop}));
  // The first request is stereo at 44100. Each later one with all three fields has something
  // unusual: another audio type, three channels, 7999, a rate with a letter, signed numbers with a
  // huge rate. The first audio block holds 441 samples, which in stereo is 220 pairs and one left
  // over. Another format arrives while the session is open.
  Write(
      t, "audio-format",
      Chunks(0, {Request(kSend, {{proto::kKeyMethod, proto::asr::kSendAudioFormat},
                                 {proto::asr::kKeyAudioType, "0"},
                                 {proto::asr::kKeyChannel, "2"},
                                 {proto::asr::kKeySamplingRate, "44100"}}),
                 Request(kSend, {{proto::kKeyMethod, proto::asr::kSendAudioFormat},
                                 {proto::asr::kKeyAudioType, "1"},
                                 {proto::asr::kKeyChannel, "1"},
                                 {proto::asr::kKeySamplingRate, "16000"}}),
                 Request(kSend, {{proto::kKeyMethod, proto::asr::kSendAudioFormat},
                                 {proto::asr::kKeyAudioType, "0"},
                                 {proto::asr::kKeyChannel, "3"},
                                 {proto::asr::kKeySamplingRate, "16000"}}),
                 Request(kSend, {{proto::kKeyMethod, proto::asr::kSendAudioFormat},
                                 {proto::asr::kKeyAudioType, "0"},
                                 {proto::asr::kKeyChannel, "1"},
                                 {proto::asr::kKeySamplingRate, "7999"}}),
                 Request(kSend, {{proto::kKeyMethod, proto::asr::kSendAudioFormat},
                                 {proto::asr::kKeyAudioType, "0"},
                                 {proto::asr::kKeyChannel, "1"},
                                 {proto::asr::kKeySamplingRate, "16k"}}),
                 Request(kSend, {{proto::kKeyMethod, proto::asr::kSendAudioFormat},
                                 {proto::asr::kKeyAudioType, "-0"},
                                 {proto::asr::kKeyChannel, "+1"},
                                 {proto::asr::kKeySamplingRate, "99999999999999999"}}),
                 Request(kOneWay, {{proto::kKeyMethod, proto::asr::kSendAudioFormat}, {proto::asr::kKeyChannel, "1"}}),
                 start(kStartGrammar, '1'), audio(1, Pcm(0, 441, 0)), audio(2, Pcm(0, 441 * 2, 0)), format8k,
                 audio(3, Pcm(0, 3, 0))}));
  // No start comes first, so each step meets an agent that is not recording. One of the audio
  // steps has an empty block.
  Write(t, "outside-session",
        Chunks(0, {stop, cancel, audio(1, Pcm(0, 160, 0)), audio(3, Bytes{'#', 'N', 'U', 'L', 'L'}), audio(-1, {}),
                   Request(kOneWay, {{proto::kKeyMethod, proto::asr::kStop}})}));
  // Builds a data step by hand so that its length field can disagree with its block. The 320 bytes
  // are announced correctly as 0x40, 0x01, while the data-length value says 161, which is neither
  // the number of bytes nor of samples. The fields are appended without their first byte, because
  // Request puts a kind there.
  const Bytes raw_audio = [] {
    Bytes pcm = Pcm(0, 160, 0);
    Bytes out{kData, static_cast<uint8_t>(pcm.size()), static_cast<uint8_t>(pcm.size() >> 8)};
    out.insert(out.end(), pcm.begin(), pcm.end());
    Bytes fields = Request(0, {{proto::kKeyMethod, proto::asr::kSendAudio},
                               {proto::asr::kKeyStreamingEvent, "2"},
                               {proto::asr::kKeyDataLength, "161"}});
    out.insert(out.end(), fields.begin() + 1, fields.end());
    return out;
  }();
  // After the wrong length come a block of three bytes, which is one and a half samples, the #NULL
  // text with event 1 where the other seeds use 3, audio requests sent without any data, and the
  // event 4, one past the range of the audio helper.
  Write(t, "audio-bad-blocks",
        Chunks(0, {start(kStartGrammar, '1'), raw_audio, audio(2, Bytes{1, 2, 3}),
                   audio(1, Bytes{'#', 'N', 'U', 'L', 'L'}),
                   Request(kOneWay, {{proto::kKeyMethod, proto::asr::kSendAudio},
                                     {proto::asr::kKeyStreamingEvent, "2"},
                                     {proto::asr::kKeyDataLength, "0"}}),
                   Request(kOneWay, {{proto::kKeyMethod, proto::asr::kSendAudio},
                                     {proto::asr::kKeyStreamingEvent, "4"},
                                     {proto::asr::kKeyDataLength, "0"}}),
                   cancel}));
  // Each request has one thing wrong or unusual in the language or the PCM flag. The last steps
  // start a dictation and then a grammar session with no stop in between.
  Write(t, "bad-starts",
        Chunks(0, {Request(kSend, {{proto::kKeyMethod, proto::asr::kStart}, {proto::asr::kKeyIsPcm, "1"}}),
                   Request(kSend, {{proto::kKeyMethod, proto::asr::kStart},
                                   {proto::asr::kKeyLanguage, "en-US"},
                                   {proto::asr::kKeyIsPcm, "2"}}),
                   Request(kSend, {{proto::kKeyMethod, proto::asr::kStart},
                                   {proto::asr::kKeyLanguage, "../../etc"},
                                   {proto::asr::kKeyIsPcm, "1"}}),
                   Request(kSend, {{proto::kKeyMethod, proto::asr::kStart},
                                   {proto::asr::kKeyLanguage, "xx-XX"},
                                   {proto::asr::kKeyIsPcm, "1"}}),
                   Request(kOneWay, {{proto::kKeyMethod, proto::asr::kStart},
                                     {proto::asr::kKeyLanguage, "de-DE"},
                                     {proto::asr::kKeyIsPcm, "1"}}),
                   Request(kOneWay, {{proto::kKeyMethod, proto::asr::kStart},
                                     {proto::asr::kKeyLanguage, "en-US"},
                                     {proto::asr::kKeyIsPcm, "0"}}),
                   start(kStartDictation, '1'), start(kStartGrammar, '1'), cancel}));
  Write(t, "missing-source", Chunks(kMissingSource, {start(kStartGrammar, '0'), start(kStartDictation, '0'), stop}));
  // The silence setting is wrong in three ways: a word with the value 2, a value of two bytes
  // where four are expected, and a text where byte values are expected.
  Write(t, "languages-and-mode",
        Chunks(0, {Request(kSend, {{proto::kKeyMethod, proto::asr::kForeachSupportedLanguages}}),
                   Request(kOneWay, {{proto::kKeyMethod, proto::asr::kForeachSupportedLanguages}}),
                   Request(kSend, {{proto::kKeyMethod, proto::asr::kSetMode}, {proto::asr::kKeyMode, "0"}}),
                   Request(kSend, {{proto::kKeyMethod, proto::asr::kSetMode}, {proto::asr::kKeyMode, "2"}}),
                   CountedRequest(kSend | kBytes, {{proto::kKeyMethod, proto::asr::kSetSilenceDetection},
                                                   {proto::asr::kKeySilence, std::string("\x02\x00\x00\x00", 4)}}),
                   CountedRequest(kSend | kBytes, {{proto::kKeyMethod, proto::asr::kSetSilenceDetection},
                                                   {proto::asr::kKeySilence, std::string("\x01\x00", 2)}}),
                   Request(kSend,
                           {{proto::kKeyMethod, proto::asr::kSetSilenceDetection}, {proto::asr::kKeySilence, "1"}})}));
  // The stop after the reconnect refers to a session of the earlier connection. The seed then ends
  // on a reconnect, with a dictation just started.
  Write(t, "reconnect-while-recording",
        Chunks(0, {start(kStartGrammar, '1'), audio(1, Pcm(0, 1600, 0)), Bytes{kReconnect}, stop,
                   start(kStartDictation, '1'), Bytes{kReconnect}}));
  // Both steps carry the no-loop option, so their events are still waiting when the reconnect
  // comes.
  Bytes queued_start = start(kStartGrammar, '1'), queued_audio = audio(1, Pcm(0, 4000, 0));
  queued_start[0] |= kNoLoop;
  queued_audio[0] |= kNoLoop;
  Write(t, "events-queued", Chunks(0, {queued_start, queued_audio, Bytes{kReconnect}}));
  // Near misses of real methods: an invented name, no method at all, a valid name given as a byte
  // value, a valid name with an underscore added, and an empty name.
  Write(t, "unknown-methods",
        Chunks(0, {Request(kSend, {{proto::kKeyMethod, "asr_fly"}}), Request(kSend, {{proto::asr::kKeyMode, "1"}}),
                   Request(kSend | kMethodBytes, {{proto::kKeyMethod, proto::asr::kStop}}),
                   Request(kGet, {{proto::kKeyMethod, "asr_start_"}, {proto::asr::kKeyLanguage, "en-US"}}),
                   Request(kOneWay, {{proto::kKeyMethod, ""}})}));
}

// ---- every request of the protocol table ----

struct KeySpec {
  std::string name;
  proto::KeyType type;
  // For a text key these bound its length in bytes, and for the other types the number itself. The
  // 64-bit type leaves room to step one below and one above a 32-bit range without overflow.
  int64_t min, max;
};

template <class... K>
std::vector<KeySpec> Specs(proto::KeyList<K...>) {
  // The argument is there just to deduce the key types. The expansion yields one KeySpec per key
  // in the order of the list, and an empty vector for an empty list.
  return {KeySpec{K::kName, K::kType, K::kMin, K::kMax}...};
}

// The value of key k: the number n (4 little-endian bytes for a kWord32
// key), or n bytes of text.
std::string ValueOf(const KeySpec &k, int64_t n) {
  // For a text n is a length and must not be negative, since the cast would turn -1 into an
  // enormous size; TableSeeds filters such values out.
  switch (k.type) {
    case proto::KeyType::kText:
      return std::string(static_cast<size_t>(n), 'a');
    case proto::KeyType::kNumber:
      return std::to_string(n);
    case proto::KeyType::kWord32: {
      // Keeps the low 32 bits, so 1 becomes 01 00 00 00 and -1 becomes four bytes of 0xff.
      const uint32_t w = static_cast<uint32_t>(n);
      const char bytes[4] = {static_cast<char>(w), static_cast<char>(w >> 8), static_cast<char>(w >> 16),
                             static_cast<char>(w >> 24)};
      return std::string(bytes, 4);
    }
  }
  return std::string();
}

// A value inside the key's range: 0, or the bound nearest to it; a text of
// at least one byte.
int64_t Inside(const KeySpec &k) {
  const int64_t n = k.type == proto::KeyType::kText ? 1 : 0;
  // A number with the range 1 to 3 gives 1, one with the range -5 to -2 gives -2, and a text
  // limited to length 0 gives 0, so the result lies within the range in each case.
  return n < k.min ? k.min : n > k.max ? k.max : n;
}

using Values = std::vector<std::pair<std::string, std::string>>;

// One step of the agent target: the request's method and values, sent as the
// table's invocation says. A request with a 4-byte key sends its values as
// byte values.
Bytes TableStep(proto::MessageId call, bool bytes, const Values &values) {
  // These are the step kinds that both agent targets share: 0 for send, 1 for get, 2 for one-way
  // and 3 for data. They must agree with the constants in the two seed functions above.
  const uint8_t kind = call == proto::kGet ? 1 : call == proto::kSendAsync ? 2 : call == proto::kSendData ? 3 : 0;
  if (bytes) return CountedRequest(kind | 0x80, values);
  Bytes out = Request(kind, values);
  // Inserted straight after the kind: 4, 0 is the little-endian length, and the other four zeros
  // are the data. This is the layout that the raw_audio block builds by hand.
  if (call == proto::kSendData) out.insert(out.begin() + 1, {4, 0, 0, 0, 0, 0});  // an array of 4 zero bytes
  return out;
}

// For request R of agent ns: a valid request, and one step per key missing
// and per bound of its range, just inside and just outside it.
template <class R>
void TableSeeds(const std::string &ns) {
  const std::string target = ns == "asr" ? "asr-agent" : "nlu-service";
  const std::vector<KeySpec> keys = Specs(typename R::Keys());
  bool bytes = false;
  // One four-byte key is enough to send the whole request as byte values, because a number in that
  // form can contain NUL and would not survive the separators of Request.
  for (const KeySpec &k : keys) bytes = bytes || k.type == proto::KeyType::kWord32;
  // Builds the request with one key altered: the key at index changed takes the given value, or is
  // left out when value is null. An index equal to the number of keys matches none of them and so
  // gives the fully valid request.
  auto request = [&](size_t changed, const std::string *value) {
    Values values = {{proto::kKeyMethod, R::kMethod}, {proto::kKeyAppId, "org.example.app"}};
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i != changed) values.emplace_back(keys[i].name, ValueOf(keys[i], Inside(keys[i])));
      else if (value != nullptr) values.emplace_back(keys[i].name, *value);
    }
    return TableStep(R::kCall, bytes, values);
  };
  Write(target, std::string("table-") + R::kMethod, Chunks(0, {request(keys.size(), nullptr)}));
  // A request without keys has no edges, so it gets the valid seed alone.
  if (keys.empty()) return;
  std::vector<Bytes> edges;
  for (size_t i = 0; i < keys.size(); ++i) {
    const KeySpec &k = keys[i];
    edges.push_back(request(i, nullptr));
    // For a number from 0 to 3 this tries -1, 0, 3 and 4, which together with the missing key
    // makes five steps. A text with minimum length 0 skips the -1.
    for (int64_t n : {k.min - 1, k.min, k.max, k.max + 1}) {
      // Texts past 4 KiB make seeds larger than they are worth.
      if (n < 0 && k.type == proto::KeyType::kText) continue;
      if (k.type == proto::KeyType::kText && n > 4096) continue;
      const std::string value = ValueOf(k, n);
      edges.push_back(request(i, &value));
    }
  }
  // The edge steps of one request share a single seed and therefore run one after another in the
  // same session. The table- prefix keeps these names apart from the handwritten seeds in the same
  // folder.
  Write(target, std::string("table-") + R::kMethod + "-edges", Chunks(0, edges));
}

void ProtocolTableSeeds() {
// The included table expands this macro once per request and so produces one TableSeeds call for
// each. A request added to the table gets its seeds without a change here, as long as its
// namespace is one that TableSeeds maps to the right folder.
#define PROTOCOL_REQUEST(ns, Id, method, call, keys, ...) TableSeeds<proto::ns::Request##Id>(#ns);
#include "velmora_ai_protocol.def"
}

// ---- client events ----

// A step of the client events target: slot, action, then for an event the
// method selector and the NUL-separated fields.
Bytes EventStep(int slot, int action, uint8_t selector, const std::vector<std::string> &fields, bool no_text = false) {
  // The first byte packs the slot in bits 0 and 1, the action in bits 2 to 4 and the no-text
  // option in bit 5. Slot 3 with action 7 gives 3 + 28 = 31. The fields are separated by NUL, so
  // none of them may contain one.
  Bytes out{static_cast<uint8_t>(slot | action << 2 | (no_text ? 0x20 : 0)), selector};
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(0);
    out.insert(out.end(), fields[i].begin(), fields[i].end());
  }
  return out;
}

// A step with no event is just the packed byte, without a selector. Slot 2 with action 6 gives 2 +
// 24 = 26.
Bytes Action(int slot, int action) { return Bytes{static_cast<uint8_t>(slot | action << 2)}; }

void ClientEventsSeeds() {
  const char *t = "client-events";
  // Selectors: entries of the target's vocabulary.
  const uint8_t kResult = 0, kError = 1, kSpeech = 2, kSetState = 3, kVolume = 4, kLanguageChanged = 5,
                kAsrLanguages = 6, kNluLanguages = 7, kUtt = 8, kNluState = 9, kNluError = 10, kAsrSend = 11,
                kNluPrefix = 12, kEmpty = 15, kWithSuffix = 0x20, kNoMethod = 0x7f, kLiteral = 0x30, kByteValues = 0x80;
  // The eight actions fill the three bits that EventStep reserves for them, so another one would
  // run into the no-text bit. The event and the two deinit-in-callback actions, like the last one,
  // take a selector and fields; the others are sent through Action.
  const int kEvent = 0, kDeinitOwn = 1, kDeinitOther = 2, kDeinitNow = 3, kInit = 4, kToggle = 5, kLoop = 6,
            kEventLoop = 7;
  // Slots 0 and 1 are ASR clients and 2 and 3 are NLU clients, which allows one client to act on
  // another of its own kind.
  const int asr = 0, asr2 = 1, nlu = 2, nlu2 = 3;
  // Valid events alternate with ones that lack a field. The volumes 1e400 and -1e400 lie beyond
  // the range of a double, and the state 99999999999999 beyond that of a 32-bit integer.
  Write(t, "asr-events",
        Chunks(
            0,
            {EventStep(asr, kEvent, kResult, {proto::asr::kKeyEvent, "1", proto::asr::kKeyData, "turn on"}),
             EventStep(asr, kEvent, kSetState, {proto::kKeyCurrState, "2"}),
             EventStep(asr, kEvent, kResult, {proto::asr::kKeyEvent, "0", proto::asr::kKeyData, "turn on the light"}),
             EventStep(asr, kEvent, kResult, {proto::asr::kKeyData, "no event"}),
             EventStep(asr, kEvent, kError, {proto::asr::kKeyError, "-22", proto::asr::kKeyMessage, "bad"}),
             EventStep(asr, kEvent, kError, {proto::asr::kKeyMessage, "no code"}),
             EventStep(asr, kEvent, kSpeech, {proto::asr::kKeySpeechStatus, "1"}), EventStep(asr, kEvent, kSpeech, {}),
             EventStep(asr2, kEvent, kVolume, {proto::asr::kKeyVolume, "0.5"}),
             EventStep(asr2, kEvent, kVolume, {proto::asr::kKeyVolume, "1e400"}),
             EventStep(asr2, kEvent, kVolume, {proto::asr::kKeyVolume, "-1e400"}), EventStep(asr2, kEvent, kVolume, {}),
             EventStep(asr2, kEvent, kLanguageChanged, {proto::asr::kKeyLanguage, "ko-KR"}),
             EventStep(asr2, kEvent, kAsrLanguages, {proto::asr::kKeyLanguage, "en-US"}),
             EventStep(asr2, kEvent, kAsrLanguages, {}),
             EventStep(asr2, kEvent, kSetState, {proto::kKeyCurrState, "99999999999999"}),
             EventStep(asr2, kEvent, kSetState, {proto::kKeyPrevState, "1"})}));
  Write(
      t, "nlu-events",
      Chunks(0, {EventStep(nlu, kEvent, kNluLanguages,
                           {proto::nlu::kKeyLanguage1, "ko-KR", proto::nlu::kKeyLanguage2, "en-US"}),
                 EventStep(nlu, kEvent, kNluLanguages, {proto::nlu::kKeyLanguage1, "ko-KR"}),
                 EventStep(nlu, kEvent, kUtt, {proto::nlu::kKeyUttResult, "{\"intent\":\"light_on\"}"}),
                 EventStep(nlu, kEvent, kUtt, {}), EventStep(nlu2, kEventLoop, kNluState, {proto::kKeyCurrState, "2"}),
                 EventStep(nlu2, kEvent, kNluState, {}),
                 EventStep(nlu2, kEvent, kNluError, {proto::nlu::kKeyUttResult, "failed"}),
                 EventStep(nlu2, kEvent, kNluError, {}), Action(nlu2, kLoop)}));
  // Clients are ended from inside callbacks, some their own and some another's, then set up again
  // and ended once more through different events. The later steps show whether a slot can be used
  // again.
  Write(t, "deinit-in-callbacks",
        Chunks(0, {EventStep(asr, kDeinitOwn, kResult, {proto::asr::kKeyEvent, "0", proto::asr::kKeyData, "x"}),
                   EventStep(asr2, kDeinitOther, kSetState, {proto::kKeyCurrState, "2"}),
                   EventStep(nlu, kDeinitOwn, kNluLanguages,
                             {proto::nlu::kKeyLanguage1, "a", proto::nlu::kKeyLanguage2, "b"}),
                   EventStep(nlu2, kDeinitOwn, kNluError, {proto::nlu::kKeyUttResult, "x"}), Action(asr, kLoop),
                   Action(asr, kInit), Action(nlu, kInit), Action(nlu2, kInit),
                   EventStep(asr, kDeinitOwn, kSetState, {proto::kKeyCurrState, "1"}),
                   EventStep(asr2, kDeinitOwn, kError, {proto::asr::kKeyError, "1"}),
                   EventStep(nlu, kDeinitOther, kUtt, {proto::nlu::kKeyUttResult, "y"}), Action(asr2, kInit),
                   EventStep(asr2, kEvent, kResult, {proto::asr::kKeyEvent, "0"})}));
  // The state events come without a loop step in between, so whatever they left pending is still
  // there when the client is ended, and the loop runs only afterwards. The second half does the
  // same with a client ended from a callback.
  Write(t, "nlu-timers-then-deinit",
        Chunks(0, {EventStep(nlu, kEvent, kNluState, {proto::kKeyCurrState, "2"}),
                   EventStep(nlu, kEvent, kNluState, {proto::kKeyCurrState, "3"}), Action(nlu, kDeinitNow),
                   Action(nlu, kLoop), EventStep(nlu2, kEvent, kNluState, {proto::kKeyCurrState, "2"}),
                   EventStep(nlu, kDeinitOther, kNluState, {proto::kKeyCurrState, "4"}), Action(nlu2, kLoop),
                   Action(nlu, kInit), Action(nlu2, kInit), Action(nlu, kLoop)}));
  // The toggle steps stand in pairs: events arrive between the first and second toggle of each
  // slot, and again after the second, so both settings are covered in one session.
  Write(t, "unset-callbacks",
        Chunks(
            0,
            {Action(asr, kToggle), Action(nlu, kToggle), EventStep(asr, kEvent, kResult, {proto::asr::kKeyEvent, "0"}),
             EventStep(asr, kEvent, kError, {proto::asr::kKeyError, "1"}),
             EventStep(nlu, kEventLoop, kNluState, {proto::kKeyCurrState, "2"}), EventStep(nlu, kEvent, kNluError, {}),
             Action(asr, kToggle), Action(nlu, kToggle), EventStep(asr, kEvent, kSetState, {proto::kKeyCurrState, "2"}),
             EventStep(nlu, kEventLoop, kNluState, {proto::kKeyCurrState, "1"})}));
  // Selectors with the suffix option take their first field as the text to add to the method, and
  // the literal selector takes it as the method itself. The last three steps deliver events of one
  // service to a client of the other or mislabel their content.
  Write(t, "methods",
        Chunks(
            0,
            {EventStep(asr, kEvent, kWithSuffix + kResult, {"_late", proto::asr::kKeyEvent, "0"}),
             EventStep(asr, kEvent, kWithSuffix + kSetState, {"x", proto::kKeyCurrState, "2"}),
             EventStep(asr, kEvent, kAsrSend, {}), EventStep(nlu, kEvent, kNluPrefix, {}),
             EventStep(asr, kEvent, kEmpty, {}), EventStep(nlu, kEvent, kNoMethod, {proto::nlu::kKeyUttResult, "x"}),
             EventStep(asr, kEvent, kLiteral, {proto::asr::kSendError, proto::asr::kKeyError, "-22"}),
             EventStep(nlu, kEvent, kLiteral, {"nlu_send_set_state_", proto::kKeyCurrState, "2"}),
             EventStep(nlu, kEvent, kNluState, {proto::kKeyCurrState, "2"}, true),
             EventStep(asr, kEvent, kResult, {proto::asr::kKeyEvent, "0", proto::asr::kKeyData, "x"}, true),
             EventStep(asr, kEvent, kByteValues | kResult, {proto::asr::kKeyEvent, "0", proto::asr::kKeyData, "bytes"}),
             EventStep(nlu, kEvent, kByteValues | kUtt, {proto::nlu::kKeyUttResult, "bytes"}),
             EventStep(nlu, kEvent, kUtt, {proto::nlu::kKeyUttResult, "for the ASR"}),
             EventStep(asr, kEvent, kNluLanguages, {proto::nlu::kKeyLanguage1, "x"}),
             EventStep(nlu, kEvent, kResult, {proto::asr::kKeyEvent, "0"})}));
}

}  // namespace

int main(int argc, char **argv) {
  // A usage error returns 2, while a file that cannot be written ends the program with 1 in Write,
  // so a calling script can tell them apart.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  // The order of these calls does not matter, since none reads what another wrote.
  // ProtocolTableSeeds adds to the folders of the NLU and ASR seeds, but under names of its own.
  BundleSeeds();
  ParcelSeeds();
  ProxyCallbackSeeds();
  ProxyReplySeeds();
  AgentPortSeeds();
  NluServiceSeeds();
  AsrAgentSeeds();
  ProtocolTableSeeds();
  ClientEventsSeeds();
  return 0;
}
