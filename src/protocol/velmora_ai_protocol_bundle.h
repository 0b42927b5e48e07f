// The keys of the protocol's bundles, written and read by their Key types
// (velmora_ai_protocol.h): a text key takes a string, a number key an
// integer, the 4-byte key an integer, all checked when the caller compiles.
// Readers check what the peer sent against the key's type and range.
// Header-only: the library, the agents and the test peers include it.
#ifndef VELMORA_AI_PROTOCOL_BUNDLE_H
#define VELMORA_AI_PROTOCOL_BUNDLE_H

#include <charconv>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include <bundle.h>

#include "velmora_ai_protocol.h"

namespace velmora {
namespace protocol {

namespace detail {

inline const char *CStr(const char *text) { return text; }
inline const char *CStr(const std::string &text) { return text.c_str(); }

template <class V>
constexpr bool kIsText = std::is_convertible_v<const V &, const char *> || std::is_same_v<V, std::string>;

}  // namespace detail

// Adds key K with value to b; the bundle's result (BUNDLE_ERROR_NONE when
// added). Numbers are written as "%lld" would write them.
template <class K, class V>
int Put(bundle *b, const V &value) {
  if constexpr (K::kType == KeyType::kText) {
    static_assert(detail::kIsText<V>, "a text key takes a string");
    return bundle_add_str(b, K::kName, detail::CStr(value));
  } else {
    static_assert(std::is_integral_v<V> || std::is_enum_v<V>, "a number key takes an integer");
    const long long number = static_cast<long long>(value);
    if constexpr (K::kType == KeyType::kNumber) {
      char text[24];  // any 64-bit value with its sign, and the terminator
      *std::to_chars(text, text + sizeof(text) - 1, number).ptr = '\0';
      return bundle_add_str(b, K::kName, text);
    } else {
      const uint32_t word = static_cast<uint32_t>(number);
      const unsigned char bytes[4] = {static_cast<unsigned char>(word), static_cast<unsigned char>(word >> 8),
                                      static_cast<unsigned char>(word >> 16), static_cast<unsigned char>(word >> 24)};
      return bundle_add_byte(b, K::kName, bytes, sizeof(bytes));
    }
  }
}

namespace detail {

template <class... K, class... V>
int PutKeys(bundle *b, KeyList<K...>, const V &...values) {
  static_cast<void>(b);  // a message without keys of its own
  int ret = BUNDLE_ERROR_NONE;
  // In order, stopping at the first failure.
  ((ret = ret == BUNDLE_ERROR_NONE ? Put<K>(b, values) : ret), ...);
  return ret;
}

}  // namespace detail

// Adds the keys of message M (a Request<Id> or an Event<Id>), one value per
// key in the order of the table.
template <class M, class... V>
int PutKeys(bundle *b, const V &...values) {
  static_assert(sizeof...(V) == M::Keys::kCount, "one value per key of the message");
  return detail::PutKeys(b, typename M::Keys(), values...);
}

// A new bundle holding only method. Null when it cannot be made. The caller
// frees it.
inline bundle *NewMessage(const char *method) {
  bundle *b = bundle_create();
  if (b != nullptr && Put<KeyMethod>(b, method) != BUNDLE_ERROR_NONE) {
    bundle_free(b);
    return nullptr;
  }
  return b;
}

// A new bundle of message M (an event, or a request without its appid): its
// method, then its keys. Null when it cannot be made. The caller frees it.
template <class M, class... V>
bundle *MakeMessage(const V &...values) {
  bundle *b = NewMessage(M::kMethod);
  if (b != nullptr && PutKeys<M>(b, values...) != BUNDLE_ERROR_NONE) {
    bundle_free(b);
    return nullptr;
  }
  return b;
}

// Why a value could not be read.
enum class ReadStatus {
  kOk,
  kMissing,     // no such key
  kWrongType,   // a byte entry for a text or number key, or the other way round
  kNotNumber,   // not decimal text (a sign, then digits without leading zeros)
  kOutOfRange,  // a text of a length, or a number, outside the key's range
};

inline const char *ReadStatusText(ReadStatus status) {
  switch (status) {
    case ReadStatus::kOk:
      return "ok";
    case ReadStatus::kMissing:
      return "missing";
    case ReadStatus::kWrongType:
      return "of the wrong type";
    case ReadStatus::kNotNumber:
      return "not a decimal number";
    case ReadStatus::kOutOfRange:
      return "out of range";
  }
  return "unreadable";
}

// The value type a reader hands back: the text, borrowed from the bundle, or
// the number.
template <class K>
using ValueOf = std::conditional_t<K::kType == KeyType::kText, const char *, int64_t>;

namespace detail {

// Decimal text as Put writes it, nothing else.
inline bool ParseDecimal(const char *text, int64_t *out) {
  const size_t n = strnlen(text, 21);
  if (n == 0 || n > 20) return false;
  const char *digits = text[0] == '-' ? text + 1 : text;
  const char *end = text + n;
  if (digits == end || (digits[0] == '0' && (end - digits > 1 || digits != text))) return false;
  auto [ptr, ec] = std::from_chars(text, end, *out);
  return ec == std::errc() && ptr == end;
}

}  // namespace detail

// Reads key K of b into *out, checked against the key's type and range.
// *out is changed only when the result is kOk.
template <class K>
ReadStatus Read(bundle *b, ValueOf<K> *out) {
  const int type = bundle_get_type(b, K::kName);
  if (type == BUNDLE_TYPE_NONE) return ReadStatus::kMissing;
  if constexpr (K::kType == KeyType::kWord32) {
    void *bytes = nullptr;
    size_t size = 0;
    if (type != BUNDLE_TYPE_BYTE || bundle_get_byte(b, K::kName, &bytes, &size) != BUNDLE_ERROR_NONE || size != 4)
      return ReadStatus::kWrongType;
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    const int64_t value = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    if (value < K::kMin || value > K::kMax) return ReadStatus::kOutOfRange;
    *out = value;
    return ReadStatus::kOk;
  } else {
    char *text = nullptr;
    if (type != BUNDLE_TYPE_STR || bundle_get_str(b, K::kName, &text) != BUNDLE_ERROR_NONE || text == nullptr)
      return ReadStatus::kWrongType;
    if constexpr (K::kType == KeyType::kText) {
      const size_t length = strnlen(text, static_cast<size_t>(K::kMax) + 1);
      if (static_cast<int64_t>(length) < K::kMin || static_cast<int64_t>(length) > K::kMax)
        return ReadStatus::kOutOfRange;
      *out = text;
    } else {
      int64_t value = 0;
      if (!detail::ParseDecimal(text, &value)) return ReadStatus::kNotNumber;
      if (value < K::kMin || value > K::kMax) return ReadStatus::kOutOfRange;
      *out = value;
    }
    return ReadStatus::kOk;
  }
}

}  // namespace protocol
}  // namespace velmora

#endif
