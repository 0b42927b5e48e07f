/*
 * Computes a BERT-style encoder with libtorch calls on plain weight tensors. Token ids become
 * vectors in Embed, Run takes them through a range of layers by way of Step, and MeanPool reduces
 * them to one vector a sentence. The same padding mask serves twice: as the additive bias from
 * AttentionBias that Run needs, and as the weights of the mean.
 */
#include "transformer.h"

#include <cmath>

namespace velmora {
namespace nlu {

// The pointers lead into this very layer, so they must not outlive it.
std::vector<std::pair<std::string, torch::Tensor *>> TransformerLayer::Named() {
  return {{"attention.self.query.weight", &q_w},     {"attention.self.query.bias", &q_b},
          {"attention.self.key.weight", &k_w},       {"attention.self.key.bias", &k_b},
          {"attention.self.value.weight", &v_w},     {"attention.self.value.bias", &v_b},
          {"attention.output.dense.weight", &o_w},   {"attention.output.dense.bias", &o_b},
          {"attention.output.LayerNorm.weight", &ln1_w}, {"attention.output.LayerNorm.bias", &ln1_b},
          {"intermediate.dense.weight", &up_w},      {"intermediate.dense.bias", &up_b},
          {"output.dense.weight", &down_w},          {"output.dense.bias", &down_b},
          {"output.LayerNorm.weight", &ln2_w},       {"output.LayerNorm.bias", &ln2_b}};
}

TransformerLayer TransformerLayer::Copy() const {
  TransformerLayer copy = *this;
  // Copying the struct only shares the tensors' storage; the clones make the copy independent. A
  // tensor missing from Named() would stay shared.
  for (auto &[name, tensor] : copy.Named()) *tensor = tensor->detach().clone();
  return copy;
}

torch::Tensor Transformer::Embed(const torch::Tensor &ids) const {
  const int64_t batch = ids.size(0), tokens = ids.size(1);
  // position needs at least as many rows as there are tokens, or narrow throws. Every token gets
  // type row 0.
  torch::Tensor x = words.index_select(0, ids.reshape({-1})).reshape({batch, tokens, hidden}) +
                    position.narrow(0, 0, tokens).unsqueeze(0) + type[0];
  return torch::layer_norm(x, {hidden}, ln_w, ln_b, eps);
}

torch::Tensor Transformer::AttentionBias(const torch::Tensor &mask) {
  // Mask 1 becomes 0 and mask 0 becomes -10000; the two middle dimensions broadcast over heads and
  // querying tokens.
  return (1.0 - mask.to(torch::kFloat)).mul(-1e4).reshape({mask.size(0), 1, 1, mask.size(1)});
}

torch::Tensor Transformer::Step(const TransformerLayer &l, const torch::Tensor &x, const torch::Tensor &bias) const {
  // heads must divide hidden, or the reshapes fail: 384 over 12 heads gives 32 each.
  const int64_t batch = x.size(0), tokens = x.size(1), head_size = hidden / heads;
  const double scale = 1.0 / std::sqrt(static_cast<double>(head_size));
  auto split = [&](const torch::Tensor &t) { return t.reshape({batch, tokens, heads, head_size}).transpose(1, 2); };
  torch::Tensor q = split(torch::linear(x, l.q_w, l.q_b)), k = split(torch::linear(x, l.k_w, l.k_b)),
                v = split(torch::linear(x, l.v_w, l.v_b));
  // The bias goes in before the softmax, which leaves masked tokens practically no weight.
  torch::Tensor attention = torch::softmax(torch::matmul(q, k.transpose(-1, -2)).mul(scale) + bias, -1);
  torch::Tensor context = torch::matmul(attention, v).transpose(1, 2).reshape({batch, tokens, hidden});
  torch::Tensor y = torch::layer_norm(x + torch::linear(context, l.o_w, l.o_b), {hidden}, l.ln1_w, l.ln1_b, eps);
  torch::Tensor up = torch::gelu(torch::linear(y, l.up_w, l.up_b));
  return torch::layer_norm(y + torch::linear(up, l.down_w, l.down_b), {hidden}, l.ln2_w, l.ln2_b, eps);
}

torch::Tensor Transformer::Run(torch::Tensor x, const torch::Tensor &bias, size_t first, size_t last) const {
  // last is exclusive and capped at the layer count; an empty range returns x unchanged.
  for (size_t i = first; i < last && i < layers.size(); ++i) x = Step(layers[i], x, bias);
  return x;
}

torch::Tensor MeanPool(const torch::Tensor &tokens, const torch::Tensor &mask) {
  torch::Tensor m = mask.to(torch::kFloat).unsqueeze(-1);
  // Mask 1 1 0 averages the first two tokens; an all-zero mask gives a zero vector, as the clamp
  // avoids 0/0.
  return (tokens * m).sum(1) / m.sum(1).clamp_min(1e-9);
}

}  // namespace nlu
}  // namespace velmora
