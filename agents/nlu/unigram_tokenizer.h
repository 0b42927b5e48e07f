// The sentence encoder's tokenizer, read from the hub's tokenizer.json: a
// unigram model (pieces with log probabilities; the most probable split of
// each word, found by dynamic programming) after splitting at white space,
// each word marked by a leading U+2581, the text between the model's <s> and
// </s>. The normaliser the file may carry (a compiled character map) is not
// applied: the agent hands the encoder its own normalised text.
#ifndef VELMORA_AGENTS_NLU_UNIGRAM_TOKENIZER_H
#define VELMORA_AGENTS_NLU_UNIGRAM_TOKENIZER_H

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora {
namespace nlu {

class UnigramTokenizer {
 public:
  // Null with *error when the text is not a tokenizer.json of a unigram model
  // with <s>, </s> and an unknown piece.
  static std::unique_ptr<UnigramTokenizer> Parse(const std::string &json_text, std::string *error);

  // The ids of a text, <s> first and </s> last, at most max_tokens in all
  // (the words past that are dropped).
  // With word_starts, also the index in the ids of each word's first piece
  // (one entry a word that fits).
  std::vector<int64_t> Encode(const std::string &text, size_t max_tokens,
                              std::vector<size_t> *word_starts = nullptr) const;
  // The pieces of the ids (for tests and diagnostics).
  std::string Piece(int64_t id) const;
  size_t size() const { return pieces_.size(); }

 private:
  UnigramTokenizer() = default;
  void EncodeWord(const std::string &word, std::vector<int64_t> *out) const;

  std::vector<std::string> pieces_;
  std::vector<float> scores_;
  std::unordered_map<std::string, int32_t> index_;
  size_t longest_piece_ = 0;  // bytes
  float unknown_score_ = 0.0f;
  int64_t unknown_id_ = 0, begin_id_ = 0, end_id_ = 0;
};

}  // namespace nlu
}  // namespace velmora

#endif
