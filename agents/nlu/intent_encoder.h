// A sentence encoder with its top layers fine-tuned on a locale's intents
// and a head over its pooled vector (trained by velmora-nlu-train, read
// beside the hub's model): the probability of each intent for a text. Like
// the encoder, built in only with -DVELMORA_NLU_ENCODER.
#ifndef VELMORA_AGENTS_NLU_INTENT_ENCODER_H
#define VELMORA_AGENTS_NLU_INTENT_ENCODER_H

#include <memory>
#include <string>
#include <vector>

namespace velmora {
namespace nlu {

constexpr char kIntentEncoderFormat[] = "velmora-intent-encoder 1";

// The encoder with its top layers fine-tuned for the intents and a head
// over its pooled vector: the probability of each of its classes for a text.
// It may also have a tag head over each word's first piece: the
// probability of each slot tag (BIO) at each word.
class IntentEncoder {
 public:
  struct Reading {
    std::vector<float> intents;  // one probability a class, in the order of classes()
    // One entry a word of the text (split at spaces; the words past the
    // encoder's length have none), the natural log of the probability of
    // each of tags(), in their order. Empty without a tag head.
    std::vector<std::vector<float>> word_tags;
  };

  virtual ~IntentEncoder() = default;
  virtual const std::vector<std::string> &classes() const = 0;
  // Both heads' answers for a normalised text, from one run of the encoder.
  virtual Reading Read(const std::string &text) const = 0;
  std::vector<float> Probabilities(const std::string &text) const { return Read(text).intents; }
  // The share of its probabilities in the locale's answer, the intent
  // classifier over the words having the rest.
  virtual double weight() const = 0;
  // The tag head's tags (empty: none), and the weight of its log
  // probabilities beside the slot tagger's scores.
  virtual const std::vector<std::string> &tags() const = 0;
  virtual double tag_weight() const = 0;
};

// An intent encoder file (its bytes; name for errors): the fine-tuned layers
// and the head, and the metadata that names the hub model under them, which
// is looked up in the local cache. Null with *error when the file is not
// one, the hub model is missing or does not fit it, or the build has no
// encoder.
std::unique_ptr<const IntentEncoder> LoadIntentEncoder(std::string bytes, const std::string &name,
                                                       std::string *error);

}  // namespace nlu
}  // namespace velmora

#endif
