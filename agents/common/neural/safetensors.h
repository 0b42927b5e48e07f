// Read-only access to a .safetensors weights file: the file is mapped (or
// its bytes held), its JSON header checked strictly, and each tensor handed
// out as a torch::Tensor over the mapping (F32, no copy) or converted to F32
// (F16, BF16). And the bytes of such a file, for a trainer to write.
#ifndef VELMORA_NEURAL_SAFETENSORS_H
#define VELMORA_NEURAL_SAFETENSORS_H

#include <torch/torch.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {
namespace neural {

// A model file that cannot be used: missing tensor, wrong shape, bad header.
class ModelError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class DType { kF32, kF16, kBF16, kF64, kI64, kI32, kI16, kI8, kU8, kBool };

struct TensorEntry {
  DType dtype;
  std::vector<int64_t> shape;
  size_t offset;  // from the start of the file
  size_t bytes;
};

class SafetensorsFile {
 public:
  // Maps and checks the file. On failure returns null and says why in *error.
  static std::shared_ptr<SafetensorsFile> Open(const std::string &path, std::string *error);
  // The same over bytes already read; name stands for the path in errors.
  static std::shared_ptr<SafetensorsFile> FromBytes(std::string bytes, const std::string &name, std::string *error);

  ~SafetensorsFile();
  SafetensorsFile(const SafetensorsFile &) = delete;
  SafetensorsFile &operator=(const SafetensorsFile &) = delete;

  const std::string &path() const { return path_; }
  const TensorEntry *Find(const std::string &name) const;
  std::vector<std::string> Names() const;
  // The "__metadata__" strings of the header (may be empty).
  const std::map<std::string, std::string> &metadata() const { return metadata_; }

  // The tensor as F32: a view over the mapping when stored as F32 (and
  // aligned), else a converted copy. A view keeps the mapping alive. Throws
  // ModelError when the tensor is missing or not floating point.
  torch::Tensor Get(const std::string &name) const;
  // Get() that also checks the shape.
  torch::Tensor Get(const std::string &name, const std::vector<int64_t> &shape) const;

  // Drops the mapped pages that lie wholly inside the tensor from the
  // process's resident memory, for a caller that has made its own copy: a
  // model converted at load then costs its converted size, not the file's
  // as well. Views from Get() stay valid (their pages are read from the file
  // again when touched). Unknown names are ignored.
  void Release(const std::string &name) const;

  // Bytes of the file that Get() hands out as views (not copied).
  size_t mapped_bytes() const { return size_; }

 private:
  struct Mapping;
  SafetensorsFile() = default;
  bool Parse(std::string *error);

  std::string path_;
  std::shared_ptr<Mapping> mapping_;
  const uint8_t *data_ = nullptr;
  size_t size_ = 0;
  std::map<std::string, TensorEntry> tensors_;
  std::map<std::string, std::string> metadata_;
};

// The bytes of a safetensors file of the tensors (stored as F32, in the
// order of their names) and metadata strings: the same tensors give the
// same bytes. Throws ModelError for a tensor that is not floating point.
std::string SafetensorsBytes(const std::map<std::string, torch::Tensor> &tensors,
                             const std::map<std::string, std::string> &metadata);

}  // namespace neural
}  // namespace velmora

#endif
