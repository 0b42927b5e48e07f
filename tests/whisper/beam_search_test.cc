// Beam search on a stub decoder whose next-token probabilities are a table
// over the sequence so far: small enough to work out by hand where greedy
// search goes wrong and which sequence scores best.
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "beam_search.h"

namespace {

using velmora::whisper::BeamHypothesis;
using velmora::whisper::BeamRules;
using velmora::whisper::BeamSearch;
using velmora::whisper::BeamStepper;
using velmora::whisper::SampleSearch;

constexpr int64_t kA = 0, kB = 1, kC = 2, kEnd = 3, kVocab = 4;
using Sequence = std::vector<int64_t>;

// Greedy search takes a (0.5) over b (0.4) and then finds nothing likely
// after it; b is followed by c and the end, both at 0.95. By the sum of
// log-probabilities over the length, b c (-0.51 a token) beats a a
// (-0.89), and so under the length penalty of 0.5 (-0.94 against -1.64):
// only a search that keeps b alive finds it.
std::map<Sequence, std::vector<double>> Table() {
  return {
      {{}, {0.5, 0.4, 0.1, 0.0}},
      {{kA}, {0.34, 0.33, 0.33, 0.0}},
      {{kA, kA}, {0.0, 0.0, 0.0, 1.0}},
      {{kA, kB}, {0.0, 0.0, 0.0, 1.0}},
      {{kA, kC}, {0.0, 0.0, 0.0, 1.0}},
      {{kB}, {0.025, 0.025, 0.95, 0.0}},
      {{kB, kC}, {0.025, 0.025, 0.0, 0.95}},
  };
}

// Probabilities of what the table leaves out: anything, evenly.
std::vector<double> ProbabilitiesAfter(const Sequence &prefix) {
  auto table = Table();
  auto it = table.find(prefix);
  return it == table.end() ? std::vector<double>(kVocab, 1.0 / kVocab) : it->second;
}

torch::Tensor LogitsAfter(const Sequence &prefix) {
  torch::Tensor logits = torch::empty({kVocab});
  auto p = ProbabilitiesAfter(prefix);
  for (int64_t t = 0; t < kVocab; ++t) logits[t] = p[t] > 0 ? std::log(p[t]) : -1e9;
  return logits;
}

// Keeps each row's sequence by the parents it is given, as the model's
// batch keeps its cache: a wrong reordering feeds the table wrong prefixes.
class TableStepper : public BeamStepper {
 public:
  torch::Tensor Step(const std::vector<int64_t> &parents, const std::vector<int64_t> &tokens) override {
    std::vector<Sequence> next;
    torch::Tensor logits = torch::empty({static_cast<int64_t>(parents.size()), kVocab});
    for (size_t i = 0; i < parents.size(); ++i) {
      next.push_back(rows_.at(static_cast<size_t>(parents[i])));
      next.back().push_back(tokens[i]);
      logits[static_cast<int64_t>(i)] = LogitsAfter(next.back());
    }
    rows_ = std::move(next);
    ++steps;
    return logits;
  }
  int steps = 0;

 private:
  std::vector<Sequence> rows_{Sequence()};
};

BeamRules Rules(int beams) {
  BeamRules rules;
  rules.beams = beams;
  rules.end_token = kEnd;
  rules.max_tokens = 6;
  return rules;
}

double ScoreOf(const Sequence &tokens, double length_penalty) {
  double sum = 0;
  Sequence prefix;
  for (int64_t t : tokens) {
    sum += std::log(ProbabilitiesAfter(prefix)[t]);
    prefix.push_back(t);
  }
  sum += std::log(ProbabilitiesAfter(prefix)[kEnd]);
  const double length = static_cast<double>(tokens.size());
  return length_penalty < 0 ? sum / length : sum / std::pow((5 + length) / 6, length_penalty);
}

BeamHypothesis Search(const BeamRules &rules) {
  TableStepper stepper;
  return BeamSearch(LogitsAfter({}), stepper, rules);
}

TEST(BeamSearchTest, FindsABetterSequenceThanGreedyAndTheSameOneEveryRun) {
  BeamHypothesis greedy = Search(Rules(1));
  EXPECT_EQ(greedy.tokens, (Sequence{kA, kA}));
  for (double length_penalty : {-1.0, 0.5}) {
    for (int beams : {2, 5}) {
      SCOPED_TRACE(testing::Message() << beams << " beams, length penalty " << length_penalty);
      BeamRules rules = Rules(beams);
      rules.length_penalty = length_penalty;
      BeamHypothesis best = Search(rules);
      EXPECT_EQ(best.tokens, (Sequence{kB, kC}));
      EXPECT_GT(ScoreOf(best.tokens, length_penalty), ScoreOf(greedy.tokens, length_penalty));
      EXPECT_NEAR(best.score, ScoreOf(best.tokens, length_penalty), 1e-6);
      BeamHypothesis again = Search(rules);
      EXPECT_EQ(again.tokens, best.tokens);
      EXPECT_EQ(again.score, best.score);
    }
  }
}

TEST(BeamSearchTest, EveryBeamKeepsTheRulesOfWhatMayFollowAndWhereTextEnds) {
  // The filter forbids c after b: the better sequence is gone, greedy's is best.
  BeamRules no_c_after_b = Rules(3);
  no_c_after_b.filter = [](torch::Tensor &logits, const Sequence &generated) {
    if (generated == Sequence{kB}) logits[kC] = -std::numeric_limits<float>::infinity();
  };
  EXPECT_EQ(Search(no_c_after_b).tokens, (Sequence{kA, kA}));

  // The text ends before c wherever it comes: b alone is left of b c.
  BeamRules cut_at_c = Rules(3);
  cut_at_c.cut_before = [](const Sequence &generated, int64_t token) {
    return token == kC ? generated.size() : generated.size() + 1;
  };
  BeamHypothesis cut = Search(cut_at_c);
  EXPECT_EQ(cut.tokens, (Sequence{kB}));
  EXPECT_TRUE(cut.cut);

  // Nothing ends (the end is blocked): the search stops at the bound, with
  // a hypothesis of that length.
  BeamRules endless = Rules(2);
  endless.filter = [](torch::Tensor &logits, const Sequence &) {
    logits[kEnd] = -std::numeric_limits<float>::infinity();
  };
  TableStepper stepper;
  BeamHypothesis bounded = BeamSearch(LogitsAfter({}), stepper, endless);
  EXPECT_TRUE(bounded.bounded);
  EXPECT_EQ(bounded.tokens.size(), endless.max_tokens);
  EXPECT_LT(stepper.steps, static_cast<int>(endless.max_tokens));

  // A rule that calls every third token a loop: each beam ends there, cut
  // back to two tokens.
  BeamRules loops = endless;
  loops.looping_tail = [](const Sequence &tokens) -> size_t { return tokens.size() >= 3 ? 1 : 0; };
  BeamHypothesis looped = Search(loops);
  EXPECT_TRUE(looped.looped);
  EXPECT_EQ(looped.tokens.size(), 2u);
}

TEST(BeamSearchTest, DrawsTheSameSequencesForTheSameSeedWithinTheRules) {
  auto draw = [](const BeamRules &rules, double temperature, uint64_t seed) {
    TableStepper stepper;
    return SampleSearch(LogitsAfter({}), stepper, rules, temperature, seed);
  };
  // Near zero temperature every draw is the likeliest token: greedy's path.
  EXPECT_EQ(draw(Rules(3), 1e-3, 1).tokens, (Sequence{kA, kA}));
  // At temperature 1 the seed decides; the same seed, the same draws.
  bool differ = false;
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    BeamHypothesis a = draw(Rules(4), 1.0, seed), b = draw(Rules(4), 1.0, seed);
    EXPECT_EQ(a.tokens, b.tokens);
    EXPECT_EQ(a.score, b.score);
    differ = differ || a.tokens != draw(Rules(4), 1.0, 1).tokens;
  }
  EXPECT_TRUE(differ) << "eight seeds drew the same best sequence";
  // What the filter blocks is never drawn.
  BeamRules no_a = Rules(4);
  no_a.filter = [](torch::Tensor &logits, const Sequence &) {
    logits[kA] = -std::numeric_limits<float>::infinity();
  };
  for (uint64_t seed = 1; seed <= 8; ++seed)
    for (int64_t t : draw(no_a, 1.0, seed).tokens) EXPECT_NE(t, kA);
}

}  // namespace
