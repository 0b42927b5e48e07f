// Parcel decoding: a received frame taken over by ParcelAdoptFrame, then read
// with every value type in an order the input chooses.
//
// Input: byte 0 gives the number n (0..32, from its low 7 bits) of the op
// bytes that follow, and bit 7 chooses ParcelCopyFrame over
// ParcelAdoptFrame; the rest is the parcel's payload, sent behind a correct
// frame header. The op bytes are read first, each choosing one read (op byte
// modulo the number of ops; a bulk byte read takes op byte / that number + 1
// bytes); then the parcel is drained by trying every type in turn until
// none succeeds.
//
// Checked: a failed read leaves its out value (the whole buffer of a bulk
// read) untouched; strings and bundles read are whole; a copy of the frame
// read with the same types in the same order, bulk bytes taken one by one,
// gives the same values (so a failed read did not move the position either,
// and a bulk read equals single-byte reads); and the values read, written
// into a new parcel (bulk bytes with write_bytes), come back from it equal
// and in the same order (what the writer produces, the reader accepts,
// short of an array count the writer was given without its elements).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <bundle.h>
#include <rpc_port.h>

#include "bundle_codec.h"
#include "fuzz_check.h"
#include "parcel_internal.h"

namespace {

using velmora::rpc::Parcel;

enum Op : uint8_t { kInt32, kBool, kByte, kString, kBundle, kArrayCount, kArray, kBytes, kOpCount };

struct Value {
  explicit Value(Op t) : type(t) {}
  Op type;
  int32_t number = 0;          // int32, bool, byte, array count
  std::string text;            // string
  std::vector<uint8_t> bytes;  // encoded bundle, bulk bytes
};

std::vector<uint8_t> EncodeBundle(bundle *b) {
  std::vector<uint8_t> out;
  velmora::BundleEncode(b, &out);
  return out;
}

void CheckBundleEntry(const char *key, int type, void *data) {
  bundle *b = static_cast<bundle *>(data);
  FUZZ_CHECK(bundle_get_type(b, key) == type);
  if (type == BUNDLE_TYPE_STR) {
    char *str = nullptr;
    FUZZ_CHECK(bundle_get_str(b, key, &str) == BUNDLE_ERROR_NONE && str != nullptr);
    (void)std::strlen(str);
  } else {
    void *bytes = nullptr;
    size_t size = 0;
    FUZZ_CHECK(bundle_get_byte(b, key, &bytes, &size) == BUNDLE_ERROR_NONE);
  }
}

// One read of type op (of size bytes for kBytes); appends what it read to
// out. False when the (first) read failed, after checking that it left its
// out value alone.
bool ReadOne(rpc_port_parcel_h p, Op op, std::vector<Value> *out, unsigned int size = 1) {
  switch (op) {
    case kInt32:
    case kArrayCount: {
      int v = 0x5a5a5a5a;
      int r = op == kInt32 ? rpc_port_parcel_read_int32(p, &v) : rpc_port_parcel_read_array_count(p, &v);
      if (r != RPC_PORT_ERROR_NONE) {
        FUZZ_CHECK(v == 0x5a5a5a5a);
        return false;
      }
      if (op == kArrayCount) FUZZ_CHECK(v >= 0);
      Value value(op);
      value.number = v;
      out->push_back(value);
      return true;
    }
    case kBool: {
      bool v = true;
      if (rpc_port_parcel_read_bool(p, &v) != RPC_PORT_ERROR_NONE) {
        FUZZ_CHECK(v == true);
        return false;
      }
      Value value(kBool);
      value.number = v ? 1 : 0;
      out->push_back(value);
      return true;
    }
    case kByte: {
      char v = 0x5a;
      if (rpc_port_parcel_read_byte(p, &v) != RPC_PORT_ERROR_NONE) {
        FUZZ_CHECK(v == 0x5a);
        return false;
      }
      Value value(kByte);
      value.number = static_cast<uint8_t>(v);
      out->push_back(value);
      return true;
    }
    case kString: {
      char marker = 0;
      char *v = &marker;
      if (rpc_port_parcel_read_string(p, &v) != RPC_PORT_ERROR_NONE) {
        FUZZ_CHECK(v == &marker);
        return false;
      }
      FUZZ_CHECK(v != nullptr && v != &marker);
      Value value(kString);
      value.text = v;  // reads up to the NUL the reader added
      std::free(v);
      out->push_back(value);
      return true;
    }
    case kBundle: {
      bundle *marker = reinterpret_cast<bundle *>(&out);
      bundle *v = marker;
      if (rpc_port_parcel_read_bundle(p, &v) != RPC_PORT_ERROR_NONE) {
        FUZZ_CHECK(v == marker);
        return false;
      }
      FUZZ_CHECK(v != nullptr && v != marker);
      bundle_foreach(v, CheckBundleEntry, v);
      Value value(kBundle);
      value.bytes = EncodeBundle(v);
      bundle_free(v);
      out->push_back(value);
      return true;
    }
    case kBytes: {
      std::vector<uint8_t> block(size, 0x5a);
      if (rpc_port_parcel_read_bytes(p, block.data(), size) != RPC_PORT_ERROR_NONE) {
        for (uint8_t b : block) FUZZ_CHECK(b == 0x5a);
        return false;
      }
      Value value(kBytes);
      value.bytes = std::move(block);
      out->push_back(value);
      return true;
    }
    case kArray: {
      // What a char array reader does: a count, then that many bytes in one
      // block, or one by one as far as they go.
      if (!ReadOne(p, kArrayCount, out)) return false;
      int count = out->back().number;
      if (count > 0 && ReadOne(p, kBytes, out, static_cast<unsigned int>(count))) return true;
      for (int i = 0; i < count; ++i)
        if (!ReadOne(p, kByte, out)) break;
      return true;
    }
    case kOpCount:
      break;
  }
  return false;
}

// Reads with the given ops, then drains; returns every value read.
std::vector<Value> ReadAll(rpc_port_parcel_h p, const uint8_t *ops, size_t n_ops, size_t payload_size) {
  std::vector<Value> values;
  for (size_t i = 0; i < n_ops; ++i) ReadOne(p, static_cast<Op>(ops[i] % kOpCount), &values, ops[i] / kOpCount + 1u);
  // Every successful read consumes at least one payload byte.
  for (size_t guard = 0; guard <= payload_size; ++guard) {
    bool any = false;
    for (int op = kInt32; op < kArray && !any; ++op) any = ReadOne(p, static_cast<Op>(op), &values);
    if (!any) return values;
  }
  FUZZ_CHECK(!"reads kept succeeding past the end of the payload");
  return values;
}

rpc_port_parcel_h Adopt(const uint8_t *frame, size_t size) {
  return velmora::rpc::ParcelAdoptFrame(std::vector<uint8_t>(frame, frame + size));
}

}  // namespace

// The platform logs every refused input; silent unless asked for.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setenv("VELMORA_LOG_LEVEL", "S", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  // Bit 7 takes the frame through ParcelCopyFrame, which the transport uses
  // for frames it keeps (small ones land in the parcel's own allocation).
  const bool copy = (data[0] & 0x80) != 0;
  size_t n_ops = (data[0] & 0x7f) % 33;
  if (n_ops > size - 1) n_ops = size - 1;
  const uint8_t *ops = data + 1;
  const uint8_t *payload = data + 1 + n_ops;
  size_t payload_size = size - 1 - n_ops;

  std::vector<uint8_t> frame(velmora::rpc::kFrameHeaderSize + payload_size);
  const uint32_t len = static_cast<uint32_t>(payload_size);
  for (size_t i = 0; i < velmora::rpc::kFrameHeaderSize; ++i) frame[i] = static_cast<uint8_t>(len >> (8 * i));
  std::memcpy(frame.data() + velmora::rpc::kFrameHeaderSize, payload, payload_size);

  rpc_port_parcel_h parcel = copy ? velmora::rpc::ParcelCopyFrame(frame.data(), frame.size())
                                  : velmora::rpc::ParcelAdoptFrame(std::move(frame));
  if (parcel == nullptr) return 0;
  size_t received_size = 0;
  const uint8_t *received = velmora::rpc::ParcelFrame(static_cast<Parcel *>(parcel), &received_size);
  rpc_port_parcel_h twin = velmora::rpc::ParcelCopyFrame(received, received_size);
  FUZZ_CHECK(twin != nullptr);
  std::vector<Value> values = ReadAll(parcel, ops, n_ops, payload_size);
  rpc_port_parcel_destroy(parcel);

  // The copy, read with the same types, bulk bytes one by one.
  std::vector<Value> replayed;
  for (const Value &v : values) {
    if (v.type != kBytes) {
      FUZZ_CHECK(ReadOne(twin, v.type, &replayed));
      continue;
    }
    Value block(kBytes);
    for (size_t i = 0; i < v.bytes.size(); ++i) {
      FUZZ_CHECK(ReadOne(twin, kByte, &replayed));
      block.bytes.push_back(static_cast<uint8_t>(replayed.back().number));
      replayed.pop_back();
    }
    replayed.push_back(block);
  }
  rpc_port_parcel_destroy(twin);
  FUZZ_CHECK(replayed.size() == values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    FUZZ_CHECK(replayed[i].type == values[i].type);
    FUZZ_CHECK(replayed[i].number == values[i].number);
    FUZZ_CHECK(replayed[i].text == values[i].text);
    FUZZ_CHECK(replayed[i].bytes == values[i].bytes);
  }

  // Write the values again and read them back in the same order.
  rpc_port_parcel_h out = nullptr;
  FUZZ_CHECK(rpc_port_parcel_create(&out) == RPC_PORT_ERROR_NONE);
  for (const Value &v : values) {
    int r = RPC_PORT_ERROR_NONE;
    switch (v.type) {
      case kInt32:
        r = rpc_port_parcel_write_int32(out, v.number);
        break;
      case kBool:
        r = rpc_port_parcel_write_bool(out, v.number != 0);
        break;
      case kByte:
        r = rpc_port_parcel_write_byte(out, static_cast<char>(v.number));
        break;
      case kBytes:
        r = rpc_port_parcel_write_bytes(out, v.bytes.data(), static_cast<unsigned int>(v.bytes.size()));
        break;
      case kArrayCount:
        r = rpc_port_parcel_write_array_count(out, v.number);
        break;
      case kString:
        r = rpc_port_parcel_write_string(out, v.text.c_str());
        break;
      case kBundle: {
        bundle *b = velmora::BundleDecode(v.bytes.data(), v.bytes.size());
        FUZZ_CHECK(b != nullptr);
        r = rpc_port_parcel_write_bundle(out, b);
        bundle_free(b);
        break;
      }
      default:
        FUZZ_CHECK(!"unexpected value type");
    }
    FUZZ_CHECK(r == RPC_PORT_ERROR_NONE);
  }
  size_t frame_size = 0;
  const uint8_t *bytes = velmora::rpc::ParcelFrame(static_cast<Parcel *>(out), &frame_size);
  rpc_port_parcel_h again = Adopt(bytes, frame_size);
  rpc_port_parcel_destroy(out);
  // A receiver refuses an array count larger than what follows it (every
  // element takes at least one byte). Bytes read one by one from separate
  // runs are written back as one run, which is shorter, so the new parcel
  // may only be refused when some count exceeds the values written after it.
  bool counts_covered = true;
  for (size_t i = 0; i < values.size(); ++i)
    if (values[i].type == kArrayCount && static_cast<size_t>(values[i].number) > values.size() - i - 1)
      counts_covered = false;
  if (again == nullptr) {
    FUZZ_CHECK(!counts_covered);
    return 0;
  }

  std::vector<Value> reread;
  for (const Value &v : values) FUZZ_CHECK(ReadOne(again, v.type, &reread, static_cast<unsigned int>(v.bytes.size())));
  for (int op = kInt32; op < kArray; ++op) FUZZ_CHECK(!ReadOne(again, static_cast<Op>(op), &reread));
  rpc_port_parcel_destroy(again);
  FUZZ_CHECK(reread.size() == values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    FUZZ_CHECK(reread[i].type == values[i].type);
    FUZZ_CHECK(reread[i].number == values[i].number);
    FUZZ_CHECK(reread[i].text == values[i].text);
    FUZZ_CHECK(reread[i].bytes == values[i].bytes);
  }
  return 0;
}
