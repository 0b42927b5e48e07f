/*
 * Turns a safetensors file, mapped or held in memory, into float tensors, and builds such files as
 * byte strings. Open() and FromBytes() both place the bytes in a shared Mapping, point data_ and
 * size_ at them and run Parse(), which checks the header and fills the entry table; a file that
 * fails is dropped and the caller gets null. Get() and Release() rely on those checks and do not
 * test bounds again. Views from Get() share the Mapping, so they can outlive the SafetensorsFile.
 */
#include "safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

namespace velmora {
namespace neural {

namespace {

// The format caps its header at 100 MB; anything larger is not a real file.
constexpr uint64_t kMaxHeaderBytes = 100u * 1024u * 1024u;
constexpr size_t kMaxRank = 8;

struct DTypeName {
  const char *name;
  DType dtype;
  size_t size;
};

// Types that Parse() accepts in a header. Get() hands out only F32, F16 and BF16; an entry of
// another type can still be looked up with Find().
constexpr DTypeName kDTypes[] = {
    {"F32", DType::kF32, 4}, {"F16", DType::kF16, 2}, {"BF16", DType::kBF16, 2},
    {"F64", DType::kF64, 8}, {"I64", DType::kI64, 8}, {"I32", DType::kI32, 4},
    {"I16", DType::kI16, 2}, {"I8", DType::kI8, 1},   {"U8", DType::kU8, 1},
    {"BOOL", DType::kBool, 1},
};

const DTypeName *LookUpDType(const std::string &name) {
  for (const auto &d : kDTypes)
    if (name == d.name) return &d;
  return nullptr;
}

const char *DTypeText(DType dtype) {
  for (const auto &d : kDTypes)
    if (d.dtype == dtype) return d.name;
  return "?";
}

std::string ShapeText(const std::vector<int64_t> &shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace

// Owns the bytes behind data_, in one of two forms. For FromBytes() address stays MAP_FAILED, so
// the destructor unmaps nothing and the string frees itself.
struct SafetensorsFile::Mapping {
  void *address = MAP_FAILED;
  size_t length = 0;
  std::string bytes;  // instead of a mapping, for FromBytes()
  ~Mapping() {
    if (address != MAP_FAILED) munmap(address, length);
  }
};

SafetensorsFile::~SafetensorsFile() = default;

std::shared_ptr<SafetensorsFile> SafetensorsFile::Open(const std::string &path, std::string *error) {
  std::shared_ptr<SafetensorsFile> file(new SafetensorsFile());
  file->path_ = path;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + strerror(errno);
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    close(fd);
    return nullptr;
  }
  if (st.st_size < 8) {
    *error = path + ": too short for a safetensors file (" + std::to_string(st.st_size) + " bytes)";
    close(fd);
    return nullptr;
  }
  auto mapping = std::make_shared<Mapping>();
  mapping->length = static_cast<size_t>(st.st_size);
  mapping->address = mmap(nullptr, mapping->length, PROT_READ, MAP_PRIVATE, fd, 0);
  // close() may change errno, so mmap's value is saved first. The mapping stays usable once the
  // descriptor is closed.
  int map_errno = errno;
  close(fd);
  if (mapping->address == MAP_FAILED) {
    *error = path + ": cannot map: " + strerror(map_errno);
    return nullptr;
  }
  file->mapping_ = mapping;
  file->data_ = static_cast<const uint8_t *>(mapping->address);
  file->size_ = mapping->length;
  if (!file->Parse(error)) {
    *error = path + ": " + *error;
    return nullptr;
  }
  return file;
}

std::shared_ptr<SafetensorsFile> SafetensorsFile::FromBytes(std::string bytes, const std::string &name,
                                                             std::string *error) {
  if (bytes.size() < 8) {
    *error = name + ": too short for a safetensors file (" + std::to_string(bytes.size()) + " bytes)";
    return nullptr;
  }
  std::shared_ptr<SafetensorsFile> file(new SafetensorsFile());
  file->path_ = name;
  auto held = std::make_shared<Mapping>();
  held->bytes = std::move(bytes);
  file->mapping_ = held;
  // Taken from the string in its final place: moving a short string can change the address of its
  // characters, so a pointer taken before the move could dangle.
  file->data_ = reinterpret_cast<const uint8_t *>(held->bytes.data());
  file->size_ = held->bytes.size();
  if (!file->Parse(error)) {
    *error = name + ": " + *error;
    return nullptr;
  }
  return file;
}

bool SafetensorsFile::Parse(std::string *error) {
  uint64_t header_bytes = 0;
  // Starts at the highest byte: a prefix of 0x10, 0x01 and six zero bytes gives 0x0110, or 272.
  for (int i = 7; i >= 0; --i) header_bytes = (header_bytes << 8) | data_[i];  // little endian
  // Both callers refuse fewer than 8 bytes, so the subtraction cannot wrap. A file of 100 bytes
  // allows a header of at most 92.
  if (header_bytes > kMaxHeaderBytes || header_bytes > size_ - 8) {
    *error = "header length " + std::to_string(header_bytes) + " does not fit the file of " +
             std::to_string(size_) + " bytes";
    return false;
  }
  const char *header = reinterpret_cast<const char *>(data_ + 8);
  nlohmann::json json = nlohmann::json::parse(header, header + header_bytes, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    *error = "header is not a JSON object";
    return false;
  }
  const size_t data_start = 8 + static_cast<size_t>(header_bytes);
  const size_t data_bytes = size_ - data_start;
  for (const auto &item : json.items()) {
    const std::string &name = item.key();
    const nlohmann::json &value = item.value();
    if (name == "__metadata__") {
      if (!value.is_object()) {
        *error = "__metadata__ is not an object";
        return false;
      }
      for (const auto &m : value.items())
        if (m.value().is_string()) metadata_[m.key()] = m.value().get<std::string>();
      continue;
    }
    auto bad = [&](const std::string &why) {
      *error = "tensor \"" + name + "\": " + why;
      return false;
    };
    if (!value.is_object()) return bad("entry is not an object");
    auto dtype_it = value.find("dtype");
    auto shape_it = value.find("shape");
    auto offsets_it = value.find("data_offsets");
    if (dtype_it == value.end() || !dtype_it->is_string()) return bad("no dtype");
    const DTypeName *dtype = LookUpDType(dtype_it->get<std::string>());
    if (!dtype) return bad("unknown dtype " + dtype_it->get<std::string>());
    if (shape_it == value.end() || !shape_it->is_array()) return bad("no shape");
    if (shape_it->size() > kMaxRank) return bad("rank " + std::to_string(shape_it->size()) + " too large");
    TensorEntry entry;
    entry.dtype = dtype->dtype;
    // Starting at 1 makes an empty shape a scalar of one element; a dimension of 0 makes the count
    // 0, which needs an empty span.
    uint64_t elements = 1;
    for (const auto &dim : *shape_it) {
      // The JSON parser keeps non-negative integers as unsigned, so this turns away negative and
      // fractional sizes.
      if (!dim.is_number_unsigned()) return bad("shape holds a value that is not a size");
      uint64_t d = dim.get<uint64_t>();
      // The first test keeps the cast to int64_t exact; the second stops a wrapped product from
      // matching a small span.
      if (d > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
          __builtin_mul_overflow(elements, d, &elements))
        return bad("shape overflows");
      entry.shape.push_back(static_cast<int64_t>(d));
    }
    if (offsets_it == value.end() || !offsets_it->is_array() || offsets_it->size() != 2 ||
        !(*offsets_it)[0].is_number_unsigned() || !(*offsets_it)[1].is_number_unsigned())
      return bad("data_offsets is not a pair of sizes");
    uint64_t begin = (*offsets_it)[0].get<uint64_t>();
    uint64_t end = (*offsets_it)[1].get<uint64_t>();
    if (begin > end || end > data_bytes)
      return bad("data_offsets [" + std::to_string(begin) + ", " + std::to_string(end) +
                 ") outside the data of " + std::to_string(data_bytes) + " bytes");
    // Shape [2, 3] of F32 has 6 elements of 4 bytes, so only a span of 24 bytes passes. The exact
    // match lets Get() build a tensor from the shape without reading past the span.
    uint64_t expected = 0;
    if (__builtin_mul_overflow(elements, static_cast<uint64_t>(dtype->size), &expected) ||
        expected != end - begin)
      return bad("shape " + ShapeText(entry.shape) + " of " + dtype->name + " does not match its " +
                 std::to_string(end - begin) + " bytes");
    // Offsets in the header count from the end of the header; the stored one counts from the start
    // of the file, as Get() and Release() add it to data_.
    entry.offset = data_start + static_cast<size_t>(begin);
    entry.bytes = static_cast<size_t>(end - begin);
    tensors_.emplace(name, std::move(entry));
  }
  return true;
}

const TensorEntry *SafetensorsFile::Find(const std::string &name) const {
  auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

std::vector<std::string> SafetensorsFile::Names() const {
  std::vector<std::string> names;
  names.reserve(tensors_.size());
  for (const auto &t : tensors_) names.push_back(t.first);
  return names;
}

torch::Tensor SafetensorsFile::Get(const std::string &name) const {
  const TensorEntry *entry = Find(name);
  if (!entry) throw ModelError(path_ + ": no tensor \"" + name + "\"");
  torch::ScalarType stored;
  size_t element = 0;
  switch (entry->dtype) {
    case DType::kF32: stored = torch::kFloat32; element = 4; break;
    case DType::kF16: stored = torch::kFloat16; element = 2; break;
    case DType::kBF16: stored = torch::kBFloat16; element = 2; break;
    default:
      throw ModelError(path_ + ": tensor \"" + name + "\" is " + DTypeText(entry->dtype) +
                       ", not floating point");
  }
  void *address = const_cast<uint8_t *>(data_ + entry->offset);  // read only: the mapping is PROT_READ
  auto options = torch::TensorOptions().dtype(stored);
  // Typed reads need an address that is a multiple of the element size. A header of 61 bytes
  // starts the data at 69, for example, so an F32 tensor at offset 0 would be misaligned.
  if (reinterpret_cast<uintptr_t>(address) % element != 0) {
    // A misaligned span: copy it into aligned memory before it is read.
    torch::Tensor copy = torch::empty(entry->shape, options);
    if (entry->bytes) std::memcpy(copy.data_ptr(), address, entry->bytes);
    return copy.to(torch::kFloat32);
  }
  // The deleter holds this reference, so the bytes stay until the last tensor sharing the view's
  // storage is gone. For F16 and BF16 the conversion makes a new tensor, and the view ends with
  // this call.
  std::shared_ptr<Mapping> keep = mapping_;
  torch::Tensor view =
      torch::from_blob(address, entry->shape, [keep](void *) mutable { keep.reset(); }, options);
  return stored == torch::kFloat32 ? view : view.to(torch::kFloat32);
}

void SafetensorsFile::Release(const std::string &name) const {
  const TensorEntry *entry = Find(name);
  if (!entry) return;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data_ + entry->offset);
  // The start is rounded up and the end down, so pages shared with a neighbouring tensor or the
  // header are left alone. With 4096-byte pages, a span from 5000 to 15000 gives 8192 to 12288,
  // one page; a span that covers no whole page leaves last no greater than first, and nothing is
  // done.
  const uintptr_t first = (begin + page - 1) / page * page;
  const uintptr_t last = (begin + entry->bytes) / page * page;
  // Advice only: a mapping the kernel cannot advise stays resident.
  if (last > first) madvise(reinterpret_cast<void *>(first), last - first, MADV_DONTNEED);
}

torch::Tensor SafetensorsFile::Get(const std::string &name, const std::vector<int64_t> &shape) const {
  const TensorEntry *entry = Find(name);
  // A missing name passes this test and is reported by the Get() below.
  if (entry && entry->shape != shape)
    throw ModelError(path_ + ": tensor \"" + name + "\" has shape " + ShapeText(entry->shape) + ", expected " +
                     ShapeText(shape));
  return Get(name);
}

std::string SafetensorsBytes(const std::map<std::string, torch::Tensor> &tensors,
                             const std::map<std::string, std::string> &metadata) {
  nlohmann::json header = nlohmann::json::object();
  if (!metadata.empty()) header["__metadata__"] = metadata;
  std::vector<torch::Tensor> stored;
  size_t offset = 0;
  // The map's order fixes both the header offsets and the order of stored, which the data loop
  // follows. Tensors of 6 and 2 elements get [0, 24] and [24, 32].
  for (const auto &[name, tensor] : tensors) {
    if (!tensor.is_floating_point()) throw ModelError("tensor \"" + name + "\" is not floating point");
    torch::Tensor t = tensor.detach().to(torch::kFloat32).contiguous();
    const size_t bytes = static_cast<size_t>(t.numel()) * 4;
    header[name] = {{"dtype", "F32"}, {"shape", t.sizes().vec()}, {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
    stored.push_back(std::move(t));
  }
  // JSON parsers skip trailing spaces, and the length prefix counts them. 50 bytes of text get 6
  // spaces, so the data starts at 8 + 56 = 64; 56 bytes get none.
  std::string text = header.dump();
  // The data starts 8-aligned, so that a reader can use it in place.
  text.append((8 - (8 + text.size()) % 8) % 8, ' ');
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>((text.size() >> (8 * i)) & 0xff);
  out += text;
  out.reserve(out.size() + offset);
  for (const torch::Tensor &t : stored)
    out.append(static_cast<const char *>(t.data_ptr()), static_cast<size_t>(t.numel()) * 4);
  return out;
}

}  // namespace neural
}  // namespace velmora
