// The BERT-style transformer under the sentence encoder, on libtorch: the
// embeddings, the layers, and one layer's step, written once for both the
// encoder's inference and the fine-tuning of its top layers (whose tensors
// then require gradients). Internal to the encoder and its trainer.
#ifndef VELMORA_AGENTS_NLU_TRANSFORMER_H
#define VELMORA_AGENTS_NLU_TRANSFORMER_H

#include <torch/torch.h>

#include <string>
#include <vector>

namespace velmora {
namespace nlu {

struct TransformerLayer {
  torch::Tensor q_w, q_b, k_w, k_b, v_w, v_b, o_w, o_b, ln1_w, ln1_b, up_w, up_b, down_w, down_b, ln2_w, ln2_b;

  // The tensors with their names in the model file, after
  // "encoder.layer.<i>.", in a fixed order.
  std::vector<std::pair<std::string, torch::Tensor *>> Named();
  // The same tensors as copies that own their memory (not views of a
  // mapped file), for training or for replacing.
  TransformerLayer Copy() const;
};

struct Transformer {
  int64_t hidden = 0, heads = 0;
  double eps = 1e-12;
  torch::Tensor words, position, type, ln_w, ln_b;
  std::vector<TransformerLayer> layers;

  // ids, mask: batch x tokens (int64); the embeddings' output.
  torch::Tensor Embed(const torch::Tensor &ids) const;
  // The additive attention bias of a mask: padding is never attended to.
  static torch::Tensor AttentionBias(const torch::Tensor &mask);
  // One layer's output for its input x (batch x tokens x hidden).
  torch::Tensor Step(const TransformerLayer &layer, const torch::Tensor &x, const torch::Tensor &bias) const;
  // Layers [first, last) over x.
  torch::Tensor Run(torch::Tensor x, const torch::Tensor &bias, size_t first, size_t last) const;
};

// The token ids of texts padded to the longest (batch x tokens, int64) and
// the mask of the real ones.
void PadBatch(const std::vector<std::vector<int64_t>> &ids, torch::Tensor *id_tensor, torch::Tensor *mask);

// The mean of the token vectors that the mask keeps (batch x hidden).
torch::Tensor MeanPool(const torch::Tensor &tokens, const torch::Tensor &mask);

}  // namespace nlu
}  // namespace velmora

#endif
