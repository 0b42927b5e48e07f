// Copying blocks of bytes. Not installed.
#ifndef VELMORA_PLATFORM_COPY_BYTES_H
#define VELMORA_PLATFORM_COPY_BYTES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmora {

// Copies n bytes like memcpy, for blocks of any size. glibc's memcpy
// copies blocks from a few KiB on with "rep movsb", which on some x86 CPUs
// (measured: AMD EPYC under a hypervisor) runs about 20 times slower when
// the destination lies 1 to 31 bytes past the source modulo 64, and a
// byte run's bytes, 14 bytes into a frame, meet a malloc'd source there as
// often as not. Pieces of 2 KiB stay on memcpy's vector path, as fast at
// every alignment.
inline void CopyBytes(void *dst, const void *src, size_t n) {
  constexpr size_t kPiece = 2048;
  auto *d = static_cast<uint8_t *>(dst);
  const auto *s = static_cast<const uint8_t *>(src);
  while (n > kPiece) {
    std::memcpy(d, s, kPiece);
    d += kPiece;
    s += kPiece;
    n -= kPiece;
  }
  std::memcpy(d, s, n);
}

}  // namespace velmora

#endif
