// The typed writers and the checking readers of the protocol's keys.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "velmora_ai_protocol_bundle.h"

namespace proto = velmora::protocol;
using proto::ReadStatus;

namespace {

// Ties a bundle's lifetime to the scope that made it. unique_ptr calls the deleter for non-null
// pointers only, so a null result from MakeMessage reaches the ASSERT_NE without a free.
struct BundleFree {
  void operator()(bundle *b) const { bundle_free(b); }
};
using BundlePtr = std::unique_ptr<bundle, BundleFree>;

// The keys of b in order, with the text of each string entry.
std::vector<std::pair<std::string, std::string>> Entries(bundle *b) {
  std::vector<std::pair<std::string, std::string>> entries;
  // bundle_foreach takes a plain C callback, so the lambda can't capture anything; the vector
  // travels through the void pointer and is cast back inside.
  bundle_foreach(
      b,
      [](const char *key, int type, void *data) {
        auto *out = static_cast<std::vector<std::pair<std::string, std::string>> *>(data);
        // An empty second marks a string entry whose text is still to be fetched. Any other type
        // gets "(bytes)", which the loop below skips because it isn't empty.
        out->emplace_back(key, type == BUNDLE_TYPE_STR ? "" : "(bytes)");
      },
      &entries);
  // Second pass, once the order of the keys is fixed: each string entry's text is looked up by key
  // and copied into the vector, so the result no longer depends on the bundle.
  for (auto &entry : entries) {
    char *text = nullptr;
    if (entry.second.empty() && bundle_get_str(b, entry.first.c_str(), &text) == BUNDLE_ERROR_NONE)
      entry.second = text;
  }
  return entries;
}

// The caller owns the result. In the table below it is a temporary that lives until the end of the
// full expression, so the bundle is still there while Status reads it.
BundlePtr WithText(const char *key, const std::string &text) {
  BundlePtr b(bundle_create());
  bundle_add_str(b.get(), key, text.c_str());
  return b;
}

// The vector's size becomes the length of the entry, which lets a case store 3 bytes under a key
// that wants 4.
BundlePtr WithBytes(const char *key, std::vector<uint8_t> bytes) {
  BundlePtr b(bundle_create());
  bundle_add_byte(b.get(), key, bytes.data(), bytes.size());
  return b;
}

// Keeps the status and drops the value, so one call form fits keys of different value types:
// ValueOf<K> picks the variable that Read<K> fills, such as a number or a text pointer.
template <class K>
ReadStatus Status(bundle *b) {
  proto::ValueOf<K> value{};
  return proto::Read<K>(b, &value);
}

}  // namespace

TEST(ProtocolKeys, MessagesCarryTheMethodThenTheirKeysAsTheTableOrdersThem) {
  BundlePtr result(proto::MakeMessage<proto::asr::EventSendResult>(proto::asr::ResultEvent::kPartial, "hello"));
  ASSERT_NE(result, nullptr);
  // Comparing whole vectors pins the order and the number of entries too: a swapped, extra or
  // absent key fails just as a wrong value does.
  EXPECT_EQ(Entries(result.get()), (std::vector<std::pair<std::string, std::string>>{
                                       {proto::kKeyMethod, proto::asr::kSendResult},
                                       {proto::asr::kKeyEvent, proto::asr::kResultPartial},
                                       {proto::asr::kKeyData, "hello"}}));

  // The lowest int32 is written as -2147483647 - 1 because 2147483648 doesn't fit an int before
  // the minus is applied. It must come out as text with its sign and all ten digits.
  BundlePtr format(proto::MakeMessage<proto::asr::RequestSendAudioFormat>(0, 2, -2147483647 - 1));
  ASSERT_NE(format, nullptr);
  EXPECT_EQ(Entries(format.get()), (std::vector<std::pair<std::string, std::string>>{
                                       {proto::kKeyMethod, proto::asr::kSendAudioFormat},
                                       {proto::asr::kKeyAudioType, "0"},
                                       {proto::asr::kKeyChannel, "2"},
                                       {proto::asr::kKeySamplingRate, "-2147483648"}}));

  // The 4-byte key: the 32-bit value, little-endian.
  BundlePtr silence(proto::MakeMessage<proto::asr::RequestSetSilenceDetection>(1));
  void *bytes = nullptr;
  size_t size = 0;
  // An ASSERT, since the vector below is built from this pointer and size. The bytes belong to the
  // bundle and are not freed here.
  ASSERT_EQ(bundle_get_byte(silence.get(), proto::asr::kKeySilence, &bytes, &size), BUNDLE_ERROR_NONE);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(bytes), static_cast<uint8_t *>(bytes) + size),
            (std::vector<uint8_t>{1, 0, 0, 0}));
}

// Put and Read are checked against each other at the edges: the lowest int32, a 4-byte value, and
// a text of 256 characters, the longest that KeyKey takes.
TEST(ProtocolKeys, WhatTheWritersWriteReadsBack) {
  BundlePtr b(bundle_create());
  ASSERT_EQ(proto::Put<proto::asr::KeyDataLength>(b.get(), -2147483647 - 1), BUNDLE_ERROR_NONE);
  ASSERT_EQ(proto::Put<proto::asr::KeySilence>(b.get(), 1), BUNDLE_ERROR_NONE);
  ASSERT_EQ(proto::Put<proto::asr::KeyKey>(b.get(), std::string(256, 'k')), BUNDLE_ERROR_NONE);
  // Number keys read into an int64_t even when they were stored as 32 bits, so the negative length
  // also shows that the sign is carried over.
  int64_t length = 0, silence = 0;
  const char *key = nullptr;
  EXPECT_EQ(proto::Read<proto::asr::KeyDataLength>(b.get(), &length), ReadStatus::kOk);
  EXPECT_EQ(length, -2147483647 - 1);
  EXPECT_EQ(proto::Read<proto::asr::KeySilence>(b.get(), &silence), ReadStatus::kOk);
  EXPECT_EQ(silence, 1);
  EXPECT_EQ(proto::Read<proto::asr::KeyKey>(b.get(), &key), ReadStatus::kOk);
  EXPECT_EQ(std::string(key), std::string(256, 'k'));
}

TEST(ProtocolKeys, ReadersRefuseWhatTheKeyDoesNotAllow) {
  using proto::asr::KeyDataLength;
  using proto::asr::KeyKey;
  using proto::asr::KeyMode;
  using proto::asr::KeySilence;
  // The read is held as a std::function so that cases for different key types, each its own
  // instance of Status, can share one table.
  struct Case {
    const char *what;
    std::function<ReadStatus()> read;
    ReadStatus expected;
  };
  // Form is judged before range. "2" and "-1" are well-formed numbers, so they are out of range,
  // while "01" or "+1" is no number at all. 2147483648 still fits 64 bits and is out of range; the
  // twenty nines do not fit and count as no number. For the 4-byte key, {1, 0, 0, 0x80} is
  // 0x80000001: a reader that looked at the low byte alone would see 1 and accept it.
  const std::vector<Case> cases = {
      {"number", [] { return Status<KeyMode>(WithText(KeyMode::kName, "1").get()); }, ReadStatus::kOk},
      {"missing", [] { return Status<KeyMode>(WithText("other", "1").get()); }, ReadStatus::kMissing},
      {"bytes for a number", [] { return Status<KeyMode>(WithBytes(KeyMode::kName, {'1'}).get()); },
       ReadStatus::kWrongType},
      {"above the range", [] { return Status<KeyMode>(WithText(KeyMode::kName, "2").get()); },
       ReadStatus::kOutOfRange},
      {"below the range", [] { return Status<KeyMode>(WithText(KeyMode::kName, "-1").get()); },
       ReadStatus::kOutOfRange},
      {"empty", [] { return Status<KeyMode>(WithText(KeyMode::kName, "").get()); }, ReadStatus::kNotNumber},
      {"leading zero", [] { return Status<KeyMode>(WithText(KeyMode::kName, "01").get()); }, ReadStatus::kNotNumber},
      {"minus zero", [] { return Status<KeyMode>(WithText(KeyMode::kName, "-0").get()); }, ReadStatus::kNotNumber},
      {"plus sign", [] { return Status<KeyMode>(WithText(KeyMode::kName, "+1").get()); }, ReadStatus::kNotNumber},
      {"trailing space", [] { return Status<KeyMode>(WithText(KeyMode::kName, "1 ").get()); },
       ReadStatus::kNotNumber},
      {"trailing text", [] { return Status<KeyMode>(WithText(KeyMode::kName, "1x").get()); },
       ReadStatus::kNotNumber},
      {"a lone sign", [] { return Status<KeyMode>(WithText(KeyMode::kName, "-").get()); }, ReadStatus::kNotNumber},
      {"beyond 64 bits", [] { return Status<KeyMode>(WithText(KeyMode::kName, "99999999999999999999").get()); },
       ReadStatus::kNotNumber},
      {"int32 max", [] { return Status<KeyDataLength>(WithText(KeyDataLength::kName, "2147483647").get()); },
       ReadStatus::kOk},
      {"beyond int32", [] { return Status<KeyDataLength>(WithText(KeyDataLength::kName, "2147483648").get()); },
       ReadStatus::kOutOfRange},
      {"4 bytes", [] { return Status<KeySilence>(WithBytes(KeySilence::kName, {0, 0, 0, 0}).get()); },
       ReadStatus::kOk},
      {"4 bytes out of range", [] { return Status<KeySilence>(WithBytes(KeySilence::kName, {2, 0, 0, 0}).get()); },
       ReadStatus::kOutOfRange},
      {"high byte set", [] { return Status<KeySilence>(WithBytes(KeySilence::kName, {1, 0, 0, 0x80}).get()); },
       ReadStatus::kOutOfRange},
      {"3 bytes", [] { return Status<KeySilence>(WithBytes(KeySilence::kName, {1, 0, 0}).get()); },
       ReadStatus::kWrongType},
      {"text for bytes", [] { return Status<KeySilence>(WithText(KeySilence::kName, "1").get()); },
       ReadStatus::kWrongType},
      {"text too short", [] { return Status<KeyKey>(WithText(KeyKey::kName, "").get()); }, ReadStatus::kOutOfRange},
      {"text at its longest", [] { return Status<KeyKey>(WithText(KeyKey::kName, std::string(256, 'k')).get()); },
       ReadStatus::kOk},
      {"text too long", [] { return Status<KeyKey>(WithText(KeyKey::kName, std::string(257, 'k')).get()); },
       ReadStatus::kOutOfRange},
      {"bytes for text", [] { return Status<KeyKey>(WithBytes(KeyKey::kName, {'k'}).get()); },
       ReadStatus::kWrongType},
  };
  // EXPECT rather than ASSERT, so one failing case doesn't hide those after it; the label says
  // which one failed.
  for (const Case &c : cases) EXPECT_EQ(c.read(), c.expected) << c.what;

  // A refused value leaves the caller's untouched.
  int64_t mode = 7;
  // The start value 7 differs from the stored 2, so a reader that stored the number before
  // checking its range would be caught.
  EXPECT_EQ(proto::Read<KeyMode>(WithText(KeyMode::kName, "2").get(), &mode), ReadStatus::kOutOfRange);
  EXPECT_EQ(mode, 7);
}
