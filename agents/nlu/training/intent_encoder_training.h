// Fine-tuning the sentence encoder for a locale's intents, with libtorch's
// autograd: the encoder's lower layers and embeddings stay as the hub's
// model has them (their outputs are computed once per training text), its
// top layers and a head over their pooled vector are trained on the labelled
// texts; with slot tags, a tag head over each word's first piece is
// trained with them, its loss added to the intents'. Fixed seed, fixed thread counts: the same examples give the same
// bytes on one machine. Built with the encoder only (-DVELMORA_NLU_ENCODER).
#ifndef VELMORA_AGENTS_NLU_TRAINING_INTENT_ENCODER_TRAINING_H
#define VELMORA_AGENTS_NLU_TRAINING_INTENT_ENCODER_TRAINING_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora {
namespace nlu {

// The defaults are those chosen on a validation fold of the en-US training
// set (docs/agents.md): of the top 1, 2 or 4 layers, 3 to 5 epochs, and
// weights 0 to 1, the top 4 layers after 4 epochs at weight 0.6 answered
// the most left-out requests; of the first 8, 10 or all 12 layers, 8 gave
// about the same figures in two thirds of the time of 12; of tag weights
// 0 to 16 and the tag head alone, 4 gave the best slot F1.
struct IntentEncoderSettings {
  // The encoder's first layers used (0: all), the top tuned_layers of them
  // trained, the ones below frozen, the ones above left out.
  size_t layers = 8;
  size_t tuned_layers = 4;
  int epochs = 4;
  double learning_rate = 1e-4;       // of the tuned layers, decaying linearly to 0
  double head_learning_rate = 2e-3;  // of the head, likewise
  size_t batch_size = 32;
  double dropout = 0.1;  // on the pooled vector, while training
  double weight = 0.6;   // written to the file: its share of the locale's answer
  // Written to the file: the weight of the tag head's log probabilities
  // beside the slot tagger's scores.
  double tag_weight = 4.0;
  uint64_t seed = 13;
};

struct IntentText {
  std::string text;  // normalised words, as the agent encodes them
  std::string intent;
  // One BIO tag a word of text, or none at all (no tag head is trained
  // when no text has tags).
  std::vector<std::string> tags;
};

// The file's bytes after each epoch (1-based), for measuring them.
using IntentEncoderEpoch = std::function<void(int epoch, const std::string &bytes)>;

// Trains over the encoder (a hub repo in the local cache at revision) and
// sets *bytes to the intent encoder file (intent_encoder.h). False with
// *error.
bool TrainIntentEncoder(const std::string &encoder, const std::string &revision,
                        const std::vector<IntentText> &examples, const IntentEncoderSettings &settings,
                        std::string *bytes, std::string *error, const IntentEncoderEpoch &after_epoch = nullptr);

}  // namespace nlu
}  // namespace velmora

#endif
