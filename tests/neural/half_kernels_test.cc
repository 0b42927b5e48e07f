// The half-precision kernels against libtorch's own conversion and products:
// every bit pattern converts exactly, and the product agrees with a
// single-precision product for shapes that exercise the vector loop, its
// tail and the grouping of rows.
#include <torch/torch.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "half_kernels.h"

namespace {

using velmora::neural::HalfMatMulTransposed;
using velmora::neural::HalfToFloat;

TEST(HalfKernels, EveryHalfConvertsExactly) {
  // All 65536 patterns, starting one element in so that the vector loop
  // meets unaligned data and a tail.
  std::vector<uint16_t> bits(65536 + 1);
  for (uint32_t i = 0; i < 65536; ++i) bits[i + 1] = static_cast<uint16_t>(i);
  std::vector<float> out(bits.size()), one_by_one(bits.size());
  HalfToFloat(bits.data() + 1, 65536, out.data() + 1);
  // One at a time, each value takes the scalar path (the vector loop's
  // tail, and the whole of the portable code).
  for (size_t i = 1; i < bits.size(); ++i) HalfToFloat(&bits[i], 1, &one_by_one[i]);
  int wrong = 0;
  for (uint32_t i = 0; i < 65536; ++i) {
    c10::Half h(static_cast<uint16_t>(i), c10::Half::from_bits());
    const float expected = static_cast<float>(h);
    for (float got : {out[i + 1], one_by_one[i + 1]}) {
      const bool same = std::isnan(expected) ? std::isnan(got)
                                             : std::memcmp(&expected, &got, sizeof got) == 0;  // -0 too
      if (!same && ++wrong <= 5) ADD_FAILURE() << "bits 0x" << std::hex << i << ": " << got << " != " << expected;
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(HalfKernels, ProductAgreesWithSinglePrecision) {
  struct Case {
    int64_t out, in, rows;
    bool bias;
  } cases[] = {
      {1, 1, 1, false},    {3, 7, 1, true},      // shorter than one vector: the tail only
      {17, 16, 2, true},   {9, 33, 3, false},    // one vector step and a tail
      {64, 384, 4, true},  {50, 385, 7, true},   // a group of four and the rest
      {5, 1000, 12, false},                      // three groups
  };
  torch::manual_seed(3);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.out << "x" << c.in << ", " << c.rows << " rows");
    torch::Tensor w = (torch::randn({c.out, c.in}) * 0.5).to(torch::kHalf);
    torch::Tensor x = torch::randn({c.rows, c.in});
    torch::Tensor b = torch::randn({c.out});
    torch::Tensor y = torch::full({c.rows, c.out}, std::nanf(""));
    HalfMatMulTransposed(reinterpret_cast<const uint16_t *>(w.data_ptr<at::Half>()), c.out, c.in,
                         x.data_ptr<float>(), c.rows, c.bias ? b.data_ptr<float>() : nullptr, y.data_ptr<float>());
    torch::Tensor expected = torch::mm(x, w.to(torch::kFloat32).t());
    if (c.bias) expected += b;
    const double scale = std::sqrt(static_cast<double>(c.in));
    EXPECT_TRUE(torch::allclose(y, expected, 1e-5, 1e-5 * scale))
        << "largest difference " << (y - expected).abs().max().item<float>();
  }
}

}  // namespace
