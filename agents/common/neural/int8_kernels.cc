/*
 * Stores each matrix row as signed bytes with one scale per row, and multiplies rows of floats by
 * such a matrix without expanding it first. The kernels sum raw byte codes times inputs, and
 * RunRange applies the row's scale and bias afterwards. Large products are cut into ranges of
 * outputs that RunChunks spreads over its threads, while small ones run directly on the caller.
 * Both ways go through RunRange, so the arithmetic for an output does not depend on the split.
 */
#include "int8_kernels.h"

#include <cmath>

#include "chunk_threads.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmora {
namespace neural {

namespace {

template <size_t R>
void RowsPortable(const int8_t *q, size_t in_features, const float *x, float *sums) {
  float acc[R] = {};
  for (size_t i = 0; i < in_features; ++i) {
    const float weight = q[i];
    for (size_t r = 0; r < R; ++r) acc[r] += weight * x[r * in_features + i];
  }
  for (size_t r = 0; r < R; ++r) sums[r] = acc[r];
}

#if defined(__x86_64__)
#define VELMORA_INT8_TARGET __attribute__((target("avx2,fma")))

VELMORA_INT8_TARGET float Sum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// R rows of x against one weight row: each 16 weights are widened once and
// used for every row.
template <size_t R>
VELMORA_INT8_TARGET void RowsAvx2(const int8_t *q, size_t in_features, const float *x, float *sums) {
  __m256 a[R], b[R];
  for (size_t r = 0; r < R; ++r) a[r] = b[r] = _mm256_setzero_ps();
  size_t i = 0;
  for (; i + 16 <= in_features; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q + i));
    const __m256 w0 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
    // The widening reads only the low 8 bytes, so the upper 8 are first moved down. The sign is
    // kept.
    const __m256 w1 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_unpackhi_epi64(bytes, bytes)));
    for (size_t r = 0; r < R; ++r) {
      const float *xr = x + r * in_features + i;
      a[r] = _mm256_fmadd_ps(w0, _mm256_loadu_ps(xr), a[r]);
      b[r] = _mm256_fmadd_ps(w1, _mm256_loadu_ps(xr + 8), b[r]);
    }
  }
  for (size_t r = 0; r < R; ++r) sums[r] = Sum8(_mm256_add_ps(a[r], b[r]));
  for (; i < in_features; ++i) {
    const float weight = q[i];
    for (size_t r = 0; r < R; ++r) sums[r] += weight * x[r * in_features + i];
  }
}

bool CpuHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}
#endif

constexpr size_t kRowGroup = 4;

template <size_t R>
void Rows(const int8_t *q, size_t in_features, const float *x, float *sums) {
#if defined(__x86_64__)
  if (CpuHasAvx2()) return RowsAvx2<R>(q, in_features, x, sums);
#endif
  RowsPortable<R>(q, in_features, x, sums);
}

void RowsOfGroup(size_t rows, const int8_t *q, size_t in_features, const float *x, float *sums) {
  switch (rows) {
    case 1: return Rows<1>(q, in_features, x, sums);
    case 2: return Rows<2>(q, in_features, x, sums);
    case 3: return Rows<3>(q, in_features, x, sums);
    default: return Rows<kRowGroup>(q, in_features, x, sums);
  }
}

// Arguments of one product, shared read-only by its chunks. It owns nothing and lives on the
// caller's stack, which works because RunChunks returns only after every chunk has run.
struct Int8Product {
  const int8_t *q;
  const float *scale;
  size_t out_features, in_features;
  const float *x;
  size_t rows;
  const float *bias;
  float *y;
  size_t chunk_outputs;
};

// Writes only columns first to last - 1 of y, in each row, so chunks with separate ranges never
// write the same element.
void RunRange(const Int8Product &p, size_t first, size_t last) {
  float sums[kRowGroup];
  for (size_t o = first; o < last; ++o) {
    const int8_t *row = p.q + o * p.in_features;
    const float b = p.bias ? p.bias[o] : 0.0f;
    for (size_t r = 0; r < p.rows; r += kRowGroup) {
      const size_t group = p.rows - r < kRowGroup ? p.rows - r : kRowGroup;
      RowsOfGroup(group, row, p.in_features, p.x + r * p.in_features, sums);
      for (size_t g = 0; g < group; ++g) p.y[(r + g) * p.out_features + o] = p.scale[o] * sums[g] + b;
    }
  }
}

void RunChunk(void *context, size_t chunk) {
  const Int8Product &p = *static_cast<const Int8Product *>(context);
  const size_t first = chunk * p.chunk_outputs;
  // The last chunk may be short: with 1300 outputs in chunks of 64, chunk 20 starts at 1280 and
  // stops at 1300.
  RunRange(p, first, first + p.chunk_outputs < p.out_features ? first + p.chunk_outputs : p.out_features);
}

// As for the half-precision kernel (half_kernels.cc): products below a
// million weights stay on the caller; chunks of about 64 KB of weights,
// starting on whole cache lines of y.
constexpr size_t kMinSplitWeights = 1000 * 1000;
// One byte per weight, so this count is also the chunk's size in bytes before rounding.
constexpr size_t kChunkWeights = 64 * 1024;
// Sixteen floats fill 64 bytes. Starting chunks at such steps helps keep two threads from writing
// to one cache line.
constexpr size_t kOutputAlignment = 16;

}  // namespace

// The largest magnitude in a row maps to 127. For {1.0, -0.5, 0.25} the scale is 1/127 and the
// products 127, -63.5 and 31.75 round to 127, -64 and 32 in the default rounding mode. A NaN or
// infinity returns false with earlier rows already written, so the output is then incomplete.
bool QuantizeRows(const float *w, size_t rows, size_t columns, int8_t *q, float *scale) {
  for (size_t r = 0; r < rows; ++r) {
    const float *row = w + r * columns;
    float largest = 0;
    for (size_t i = 0; i < columns; ++i) {
      if (!std::isfinite(row[i])) return false;
      largest = std::fmax(largest, std::fabs(row[i]));
    }
    scale[r] = largest / 127.0f;
    // A row of zeros gets scale 0 and codes 0, which avoids dividing by zero and converts back to
    // zeros.
    const float inverse = largest > 0 ? 127.0f / largest : 0.0f;
    for (size_t i = 0; i < columns; ++i) {
      const float v = std::nearbyint(row[i] * inverse);
      q[r * columns + i] = static_cast<int8_t>(v > 127.0f ? 127.0f : v < -127.0f ? -127.0f : v);
    }
  }
  return true;
}

void Int8RowsToFloat(const int8_t *q, const float *scale, size_t rows, size_t columns, float *out) {
  for (size_t r = 0; r < rows; ++r) {
    const float s = scale[r];
    const int8_t *in = q + r * columns;
    float *o = out + r * columns;
    for (size_t i = 0; i < columns; ++i) o[i] = s * in[i];
  }
}

void Int8MatMulTransposed(const int8_t *q, const float *scale, size_t out_features, size_t in_features,
                          const float *x, size_t rows, const float *bias, float *y) {
  size_t chunk_outputs = in_features ? kChunkWeights / in_features : out_features;
  // Rounds up to a multiple of 16. With 1280 inputs, 65536 / 1280 = 51 becomes 64 outputs per
  // chunk. With more than 65536 inputs the division gives 0, and the next line raises it to 16.
  chunk_outputs = (chunk_outputs + kOutputAlignment - 1) / kOutputAlignment * kOutputAlignment;
  if (chunk_outputs == 0) chunk_outputs = kOutputAlignment;
  Int8Product product{q, scale, out_features, in_features, x, rows, bias, y, chunk_outputs};
  // The size test counts weights only, not rows of x. It also catches an empty matrix, whose
  // RunRange then has no outputs or adds the bias to empty sums.
  if (out_features * in_features < kMinSplitWeights) return RunRange(product, 0, out_features);
  RunChunks((out_features + chunk_outputs - 1) / chunk_outputs, RunChunk, &product);
}

}  // namespace neural
}  // namespace velmora
