// The figures of an NLU model on labelled requests and dictated sentences:
// intent accuracy (an answer of "not a command" counts as wrong), slot F1
// over (type, value) pairs, both exact, and the share of dictated sentences
// answered as commands.
#ifndef VELMORA_AGENTS_NLU_TRAINING_EVALUATION_H
#define VELMORA_AGENTS_NLU_TRAINING_EVALUATION_H

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "annotated_text.h"
#include "match.h"

namespace velmora {
namespace nlu {

struct Scores {
  size_t requests = 0, intents_right = 0;
  size_t slots_right = 0, slots_given = 0, slots_expected = 0;
  size_t dictated = 0, dictated_as_commands = 0;

  double IntentAccuracy() const;
  double SlotF1() const;
  double FalseCommandRate() const;
  void Add(const Scores &other);
  std::string Summary() const;  // one line
};

using Understander = std::function<std::optional<Match>(const std::string &utterance)>;

// Scores the requests (intent, slots) and the dictated sentences.
Scores Evaluate(const Understander &understand, const std::vector<Example> &requests,
                const std::vector<std::string> &dictated);

}  // namespace nlu
}  // namespace velmora

#endif
