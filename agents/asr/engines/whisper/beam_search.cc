/*
 * Decodes token sequences by beam search or by seeded sampling, both fed by a stepper that returns
 * one row of logits per live sequence. At each step a row is filtered, turned into
 * log-probabilities and extended; a continuation either stays live or becomes an ended hypothesis,
 * through the end token, a cut, a looping tail or the token bound. Both loops share the helpers
 * that end, score and rank sequences. The live sequences must stay in the order of the parents and
 * tokens handed to Step, as the returned rows are matched to them by position alone.
 */
#include "beam_search.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>

namespace velmora {
namespace whisper {

namespace {

// sums holds one entry more than tokens, starting with 0 for the empty text, so the sum of a
// shortened text is a lookup and needs no rescoring.
struct Beam {
  std::vector<int64_t> tokens;
  std::vector<double> sums;  // sums[i]: of the first i tokens' log-probabilities
};

struct Candidate {
  size_t parent;
  int64_t token;
  double logprob;
  double sum;
};

// A sum of -6 over 7 tokens scores -6 / 2^0.5 = -4.24 with penalty 0.5, -3 with penalty 1 and
// -0.86 with a negative one. The max keeps an empty text from dividing by zero.
double Score(double sum_logprob, size_t length, double length_penalty) {
  if (length_penalty < 0) return sum_logprob / static_cast<double>(std::max<size_t>(1, length));
  return sum_logprob / std::pow((5.0 + static_cast<double>(length)) / 6.0, length_penalty);
}

// kept must not exceed the beam's token count. With 5 tokens and kept 3 the sum is sums[3] +
// end_logprob: the dropped tokens no longer count, but the token that caused the end does.
BeamHypothesis Ended(const BeamRules &rules, const Beam &beam, size_t kept, double end_logprob, bool looped,
                     bool cut, bool bounded = false) {
  BeamHypothesis h;
  h.tokens.assign(beam.tokens.begin(), beam.tokens.begin() + static_cast<std::ptrdiff_t>(kept));
  h.sum_logprob = beam.sums[kept] + end_logprob;
  h.score = Score(h.sum_logprob, kept, rules.length_penalty);
  h.looped = looped;
  h.cut = cut;
  h.bounded = bounded;
  return h;
}

// The beam extended by token (its sum of log-probabilities with it), or
// nothing when the token ends it: a looping tail the guard cuts, or the token
// bound. The ended hypothesis then goes to *ended.
std::optional<Beam> Extended(const BeamRules &rules, const Beam &beam, int64_t token, double sum,
                             std::vector<BeamHypothesis> *ended) {
  Beam extended = beam;
  extended.tokens.push_back(token);
  extended.sums.push_back(sum);
  // The loop guard runs before the bound, so a text that loops just as it reaches max_tokens is
  // trimmed and not marked bounded.
  if (rules.looping_tail) {
    if (size_t drop = rules.looping_tail(extended.tokens)) {
      ended->push_back(Ended(rules, extended, extended.tokens.size() - drop, 0, true, false));
      return std::nullopt;
    }
  }
  // Tested after the token is added: a max_tokens of 0 or 1 ends the text at its first token.
  if (extended.tokens.size() >= rules.max_tokens) {
    ended->push_back(Ended(rules, extended, extended.tokens.size(), 0, false, false, true));
    return std::nullopt;
  }
  return extended;
}

// Later hypotheses of the same tokens (a cut can make two alike) keep the
// better score.
void AddEnded(std::vector<BeamHypothesis> *ended, BeamHypothesis h) {
  // A duplicate leaves the list's length unchanged, so it does not bring the search nearer to its
  // stopping count.
  for (BeamHypothesis &other : *ended) {
    if (other.tokens == h.tokens) {
      if (h.score > other.score) other = std::move(h);
      return;
    }
  }
  ended->push_back(std::move(h));
}

BeamHypothesis Best(const std::vector<BeamHypothesis> &ended) {
  if (ended.empty()) return BeamHypothesis();
  auto better = [](const BeamHypothesis &a, const BeamHypothesis &b) {
    if (a.bounded != b.bounded) return !a.bounded;
    return a.score > b.score;
  };
  // better puts the preferred hypothesis first, hence min_element, which returns the earliest of
  // equals.
  return *std::min_element(ended.begin(), ended.end(),
                           [&](const BeamHypothesis &a, const BeamHypothesis &b) { return better(a, b); });
}

}  // namespace

BeamHypothesis BeamSearch(const torch::Tensor &first_logits, BeamStepper &stepper, const BeamRules &rules) {
  const size_t width = static_cast<size_t>(std::max(1, rules.beams));
  std::vector<Beam> beams(1);
  beams[0].sums.push_back(0);
  torch::Tensor logits = first_logits.unsqueeze(0);
  std::vector<BeamHypothesis> ended;
  while (true) {
    std::vector<Candidate> candidates;
    for (size_t b = 0; b < beams.size(); ++b) {
      // The filter writes into the row, and to() may hand back the same storage when the type
      // already fits; without clone the caller's logits would change.
      torch::Tensor row = logits[static_cast<int64_t>(b)].to(torch::kFloat32).clone();
      if (rules.filter) rules.filter(row, beams[b].tokens);
      torch::Tensor logprobs = torch::log_softmax(row, 0);
      // One more than width, since the end token may be among them and width others should still
      // be able to go on. The vocabulary size caps it because topk rejects a larger k.
      auto top = logprobs.topk(std::min<int64_t>(static_cast<int64_t>(width) + 1, logprobs.size(0)));
      torch::Tensor values = std::get<0>(top).contiguous(), indices = std::get<1>(top).contiguous();
      for (int64_t k = 0; k < values.size(0); ++k) {
        double lp = values[k].item<double>();
        // A row with all tokens blocked comes out of log_softmax as NaN, which stops here too, so
        // its beam adds no candidate.
        if (!std::isfinite(lp)) break;  // sorted: the rest are blocked too
        candidates.push_back({b, indices[k].item<int64_t>(), lp, beams[b].sums.back() + lp});
      }
    }
    // Candidates were added by beam and then by likelihood; a stable sort keeps that order among
    // equal sums.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate &a, const Candidate &b) { return a.sum > b.sum; });
    std::vector<Beam> next;
    std::vector<int64_t> parents, tokens;
    std::vector<BeamHypothesis> newly;
    for (const Candidate &c : candidates) {
      // With width 2 and sums -1.69 (end token), -2.01, -2.20 and -3.11, the first ends, the next
      // two stay live and the last is dropped. Ending candidates take no live place, but those
      // ranked below the last live beam are ignored.
      if (next.size() == width) break;
      const Beam &parent = beams[c.parent];
      const size_t n = parent.tokens.size();
      if (c.token == rules.end_token) {
        newly.push_back(Ended(rules, parent, n, c.logprob, false, false));
        continue;
      }
      if (rules.cut_before) {
        size_t kept = rules.cut_before(parent.tokens, c.token);
        if (kept <= n) {
          newly.push_back(Ended(rules, parent, kept, c.logprob, false, true));
          continue;
        }
      }
      std::optional<Beam> extended = Extended(rules, parent, c.token, c.sum, &newly);
      if (!extended) continue;
      next.push_back(std::move(*extended));
      parents.push_back(static_cast<int64_t>(c.parent));
      tokens.push_back(c.token);
    }
    // The step's ended hypotheses, in the order of their candidates' sums.
    for (BeamHypothesis &h : newly) {
      if (ended.size() >= width) break;
      AddEnded(&ended, std::move(h));
    }
    // If nothing has ended and next is empty, there were no candidates at all, as each one goes to
    // either next or newly. beams still holds the previous step's sequences here.
    if (ended.size() >= width || next.empty()) {
      // Nothing could follow the live beams: they end as they are.
      if (ended.empty())
        for (const Beam &beam : beams) AddEnded(&ended, Ended(rules, beam, beam.tokens.size(), 0, false, false, true));
      break;
    }
    // Parents index the rows of the last logits, so Step comes before beams is replaced.
    logits = stepper.Step(parents, tokens);
    beams = std::move(next);
  }
  return Best(ended);
}

BeamHypothesis SampleSearch(const torch::Tensor &first_logits, BeamStepper &stepper, const BeamRules &rules,
                            double temperature, uint64_t seed) {
  const size_t count = static_cast<size_t>(std::max(1, rules.beams));
  std::mt19937_64 generator(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  // Every sequence starts from the prompt's row.
  std::vector<Beam> rows(count);
  // The prompt gives a single row of logits, so all sequences read row 0 at first; after a Step
  // each has its own.
  std::vector<size_t> row_of(count, 0);
  for (Beam &b : rows) b.sums.push_back(0);
  torch::Tensor logits = first_logits.unsqueeze(0);
  std::vector<BeamHypothesis> ended;
  while (!rows.empty()) {
    std::vector<Beam> next;
    std::vector<int64_t> parents, tokens;
    for (size_t i = 0; i < rows.size(); ++i) {
      Beam &beam = rows[i];
      torch::Tensor row = logits[static_cast<int64_t>(row_of[i])].to(torch::kFloat32).clone();
      if (rules.filter) rules.filter(row, beam.tokens);
      torch::Tensor logprobs = torch::log_softmax(row, 0);
      // The lower limit on the temperature avoids a division by zero; near it the draw practically
      // picks the likeliest token.
      torch::Tensor probs = torch::softmax(row / std::max(temperature, 1e-6), 0).contiguous();
      const float *p = probs.data_ptr<float>();
      const int64_t vocab = probs.size(0);
      double draw = uniform(generator), total = 0;
      int64_t token = -1;
      // Walks the cumulative probabilities until they pass the draw: with 0.5, 0.3, 0.2 and a draw
      // of 0.6 the totals are 0.5, then 0.8, which picks token 1. Tokens of probability 0 are
      // skipped, and if rounding leaves the total below the draw, the last possible token stands.
      for (int64_t t = 0; t < vocab; ++t) {
        if (p[t] <= 0) continue;
        token = t;
        total += p[t];
        if (total > draw) break;
      }
      if (token < 0) {  // nothing may follow
        ended.push_back(Ended(rules, beam, beam.tokens.size(), 0, false, false, true));
        continue;
      }
      const double lp = logprobs[token].item<double>();
      const size_t n = beam.tokens.size();
      if (token == rules.end_token) {
        ended.push_back(Ended(rules, beam, n, lp, false, false));
        continue;
      }
      if (rules.cut_before) {
        size_t kept = rules.cut_before(beam.tokens, token);
        if (kept <= n) {
          ended.push_back(Ended(rules, beam, kept, lp, false, true));
          continue;
        }
      }
      std::optional<Beam> extended = Extended(rules, beam, token, beam.sums.back() + lp, &ended);
      if (!extended) continue;
      next.push_back(std::move(*extended));
      parents.push_back(static_cast<int64_t>(row_of[i]));
      tokens.push_back(token);
    }
    if (next.empty()) break;
    logits = stepper.Step(parents, tokens);
    // Ended sequences have dropped out, so the remaining ones are renumbered to the rows Step
    // returned.
    rows = std::move(next);
    row_of.resize(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) row_of[i] = i;
  }
  return Best(ended);
}

}  // namespace whisper
}  // namespace velmora
