// A pretrained sentence encoder from the hub's cache: a BERT-style
// transformer (config.json, model.safetensors) over the unigram tokenizer of
// its tokenizer.json, the sentence vector the mean of its last layer's token
// vectors (the pooling its sentence-transformers card defines), scaled to
// unit length. Runs on libtorch, in inference mode.
#ifndef VELMORA_AGENTS_NLU_SENTENCE_ENCODER_H
#define VELMORA_AGENTS_NLU_SENTENCE_ENCODER_H

#include <memory>
#include <string>
#include <vector>

#include "sentence_vectors.h"
#include "unigram_tokenizer.h"

namespace velmora {
namespace nlu {

struct Transformer;

// The model the trained en-US classifier is built on, and the files of its
// snapshot the encoder reads (scripts/fetch-models.sh brings them).
constexpr char kSentenceEncoderRepo[] = "sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2";

class SentenceEncoder : public SentenceVectors {
 public:
  ~SentenceEncoder();
  SentenceEncoder(const SentenceEncoder &) = delete;
  SentenceEncoder &operator=(const SentenceEncoder &) = delete;

  static const std::vector<std::string> &RequiredFiles();

  // model: a repo id looked up in the hub cache at revision (a branch or a
  // snapshot id), or a snapshot folder. Null with *error when it is not
  // found or its files are not a model of this kind.
  static std::unique_ptr<SentenceEncoder> Load(const std::string &model, std::string *error,
                                               const std::string &revision = "main");
  // Load(), but one encoder for the process per model and revision while
  // anyone holds it.
  static std::shared_ptr<const SentenceEncoder> Shared(const std::string &model, std::string *error,
                                                       const std::string &revision = "main");

  // The unit-length sentence vectors of texts (one a text, dimension()
  // floats each), batch_size texts at a time.
  using SentenceVectors::Encode;
  std::vector<std::vector<float>> Encode(const std::vector<std::string> &texts, size_t batch_size = 32) const override;

  size_t dimension() const override;
  const UnigramTokenizer &tokenizer() const { return *tokenizer_; }
  // The snapshot folder's name (the hub's commit id): which model made a
  // trained file.
  const std::string &snapshot() const override { return snapshot_; }
  const std::string &name() const override { return name_; }  // as given to Load()

  // The token vectors of the last layer for one text, <s> and </s>
  // included (tokens x dimension), for tests against a reference.
  std::vector<std::vector<float>> TokenVectors(const std::string &text) const;

  static constexpr size_t kMaxTokens = 128;

  // The transformer itself (transformer.h), for the fine-tuning of its top
  // layers.
  const Transformer &transformer() const;

 private:
  struct Weights;
  SentenceEncoder() = default;
  std::unique_ptr<UnigramTokenizer> tokenizer_;
  std::unique_ptr<Weights> weights_;
  std::string snapshot_, name_;
};

}  // namespace nlu
}  // namespace velmora

#endif
