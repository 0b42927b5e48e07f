/*
 * Turns half-precision weights into floats and multiplies rows of floats by a matrix of such
 * weights. The product walks the matrix one weight row at a time and hands that row, with up to
 * four rows of x, to a kernel whose row count is a template parameter, so its innermost loops have
 * a fixed length. The kernels exist as plain C++ and, on x86-64, as a vector version picked by a
 * CPU check. Weights are converted on the fly, and the only state kept between calls is the cached
 * answer of that check.
 */
#include "half_kernels.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmora {
namespace neural {

namespace {

float HalfBitsToFloat(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exponent = (h >> 10) & 0x1fu;
  uint32_t mantissa = h & 0x3ffu;
  uint32_t bits;
  if (exponent == 0x1f) {
    bits = sign | 0x7f800000u | (mantissa << 13);  // infinity or NaN
  } else if (exponent != 0) {
    // Rebiases the exponent and widens the mantissa from 10 to 23 bits. 0x3c00 (1.0) has exponent
    // 15, so 15 + 112 = 127 and the result is 0x3f800000.
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);  // 127 - 15 = 112
  } else if (mantissa == 0) {
    bits = sign;  // signed zero
  } else {
    // Subnormal: shift the mantissa up until its leading one is implicit.
    exponent = 113;
    // Ends because the mantissa is not zero here. For 0x0200 one shift sets bit 10 and the
    // exponent drops to 112, giving 2^-15, which is 0x200 times 2^-24.
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --exponent;
    }
    bits = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

void HalfToFloatPortable(const uint16_t *in, size_t count, float *out) {
  for (size_t i = 0; i < count; ++i) out[i] = HalfBitsToFloat(in[i]);
}

// Rows of x against one weight row converted once per element.
template <size_t R>
void RowsPortable(const uint16_t *w, size_t in_features, const float *x, float *sums) {
  float acc[R] = {};
  for (size_t i = 0; i < in_features; ++i) {
    const float weight = HalfBitsToFloat(w[i]);
    for (size_t r = 0; r < R; ++r) acc[r] += weight * x[r * in_features + i];
  }
  for (size_t r = 0; r < R; ++r) sums[r] = acc[r];
}

#if defined(__x86_64__)
// Lets the compiler use these instructions in the marked functions only, so the rest of the file
// still runs on a CPU without them. Marked functions must therefore be reached through
// CpuHasAvx2F16c.
#define VELMORA_HALF_TARGET __attribute__((target("avx2,fma,f16c")))

VELMORA_HALF_TARGET void HalfToFloatAvx2(const uint16_t *in, size_t count, float *out) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  for (; i < count; ++i) out[i] = HalfBitsToFloat(in[i]);
}

// Adds the upper four lanes to the lower four, then the upper pair to the lower pair, then the
// last two values.
VELMORA_HALF_TARGET float Sum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// R rows of x against one weight row: each 8 weights are converted once and
// used for every row; two accumulators per row keep the FMAs independent.
template <size_t R>
VELMORA_HALF_TARGET void RowsAvx2(const uint16_t *w, size_t in_features, const float *x, float *sums) {
  __m256 a[R], b[R];
  for (size_t r = 0; r < R; ++r) a[r] = b[r] = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= in_features; i += 16) {
    __m256 w0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w + i)));
    __m256 w1 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w + i + 8)));
    for (size_t r = 0; r < R; ++r) {
      const float *xr = x + r * in_features + i;
      a[r] = _mm256_fmadd_ps(w0, _mm256_loadu_ps(xr), a[r]);
      b[r] = _mm256_fmadd_ps(w1, _mm256_loadu_ps(xr + 8), b[r]);
    }
  }
  // Has to come before the tail loop, which adds to sums. With 20 inputs the vectors cover 16 and
  // the loop below adds the last 4.
  for (size_t r = 0; r < R; ++r) sums[r] = Sum8(_mm256_add_ps(a[r], b[r]));
  for (; i < in_features; ++i) {
    const float weight = HalfBitsToFloat(w[i]);
    for (size_t r = 0; r < R; ++r) sums[r] += weight * x[r * in_features + i];
  }
}

bool CpuHasAvx2F16c() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                          __builtin_cpu_supports("f16c");
  return has;
}
#else
bool CpuHasAvx2F16c() { return false; }
#endif

// Up to four rows at a time: the weight row stays in the first-level cache
// between the groups, so it is fetched from memory once.
constexpr size_t kRowGroup = 4;

template <size_t R>
void Rows(const uint16_t *w, size_t in_features, const float *x, float *sums) {
#if defined(__x86_64__)
  if (CpuHasAvx2F16c()) return RowsAvx2<R>(w, in_features, x, sums);
#endif
  RowsPortable<R>(w, in_features, x, sums);
}

void RowsOfGroup(size_t rows, const uint16_t *w, size_t in_features, const float *x, float *sums) {
  // The default case reads four rows of x, so rows must be 1 to 4, which the grouping in
  // HalfMatMulTransposed ensures.
  switch (rows) {
    case 1: return Rows<1>(w, in_features, x, sums);
    case 2: return Rows<2>(w, in_features, x, sums);
    case 3: return Rows<3>(w, in_features, x, sums);
    default: return Rows<kRowGroup>(w, in_features, x, sums);
  }
}

}  // namespace

void HalfToFloat(const uint16_t *in, size_t count, float *out) {
#if defined(__x86_64__)
  if (CpuHasAvx2F16c()) return HalfToFloatAvx2(in, count, out);
#endif
  HalfToFloatPortable(in, count, out);
}

void HalfMatMulTransposed(const uint16_t *w, size_t out_features, size_t in_features, const float *x,
                          size_t rows, const float *bias, float *y) {
  float sums[kRowGroup];
  for (size_t o = 0; o < out_features; ++o) {
    const uint16_t *row = w + o * in_features;
    const float b = bias ? bias[o] : 0.0f;
    for (size_t r = 0; r < rows; r += kRowGroup) {
      // Six rows of x run as a group of 4 and then one of 2, both against the same weight row.
      const size_t group = rows - r < kRowGroup ? rows - r : kRowGroup;
      RowsOfGroup(group, row, in_features, x + r * in_features, sums);
      for (size_t g = 0; g < group; ++g) y[(r + g) * out_features + o] = sums[g] + b;
    }
  }
}

const char *HalfKernelName() { return CpuHasAvx2F16c() ? "avx2-f16c" : "portable"; }

}  // namespace neural
}  // namespace velmora
