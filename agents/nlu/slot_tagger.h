// The slot tagger: an averaged perceptron that gives each word of an
// utterance a BIO tag, left to right, from the features of slot_features.h.
// I-x only follows B-x or I-x. Training is deterministic: the same examples,
// epochs and seed give the same model, byte for byte.
#ifndef VELMORA_AGENTS_NLU_SLOT_TAGGER_H
#define VELMORA_AGENTS_NLU_SLOT_TAGGER_H

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "annotated_text.h"

namespace velmora {
namespace nlu {

class SlotTagger {
 public:
  // Reads the text form Serialize() writes. Null with *error on anything
  // else (wrong header, a tag index out of range, a number that is not one).
  static std::unique_ptr<SlotTagger> Parse(const std::string &text, std::string *error);
  // Trains on the examples (their intents are the intent feature).
  static std::unique_ptr<SlotTagger> Train(const std::vector<Example> &examples, int epochs, uint32_t seed);

  std::string Serialize() const;
  // added, when given, holds scores to add to the model's at the first
  // words (one entry a word, one score a tag of tags(); fewer entries than
  // words leave the rest as they are).
  std::vector<std::string> Tag(const std::vector<std::string> &words, const std::string &intent,
                               const std::vector<std::vector<float>> *added = nullptr) const;
  size_t tag_count() const { return tags_.size(); }
  const std::vector<std::string> &tags() const { return tags_; }

 private:
  using Weights = std::vector<std::pair<uint16_t, float>>;  // (tag, weight), tags ascending
  // Index of the best tag allowed after previous (scores per tag).
  size_t Best(const std::vector<float> &scores, const std::string &previous) const;

  std::vector<std::string> tags_;  // tags_[0] is "O"
  std::unordered_map<std::string, Weights> weights_;
};

}  // namespace nlu
}  // namespace velmora

#endif
