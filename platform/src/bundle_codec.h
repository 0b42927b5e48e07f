// Binary encoding of bundles, used by the parcel encoding. Not installed.
#ifndef VELMORA_PLATFORM_BUNDLE_CODEC_H
#define VELMORA_PLATFORM_BUNDLE_CODEC_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bundle.h"

namespace velmora {

// Appends the encoding of b to out.
void BundleEncode(const bundle *b, std::vector<uint8_t> *out);

// The size of the encoding of b, and the encoding written to out, which
// has room for exactly that many bytes.
size_t BundleEncodedSize(const bundle *b);
void BundleEncodeTo(const bundle *b, uint8_t *out);

// Decodes exactly size bytes; nullptr when they are not one well-formed
// bundle (every length is checked against what is left, keys are unique,
// non-empty and NUL-free, string values hold no NUL).
bundle *BundleDecode(const uint8_t *data, size_t size);

// True when BundleDecode would accept the bytes; allocates at most a key
// table smaller than the input.
bool BundleValid(const uint8_t *data, size_t size);

// Decodes bytes already known to be one well-formed bundle (BundleValid
// accepted them, or BundleEncode wrote them) without checking them again;
// nullptr only when memory runs out.
bundle *BundleDecodeValid(const uint8_t *data, size_t size);

}  // namespace velmora

#endif
