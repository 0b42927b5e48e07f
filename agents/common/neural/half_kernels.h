// Kernels over weights kept in IEEE half precision (binary16, stored as their
// 16-bit patterns): conversion to single precision, and the product of a few
// single-precision rows with a half-precision matrix, which reads each weight
// once (half the bytes of the same product in single precision: what a
// memory-bound matrix-vector product is paid by). The x86-64 code uses
// AVX2, FMA and F16C when the CPU has them, chosen at run time; elsewhere a
// portable loop does the same sums.
#ifndef VELMORA_NEURAL_HALF_KERNELS_H
#define VELMORA_NEURAL_HALF_KERNELS_H

#include <cstddef>
#include <cstdint>

namespace velmora {
namespace neural {

// out[i] = in[i] as float, for i < count. Exact for every value (subnormals,
// infinities and NaN included).
void HalfToFloat(const uint16_t *in, size_t count, float *out);

// For r < rows and o < out_features:
//   y[r * out_features + o] = bias[o] + sum over i of x[r * in_features + i] * w[o * in_features + i]
// w: [out_features, in_features] half precision, row-major; x: [rows,
// in_features]; bias may be null. Every weight is read once for all rows, so
// keep rows small (a decoder step, a short prompt).
void HalfMatMulTransposed(const uint16_t *w, size_t out_features, size_t in_features, const float *x,
                          size_t rows, const float *bias, float *y);

// "avx2-f16c" or "portable": which code the two functions above run.
const char *HalfKernelName();

}  // namespace neural
}  // namespace velmora

#endif
