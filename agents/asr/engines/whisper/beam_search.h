// Beam search over a decoder that steps several sequences at once: the
// model's rules (which tokens may follow, where the text must end) come in
// as functions, the scores from a BeamStepper, so that the search can run on
// a Whisper model's batch of decoder rows or on a stub of its step.
//
// Each step extends every live beam by its beams + 1 likeliest tokens (after
// the filter), keeps the best `beams` extensions by their sums of
// log-probabilities, and sets aside those that end; the search stops when
// `beams` hypotheses have ended, no beam is left, or the tokens reach their
// bound. The ended hypotheses are ranked by their sum of log-probabilities
// over a length penalty of their length in tokens (the end not counted),
// those stopped at the bound after all others: they never ended. Ties go to the earlier beam and the likelier
// token, so the same scores give the same result every run.
#ifndef VELMORA_ASR_WHISPER_BEAM_SEARCH_H
#define VELMORA_ASR_WHISPER_BEAM_SEARCH_H

#include <torch/torch.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace velmora {
namespace whisper {

class BeamStepper {
 public:
  virtual ~BeamStepper() = default;
  // The next step's rows: row i continues row parents[i] of the last step
  // (of the first logits, row 0) with tokens[i]. Returns their logits
  // [parents.size(), vocab].
  virtual torch::Tensor Step(const std::vector<int64_t> &parents, const std::vector<int64_t> &tokens) = 0;
};

struct BeamRules {
  int beams = 5;
  int64_t end_token = -1;
  size_t max_tokens = 0;  // a hypothesis this long ends where it is
  // score = sum / ((5 + length) / 6)^length_penalty: 0 ranks by the sum
  // alone, which favours short texts, 1 about by the mean, which favours
  // long confident repetition. Below 0: sum / length.
  double length_penalty = 0.5;
  // Sets to -inf the logits [vocab] of the tokens that may not follow generated.
  std::function<void(torch::Tensor &logits, const std::vector<int64_t> &generated)> filter;
  // When token after generated ends the text early, the size to cut
  // generated to; anything above generated.size() lets it go on. May be empty.
  std::function<size_t(const std::vector<int64_t> &generated, int64_t token)> cut_before;
  // How many tokens to drop from the end of a looping hypothesis (0: none).
  std::function<size_t(const std::vector<int64_t> &tokens)> looping_tail;
};

struct BeamHypothesis {
  std::vector<int64_t> tokens;  // the end token not included
  double sum_logprob = 0;       // of the tokens kept and of the step that ended them
  double score = 0;             // sum_logprob over the length penalty
  bool looped = false;          // a repeating tail was cut off
  bool cut = false;             // cut_before ended it
  bool bounded = false;         // stopped at max_tokens, or where nothing could follow
};

// first_logits [vocab]: the logits after the prompt. Throws what the
// stepper throws.
BeamHypothesis BeamSearch(const torch::Tensor &first_logits, BeamStepper &stepper, const BeamRules &rules);

// rules.beams sequences drawn at once, each token from the filtered
// logits divided by temperature (> 0), by a generator seeded with seed: the
// same seed, the same draws. Scored and ranked as BeamSearch ranks (the
// log-probabilities are the model's, at temperature 1).
BeamHypothesis SampleSearch(const torch::Tensor &first_logits, BeamStepper &stepper, const BeamRules &rules,
                            double temperature, uint64_t seed);

}  // namespace whisper
}  // namespace velmora

#endif
