/*
 * Fine-tunes the upper layers of a sentence encoder together with a head that predicts a text's
 * intent and, when the examples have tags, one that predicts each word's tag. The layers below
 * stay as they are, so their output is computed once per text and kept in memory, and the epochs
 * run only the tuned copies on it. Batches orders each epoch from one seeded generator, and
 * Serialize packs layers, heads and metadata into safetensors bytes. Classes and tags are sorted
 * before an index is taken: the indices are the heads' rows, and TrainedModel finds an intent by
 * binary search.
 */
#include "intent_encoder_training.h"

#include <torch/torch.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>

#include "intent_encoder.h"
#include "safetensors.h"
#include "sentence_encoder.h"
#include "stopwatch.h"
#include "text_normalizer.h"
#include "torch_runtime.h"
#include "transformer.h"

namespace velmora {
namespace nlu {

namespace {

// The products' threads while fine-tuning, whatever the machine: a fixed
// count keeps the sums in the same order (the same bytes on every run), and
// two is what the build is given.
constexpr int kTrainingThreads = 2;

// Texts of about the same length share a batch (less padding); the
// batches come in a shuffled order.
std::vector<std::vector<size_t>> Batches(const std::vector<size_t> &lengths, size_t batch_size, std::mt19937 *rng) {
  std::vector<size_t> order(lengths.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Shuffled by hand: the standard fixes the numbers mt19937 gives but not how std::shuffle uses
  // them, so here the order follows from the seed alone.
  for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[(*rng)() % i]);
  // Sorting only inside windows of 50 batches keeps lengths close while the texts that share a
  // batch still change from epoch to epoch. batch_size must not be 0, or the loops below would not
  // advance.
  const size_t window = batch_size * 50;
  std::vector<std::vector<size_t>> batches;
  for (size_t start = 0; start < order.size(); start += window) {
    const size_t end = std::min(order.size(), start + window);
    std::stable_sort(order.begin() + static_cast<long>(start), order.begin() + static_cast<long>(end),
                     [&lengths](size_t a, size_t b) { return lengths[a] < lengths[b]; });
    // The window is a multiple of batch_size, so only the very last batch can be short and the
    // count is the number of texts over batch_size, rounded up. The learning rate schedule counts
    // on that.
    for (size_t b = start; b < end; b += batch_size)
      batches.emplace_back(order.begin() + static_cast<long>(b),
                           order.begin() + static_cast<long>(std::min(end, b + batch_size)));
  }
  // Without this second shuffle each window would run from its shortest texts to its longest.
  for (size_t i = batches.size(); i > 1; --i) std::swap(batches[i - 1], batches[(*rng)() % i]);
  return batches;
}

// Safetensors metadata holds only strings, so a list is stored as one string with a newline after
// each item.
std::string Lines(const std::vector<std::string> &items) {
  std::string out;
  for (const std::string &item : items) out += item + "\n";
  return out;
}

// Four decimals: 0.35 becomes "0.3500", and a weight of 0.00004 would be stored as zero.
std::string Number(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.4f", value);
  return text;
}

std::string Serialize(const std::string &encoder, const std::string &snapshot, size_t first_layer, size_t layers,
                      std::vector<TransformerLayer> &tuned, const torch::Tensor &head_w, const torch::Tensor &head_b,
                      const std::vector<std::string> &classes, double weight, const torch::Tensor &tag_w,
                      const torch::Tensor &tag_b, const std::vector<std::string> &tags, double tag_weight) {
  std::map<std::string, torch::Tensor> tensors;
  // Layers are named by their place in the whole encoder: with first_layer 4, tuned[1] is saved
  // under "encoder.layer.5.".
  for (size_t i = 0; i < tuned.size(); ++i)
    for (auto &[name, tensor] : tuned[i].Named())
      tensors["encoder.layer." + std::to_string(first_layer + i) + "." + name] = *tensor;
  tensors["head.weight"] = head_w;
  tensors["head.bias"] = head_b;
  std::map<std::string, std::string> metadata = {{"format", kIntentEncoderFormat},
                                                 {"encoder", encoder},
                                                 {"snapshot", snapshot},
                                                 {"first_layer", std::to_string(first_layer)},
                                                 {"layers", std::to_string(layers)},
                                                 {"classes", Lines(classes)},
                                                 {"weight", Number(weight)}};
  // Without tags the tag tensors are one-row placeholders, so they are left out.
  if (!tags.empty()) {
    tensors["tag_head.weight"] = tag_w;
    tensors["tag_head.bias"] = tag_b;
    metadata["tags"] = Lines(tags);
    metadata["tag_weight"] = Number(tag_weight);
  }
  return neural::SafetensorsBytes(tensors, metadata);
}

}  // namespace

// Every failure returns before the first epoch, so *bytes is then untouched. The result is the
// model after the last epoch, not the best of them.
bool TrainIntentEncoder(const std::string &encoder_name, const std::string &revision,
                        const std::vector<IntentText> &examples, const IntentEncoderSettings &settings,
                        std::string *bytes, std::string *error, const IntentEncoderEpoch &after_epoch) {
  std::shared_ptr<const SentenceEncoder> encoder = SentenceEncoder::Shared(encoder_name, error, revision);
  if (!encoder) return false;
  const Transformer &model = encoder->transformer();
  // Zero means all layers. A smaller number cuts the encoder short: the layers above are neither
  // run nor saved.
  const size_t layers = settings.layers ? settings.layers : model.layers.size();
  if (layers > model.layers.size() || settings.tuned_layers < 1 || settings.tuned_layers > layers) {
    *error = "cannot tune " + std::to_string(settings.tuned_layers) + " of " + std::to_string(layers) +
             " of the encoder's " + std::to_string(model.layers.size()) + " layers";
    return false;
  }
  if (examples.empty() || settings.batch_size < 1 || settings.epochs < 1) {
    *error = "nothing to train";
    return false;
  }
  // The checks above keep this from wrapping below zero. With 6 layers of which 2 are tuned, it is
  // 4: layers 0 to 3 are frozen, 4 and 5 are trained.
  const size_t first_layer = layers - settings.tuned_layers;
  neural::UseBlasThreads(kTrainingThreads);
  // Torch's own loops stay on one thread beside the BLAS products. The setting is not put back on
  // return.
  torch::set_num_threads(1);
  std::vector<std::string> classes;
  for (const IntentText &ex : examples) classes.push_back(ex.intent);
  std::sort(classes.begin(), classes.end());
  classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
  std::vector<int64_t> labels;
  // A label is the intent's index in the sorted list: intents "b", "a", "b" give classes "a", "b"
  // and labels 1, 0, 1.
  for (const IntentText &ex : examples)
    labels.push_back(std::lower_bound(classes.begin(), classes.end(), ex.intent) - classes.begin());

  // The tag head, when the texts have tags: its classes, and each text's
  // tag indices, one a word that fits the encoder.
  std::vector<std::string> tags;
  for (const IntentText &ex : examples) tags.insert(tags.end(), ex.tags.begin(), ex.tags.end());
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  std::vector<std::vector<int64_t>> word_tags(examples.size());
  std::vector<std::vector<size_t>> word_starts(examples.size());

  Stopwatch stopwatch;
  // The frozen layers' output for every text, its real tokens only,
  // computed in batches of texts of one length.
  std::vector<torch::Tensor> inputs(examples.size());
  std::vector<size_t> lengths(examples.size());
  {
    // No graph is recorded for the frozen layers. Autograd cannot save tensors made in this mode
    // for a backward pass, so the training loop copies them into new ones.
    torch::InferenceMode guard;
    std::vector<std::vector<int64_t>> ids(examples.size());
    for (size_t i = 0; i < examples.size(); ++i) {
      ids[i] = encoder->tokenizer().Encode(examples[i].text, SentenceEncoder::kMaxTokens, &word_starts[i]);
      lengths[i] = ids[i].size();
      if (tags.empty()) continue;
      const std::vector<std::string> &text_tags = examples[i].tags;
      // One tagged example makes tags compulsory for all: a text with words but no tags fails here
      // too. Words are counted as SplitSpaces cuts them, so the texts should be normalised
      // already.
      if (text_tags.size() != SplitSpaces(examples[i].text).size()) {
        *error = "\"" + examples[i].text + "\" has " + std::to_string(text_tags.size()) + " tags, not one a word";
        return false;
      }
      // Words past the token limit have no start, so their tags are dropped, and both lists stay
      // the same length.
      word_starts[i].resize(std::min(word_starts[i].size(), text_tags.size()));
      for (size_t w = 0; w < word_starts[i].size(); ++w)
        word_tags[i].push_back(std::lower_bound(tags.begin(), tags.end(), text_tags[w]) - tags.begin());
    }
    std::vector<size_t> order(examples.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The two stable sorts together order by length and, within a length, by token ids. The
    // batches thus depend on what the texts are, not on where they stand in examples.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ids[a] < ids[b]; });
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return lengths[a] < lengths[b]; });
    for (size_t b = 0; b < order.size(); b += 64) {
      std::vector<std::vector<int64_t>> batch;
      for (size_t j = b; j < std::min(order.size(), b + 64); ++j) batch.push_back(ids[order[j]]);
      torch::Tensor id_tensor, mask;
      PadBatch(batch, &id_tensor, &mask);
      torch::Tensor x = model.Run(model.Embed(id_tensor), Transformer::AttentionBias(mask), 0, first_layer);
      // Cuts the padding off again. narrow gives only a view, which would keep the whole padded
      // batch in memory, hence the clone.
      for (size_t j = 0; j < batch.size(); ++j)
        inputs[order[b + j]] = x[static_cast<int64_t>(j)].narrow(0, 0, static_cast<int64_t>(batch[j].size())).clone();
    }
  }
  fprintf(stderr, "intent encoder: %zu texts through the %zu frozen layers in %.1f s\n", examples.size(), first_layer,
          stopwatch.Lap());

  // Gradients are needed here even if the caller has switched them off.
  torch::AutoGradMode grad(true);
  // Covers the heads' random start and the dropout, so it must come before both; the batch order
  // has its own generator.
  torch::manual_seed(settings.seed);
  std::vector<TransformerLayer> tuned;
  std::vector<torch::Tensor> layer_params;
  for (size_t i = first_layer; i < layers; ++i) {
    // The optimizer writes into its tensors in place, so it is given copies and not the shared
    // encoder's layers.
    tuned.push_back(model.layers[i].Copy());
    for (auto &[name, tensor] : tuned.back().Named()) {
      tensor->set_requires_grad(true);
      // A torch tensor is a handle to shared storage: the optimizer's steps on this one show in
      // tuned, which the forward pass and Serialize read.
      layer_params.push_back(*tensor);
    }
  }
  const int64_t class_count = static_cast<int64_t>(classes.size());
  // The gradient flag is set after the scaling. Set before, it would make head_w the result of an
  // operation and not a leaf, which the optimizer refuses.
  torch::Tensor head_w = (torch::randn({class_count, model.hidden}) * 0.02).set_requires_grad(true);
  torch::Tensor head_b = torch::zeros({class_count}).set_requires_grad(true);
  const int64_t tag_count = static_cast<int64_t>(tags.size());
  // At least one row even without tags, to avoid an empty tensor; that placeholder is neither
  // trained nor saved.
  torch::Tensor tag_w = (torch::randn({std::max<int64_t>(tag_count, 1), model.hidden}) * 0.02).set_requires_grad(true);
  torch::Tensor tag_b = torch::zeros({std::max<int64_t>(tag_count, 1)}).set_requires_grad(true);
  std::vector<torch::Tensor> head_params = {head_w, head_b};
  if (tag_count > 0) head_params.insert(head_params.end(), {tag_w, tag_b});
  std::vector<torch::optim::OptimizerParamGroup> groups;
  // The order matters: the loop sets the learning rates by index, 0 for the layers and 1 for the
  // heads.
  groups.emplace_back(layer_params, std::make_unique<torch::optim::AdamWOptions>(settings.learning_rate));
  groups.emplace_back(head_params, std::make_unique<torch::optim::AdamWOptions>(settings.head_learning_rate));
  torch::optim::AdamW optimizer(std::move(groups), torch::optim::AdamWOptions(settings.learning_rate).weight_decay(0.01));

  std::mt19937 rng(static_cast<uint32_t>(settings.seed));
  // Rounded up to match Batches: 100 texts in batches of 32 make 4 steps.
  const size_t steps_per_epoch = (examples.size() + settings.batch_size - 1) / settings.batch_size;
  const double total_steps = static_cast<double>(steps_per_epoch) * settings.epochs;
  size_t step = 0;
  for (int epoch = 1; epoch <= settings.epochs; ++epoch) {
    double loss_sum = 0.0;
    size_t seen = 0;
    for (const std::vector<size_t> &batch : Batches(lengths, settings.batch_size, &rng)) {
      // Both rates fall in a straight line over the whole training. With 20 steps in all the
      // factor goes from 1.0 to 0.05, so the last step still learns.
      const double left = 1.0 - static_cast<double>(step++) / total_steps;
      static_cast<torch::optim::AdamWOptions &>(optimizer.param_groups()[0].options()).lr(settings.learning_rate * left);
      static_cast<torch::optim::AdamWOptions &>(optimizer.param_groups()[1].options())
          .lr(settings.head_learning_rate * left);
      size_t longest = 0;
      for (size_t i : batch) longest = std::max(longest, lengths[i]);
      const int64_t count = static_cast<int64_t>(batch.size());
      torch::Tensor x = torch::zeros({count, static_cast<int64_t>(longest), model.hidden});
      torch::Tensor mask = torch::zeros({count, static_cast<int64_t>(longest)}, torch::kLong);
      std::vector<int64_t> batch_labels, word_at, batch_word_tags;
      for (int64_t j = 0; j < count; ++j) {
        const size_t i = batch[static_cast<size_t>(j)];
        // Indexing and narrow give views, so this writes into x itself; positions past the text's
        // length stay zero, in the mask too.
        x[j].narrow(0, 0, static_cast<int64_t>(lengths[i])).copy_(inputs[i]);
        mask[j].narrow(0, 0, static_cast<int64_t>(lengths[i])).fill_(1);
        batch_labels.push_back(labels[i]);
        for (size_t w = 0; w < word_tags[i].size(); ++w) {
          // The position in the batch once its rows are laid end to end: with longest 10, a word
          // starting at token 3 of text 2 is at 23.
          word_at.push_back(j * static_cast<int64_t>(longest) + static_cast<int64_t>(word_starts[i][w]));
          batch_word_tags.push_back(word_tags[i][w]);
        }
      }
      const torch::Tensor bias = Transformer::AttentionBias(mask);
      for (const TransformerLayer &layer : tuned) x = model.Step(layer, x, bias);
      // The functional form knows no training mode, so dropout is asked for outright.
      torch::Tensor pooled = torch::dropout(MeanPool(x, mask), settings.dropout, /*train=*/true);
      torch::Tensor loss = torch::nn::functional::cross_entropy(torch::linear(pooled, head_w, head_b),
                                                                torch::tensor(batch_labels, torch::kLong));
      // Skipped when the batch has no tagged words, as a mean loss over nothing is NaN and would
      // spoil the weights.
      if (!word_at.empty()) {
        // Each word's first piece, of the same layers' output.
        torch::Tensor words = x.reshape({-1, model.hidden}).index_select(0, torch::tensor(word_at, torch::kLong));
        words = torch::dropout(words, settings.dropout, /*train=*/true);
        // Both losses are means, one over texts and one over words, and count equally; the shared
        // layers learn from their sum.
        loss = loss + torch::nn::functional::cross_entropy(torch::linear(words, tag_w, tag_b),
                                                           torch::tensor(batch_word_tags, torch::kLong));
      }
      // Torch adds new gradients to the old ones, so the last step's must be cleared before
      // backward.
      optimizer.zero_grad();
      loss.backward();
      optimizer.step();
      // The loss is a mean over the batch; multiplying by its size keeps a short last batch from
      // weighing too much in the figure printed. The tag loss is part of it.
      loss_sum += loss.item<double>() * static_cast<double>(count);
      seen += batch.size();
    }
    fprintf(stderr, "intent encoder: epoch %d, mean loss %.4f, %.1f s\n", epoch, loss_sum / static_cast<double>(seen),
            stopwatch.Lap());
    // Without a callback the model is serialized just once, after the last epoch.
    if (after_epoch || epoch == settings.epochs) {
      torch::NoGradGuard no_grad;
      *bytes = Serialize(encoder->name(), encoder->snapshot(), first_layer, layers, tuned, head_w, head_b, classes,
                         settings.weight, tag_w, tag_b, tags, settings.tag_weight);
      // The next epoch overwrites *bytes, so a callback that wants to keep this state must copy
      // it.
      if (after_epoch) after_epoch(epoch, *bytes);
    }
  }
  return true;
}

}  // namespace nlu
}  // namespace velmora
