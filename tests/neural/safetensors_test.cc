// The safetensors reader on hand-made files: tensors come back right, as
// views where they can, and every malformed file is refused with a reason.
#include "safetensors.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using velmora::neural::ModelError;
using velmora::neural::SafetensorsFile;

// Feeds hand-made files to the safetensors reader. Write puts a length, a header and data at path_
// without checking them, so a test can build a broken file as easily as a good one. Open then
// returns the file object, or null with a reason in error, and Get hands out tensors by name or
// throws ModelError.
class SafetensorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name make the path unique, so tests running in parallel do not
    // overwrite a file that another has open.
    path_ = testing::TempDir() + "/st-" + std::to_string(getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name() + ".safetensors";
  }
  void TearDown() override { std::remove(path_.c_str()); }

  // Writes an 8-byte length, the header text and the data bytes.
  void Write(const std::string &header, const std::string &data, int64_t length_field = -1) {
    std::ofstream out(path_, std::ios::binary);
    // A length_field of 0 or more lets the file lie about its header; a negative one stands for
    // the true size.
    uint64_t length = length_field < 0 ? header.size() : static_cast<uint64_t>(length_field);
    // The lowest byte goes first whatever the host's byte order: a length of 272 (0x0110) is
    // written as 10 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) out.put(static_cast<char>((length >> (8 * i)) & 0xff));
    out << header << data;
  }

  std::string path_;
};

// The explicit size matters: the raw bytes contain zeros, at which a C string would end.
std::string Bytes(const void *data, size_t size) { return std::string(static_cast<const char *>(data), size); }

TEST_F(SafetensorsTest, ReadsEachFloatTypeAsF32) {
  const float f32[6] = {1.5f, -2.0f, 3.25f, 0.0f, 1e-3f, 42.0f};
  const uint16_t f16[2] = {0x3c00, 0xc000};   // 1.0, -2.0
  // A BF16 value is the upper half of an F32. 0x4049 has exponent 128 - 127 = 1 and fraction
  // 73/128, so it is 2 * (1 + 73/128) = 3.140625.
  const uint16_t bf16[2] = {0x3fc0, 0x4049};  // 1.5, 3.140625
  // The order and sizes must match data_offsets in the header: 6 * 4 = 24 bytes, then 4 up to 28,
  // then 4 up to 32.
  std::string data = Bytes(f32, sizeof f32) + Bytes(f16, sizeof f16) + Bytes(bf16, sizeof bf16);
  // Padded with spaces to a multiple of 8 bytes, as writers do.
  std::string header =
      R"({"__metadata__":{"format":"pt"},"a":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]},)"
      R"("h":{"dtype":"F16","shape":[2],"data_offsets":[24,28]},)"
      R"("b":{"dtype":"BF16","shape":[2],"data_offsets":[28,32]},)"
      R"("ids":{"dtype":"I64","shape":[0],"data_offsets":[32,32]}})";
  // The outer % 8 keeps a header that already fits from growing: a remainder of 5 adds 3 spaces, a
  // remainder of 0 adds none, not 8.
  header.append((8 - header.size() % 8) % 8, ' ');
  Write(header, data);

  std::string error;
  auto file = SafetensorsFile::Open(path_, &error);
  ASSERT_TRUE(file) << error;
  EXPECT_EQ(file->metadata().at("format"), "pt");

  torch::Tensor a = file->Get("a", {2, 3});
  ASSERT_EQ(a.scalar_type(), torch::kFloat32);
  EXPECT_EQ(a.sizes(), (std::vector<int64_t>{2, 3}));
  // Element [1][2] is number 1 * 3 + 2 = 5 of the data and [0][2] is number 2, so the two together
  // pin the row-major order.
  EXPECT_FLOAT_EQ(a[1][2].item<float>(), 42.0f);
  EXPECT_FLOAT_EQ(a[0][2].item<float>(), 3.25f);
  EXPECT_EQ(a.is_contiguous(), true);

  torch::Tensor h = file->Get("h");
  EXPECT_FLOAT_EQ(h[0].item<float>(), 1.0f);
  EXPECT_FLOAT_EQ(h[1].item<float>(), -2.0f);
  torch::Tensor b = file->Get("b");
  EXPECT_FLOAT_EQ(b[0].item<float>(), 1.5f);
  EXPECT_FLOAT_EQ(b[1].item<float>(), 3.140625f);

  EXPECT_THROW(file->Get("missing"), ModelError);
  // The empty I64 entry is well formed, so the file opens; the type is refused only when the
  // tensor is asked for.
  EXPECT_THROW(file->Get("ids"), ModelError);      // not floating point
  EXPECT_THROW(file->Get("a", {3, 2}), ModelError);  // wrong shape
}

TEST_F(SafetensorsTest, AnF32TensorIsAViewThatOutlivesTheFileObject) {
  const float values[4] = {1, 2, 3, 4};
  std::string header = R"({"w":{"dtype":"F32","shape":[4],"data_offsets":[0,16]}})";
  header.append((8 - header.size() % 8) % 8, ' ');
  Write(header, Bytes(values, sizeof values));
  std::string error;
  auto file = SafetensorsFile::Open(path_, &error);
  ASSERT_TRUE(file) << error;
  torch::Tensor w = file->Get("w");
  // No copy: each Get() hands out the same bytes, those of the mapping.
  EXPECT_EQ(file->Get("w").data_ptr(), w.data_ptr());
  file.reset();
  // The view still reads the mapping after the file object is gone.
  EXPECT_FLOAT_EQ(w.sum().item<float>(), 10.0f);
}

TEST_F(SafetensorsTest, ReleasedPagesAreReadAgainFromTheFile) {
  // Two tensors of several pages each, the first ending mid-page.
  std::vector<float> values(5000);
  // The values are whole numbers from -300 to 676, exact as floats. They repeat every 977
  // elements, so pages of 1024 floats start at different values and a mixed-up page would show.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 977) - 300.0f;
  // 3001 * 4 = 12004 bytes for "a" and 1999 * 4 = 7996 for "b", which ends at 20000.
  std::string header = R"({"a":{"dtype":"F32","shape":[3001],"data_offsets":[0,12004]},)"
                       R"("b":{"dtype":"F32","shape":[1999],"data_offsets":[12004,20000]}})";
  header.append((8 - header.size() % 8) % 8, ' ');
  Write(header, Bytes(values.data(), values.size() * sizeof(float)));
  std::string error;
  auto file = SafetensorsFile::Open(path_, &error);
  ASSERT_TRUE(file) << error;
  torch::Tensor a = file->Get("a"), b = file->Get("b");
  // The clones own their memory, so releasing pages of the file cannot touch the reference values.
  torch::Tensor a_copy = a.clone(), b_copy = b.clone();
  // The last page of "a" also holds the start of "b", which is why both tensors are compared
  // afterwards. An unknown name must be ignored without a throw.
  file->Release("a");
  file->Release("no such tensor");
  // The views keep their values: the dropped pages come back from the file.
  EXPECT_TRUE(torch::equal(a, a_copy));
  EXPECT_TRUE(torch::equal(b, b_copy));
  file->Release("b");
  EXPECT_TRUE(torch::equal(file->Get("b"), b_copy));
}

TEST_F(SafetensorsTest, RefusesMalformedFiles) {
  struct Case {
    const char *what;
    std::string header;
    size_t data_bytes;
    int64_t length_field;  // -1: the header's own length
  } cases[] = {
      {"length past the end", R"({})", 0, 1000},
      {"huge length", R"({})", 0, int64_t{1} << 40},
      {"not JSON", R"({"a":)", 0, -1},
      {"not an object", R"([1,2])", 0, -1},
      {"entry not an object", R"({"a":3})", 0, -1},
      {"unknown dtype", R"({"a":{"dtype":"Q4","shape":[1],"data_offsets":[0,4]}})", 4, -1},
      {"no dtype", R"({"a":{"shape":[1],"data_offsets":[0,4]}})", 4, -1},
      {"negative dimension", R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", 4, -1},
      {"fractional dimension", R"({"a":{"dtype":"F32","shape":[1.5],"data_offsets":[0,4]}})", 4, -1},
      {"shape overflows", R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,4]}})", 4,
       -1},
      {"size mismatch", R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})", 4, -1},
      {"offsets past the data", R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 4, -1},
      {"offsets reversed", R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[4,0]}})", 4, -1},
      {"one offset", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0]}})", 4, -1},
      {"metadata not an object", R"({"__metadata__":[]})", 0, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case truncates and rewrites the same file. The data is only zeros, since the refusal
    // has to come from the length or the header.
    Write(c.header, std::string(c.data_bytes, '\0'), c.length_field);
    std::string error;
    EXPECT_EQ(SafetensorsFile::Open(path_, &error), nullptr);
    // Whatever the reason, the message must name the file.
    EXPECT_NE(error.find(path_), std::string::npos) << error;
  }
  // Too short to hold the length, and not there at all.
  {
    // The inner block closes the stream, so the three bytes are in the file before Open looks at
    // it.
    std::ofstream out(path_, std::ios::binary);
    out << "abc";
  }
  std::string error;
  EXPECT_EQ(SafetensorsFile::Open(path_, &error), nullptr);
  EXPECT_EQ(SafetensorsFile::Open(path_ + ".none", &error), nullptr);
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

TEST_F(SafetensorsTest, CopiesAMisalignedSpanInsteadOfReadingItInPlace) {
  // A header of 9 bytes puts the data at offset 17: not 4-byte aligned.
  const float values[2] = {0.5f, 8.0f};
  std::string header = R"({"w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  // One space beyond the multiple of 8 spoils the alignment: the 54 characters grow by 2 + 1 to
  // 57, the data starts at 8 + 57 = 65, and 65 % 4 = 1.
  header.append((8 - header.size() % 8) % 8 + 1, ' ');
  Write(header, Bytes(values, sizeof values));
  std::string error;
  auto file = SafetensorsFile::Open(path_, &error);
  ASSERT_TRUE(file) << error;
  torch::Tensor w = file->Get("w");
  EXPECT_EQ(reinterpret_cast<uintptr_t>(w.data_ptr()) % alignof(float), 0u);
  EXPECT_FLOAT_EQ(w[1].item<float>(), 8.0f);
}

// What a trainer writes reads back the same, from a file and from bytes;
// the same tensors give the same bytes, and only floating point is written.
TEST_F(SafetensorsTest, WrittenTensorsReadBackTheSame) {
  std::map<std::string, torch::Tensor> tensors = {
      {"layer.weight", torch::arange(6, torch::kFloat32).reshape({2, 3}) * 0.5},
      {"half", torch::tensor({1.5, -2.0}).to(torch::kFloat16)},
      {"bias", torch::tensor({0.25f})},
  };
  // The line breaks in "classes" check that metadata is escaped in the JSON header and restored on
  // reading.
  const std::map<std::string, std::string> metadata = {{"format", "test 1"}, {"classes", "a\nb\n"}};
  const std::string bytes = velmora::neural::SafetensorsBytes(tensors, metadata);
  EXPECT_EQ(bytes, velmora::neural::SafetensorsBytes(tensors, metadata));
  std::ofstream(path_, std::ios::binary) << bytes;
  std::string error;
  for (const auto &file : {SafetensorsFile::Open(path_, &error), SafetensorsFile::FromBytes(bytes, "memory", &error)}) {
    ASSERT_NE(file, nullptr) << error;
    EXPECT_EQ(file->metadata(), metadata);
    // Names come back sorted, not in the order in which the tensors were listed above.
    EXPECT_EQ(file->Names(), (std::vector<std::string>{"bias", "half", "layer.weight"}));
    for (const auto &[name, tensor] : tensors) {
      // "half" goes in as F16 and is stored as F32 too. Widening is exact, so torch::equal can
      // compare without a tolerance.
      EXPECT_EQ(file->Find(name)->dtype, velmora::neural::DType::kF32) << name;
      EXPECT_TRUE(torch::equal(file->Get(name), tensor.to(torch::kFloat32))) << name;
    }
  }
  EXPECT_THROW(velmora::neural::SafetensorsBytes({{"ids", torch::tensor({1, 2}, torch::kLong)}}, {}), ModelError);
  // Six bytes cannot hold the 8-byte length. For a file read from memory, the name passed in takes
  // the path's place in the message.
  EXPECT_EQ(SafetensorsFile::FromBytes(bytes.substr(0, 6), "short", &error), nullptr);
  EXPECT_NE(error.find("short"), std::string::npos) << error;
}

}  // namespace
