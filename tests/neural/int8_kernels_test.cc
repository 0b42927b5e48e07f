// The 8-bit kernels: rows quantised to within half a step of each weight,
// and the product equal to a single-precision product of the dequantised
// matrix, for shapes that exercise the vector loop, its tail, the grouping
// of rows and the split over threads.
#include <torch/torch.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_threads.h"
#include "int8_kernels.h"

namespace {

using velmora::neural::Int8MatMulTransposed;
using velmora::neural::Int8RowsToFloat;
using velmora::neural::QuantizeRows;

struct Quantized {
  torch::Tensor q, scale;
};

Quantized Quantize(const torch::Tensor &w) {
  Quantized r;
  r.q = torch::empty(w.sizes(), torch::kChar);
  r.scale = torch::empty({w.size(0)});
  EXPECT_TRUE(QuantizeRows(w.data_ptr<float>(), w.size(0), w.size(1), r.q.data_ptr<int8_t>(), r.scale.data_ptr<float>()));
  return r;
}

torch::Tensor Dequantize(const Quantized &m) {
  torch::Tensor out = torch::empty(m.q.sizes());
  Int8RowsToFloat(m.q.data_ptr<int8_t>(), m.scale.data_ptr<float>(), m.q.size(0), m.q.size(1), out.data_ptr<float>());
  return out;
}

TEST(Int8Kernels, RowsQuantiseWithinHalfAStep) {
  torch::manual_seed(1);
  torch::Tensor w = torch::randn({6, 37});
  w[1] *= 1000;           // rows of very different sizes get scales of their own
  w[2].zero_();           // a row of zeros: scale 0, every value 0
  w[3][5] = -8.0;         // the largest magnitude negative: -127
  Quantized m = Quantize(w);
  torch::Tensor back = Dequantize(m);
  for (int64_t r = 0; r < w.size(0); ++r) {
    SCOPED_TRACE(testing::Message() << "row " << r);
    const float step = m.scale[r].item<float>();
    EXPECT_FLOAT_EQ(step, w[r].abs().max().item<float>() / 127);
    EXPECT_LE((back[r] - w[r]).abs().max().item<float>(), step / 2 * (1 + 1e-5));
  }
  EXPECT_TRUE(torch::equal(m.q[2], torch::zeros({37}, torch::kChar)));
  EXPECT_EQ(m.q[3][5].item<int8_t>(), -127);

  std::vector<float> bad = {1.0f, std::numeric_limits<float>::quiet_NaN()};
  int8_t q[2];
  float scale;
  EXPECT_FALSE(QuantizeRows(bad.data(), 1, 2, q, &scale));
  bad[1] = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(QuantizeRows(bad.data(), 1, 2, q, &scale));
}

TEST(Int8Kernels, ProductAgreesWithTheDequantisedMatrix) {
  struct Case {
    int64_t out, in, rows;
    bool bias;
    int threads;
  } cases[] = {
      {1, 1, 1, false, 1},     {3, 7, 1, true, 1},       // shorter than one vector: the tail only
      {17, 16, 2, true, 1},    {9, 33, 3, false, 1},     // one vector step and a tail
      {64, 384, 4, true, 1},   {50, 385, 7, true, 1},    // a group of four and the rest
      {5, 1000, 12, false, 1},                           // three groups
      {1499, 701, 1, true, 3}, {1499, 701, 5, false, 2}, // split over threads, a short last chunk
  };
  torch::manual_seed(3);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.out << "x" << c.in << ", " << c.rows << " rows, " << c.threads << " threads");
    Quantized m = Quantize(torch::randn({c.out, c.in}) * 0.5);
    torch::Tensor x = torch::randn({c.rows, c.in});
    torch::Tensor b = torch::randn({c.out});
    torch::Tensor y = torch::full({c.rows, c.out}, std::nanf(""));
    velmora::neural::SetChunkThreads(c.threads);
    Int8MatMulTransposed(m.q.data_ptr<int8_t>(), m.scale.data_ptr<float>(), c.out, c.in, x.data_ptr<float>(), c.rows,
                         c.bias ? b.data_ptr<float>() : nullptr, y.data_ptr<float>());
    velmora::neural::SetChunkThreads(1);
    torch::Tensor expected = torch::mm(x, Dequantize(m).t());
    if (c.bias) expected += b;
    const double scale = std::sqrt(static_cast<double>(c.in));
    EXPECT_TRUE(torch::allclose(y, expected, 1e-5, 1e-5 * scale))
        << "largest difference " << (y - expected).abs().max().item<float>();
  }
}

}  // namespace
