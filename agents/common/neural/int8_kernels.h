// Kernels over weights kept as 8-bit integers with one scale per output
// row (w[o][i] ~ scale[o] * q[o][i], q in -127..127): a quarter of the bytes
// of single precision, half of half precision, for the memory-bound
// products of a decoder step. The x86-64 code uses AVX2 and FMA when the
// CPU has them, chosen at run time; elsewhere a portable loop does the same
// sums.
#ifndef VELMORA_NEURAL_INT8_KERNELS_H
#define VELMORA_NEURAL_INT8_KERNELS_H

#include <cstddef>
#include <cstdint>

namespace velmora {
namespace neural {

// Row o of w [rows, columns] to q[o] and scale[o] = the row's largest
// magnitude / 127 (0 for a row of zeros), each value rounded to the nearest
// step. Non-finite weights have no scale: false, and nothing is meaningful.
bool QuantizeRows(const float *w, size_t rows, size_t columns, int8_t *q, float *scale);

// out[r * columns + i] = scale[r] * q[r * columns + i] for r < rows.
void Int8RowsToFloat(const int8_t *q, const float *scale, size_t rows, size_t columns, float *out);

// For r < rows and o < out_features:
//   y[r * out_features + o] = bias[o] + scale[o] * sum over i of x[r * in_features + i] * q[o * in_features + i]
// bias may be null. Like HalfMatMulTransposed: every weight read once for
// all rows, large products split over the threads of chunk_threads.h with
// the same sums for every thread count.
void Int8MatMulTransposed(const int8_t *q, const float *scale, size_t out_features, size_t in_features,
                          const float *x, size_t rows, const float *bias, float *y);

}  // namespace neural
}  // namespace velmora

#endif
