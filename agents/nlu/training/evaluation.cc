/*
 * Runs an understanding function over labelled requests and dictated sentences and turns the
 * outcomes into rates. Evaluate does the counting, Scores holds raw counts, and the rates are
 * worked out when asked for. Keeping counts rather than rates lets Add pool several runs, with
 * larger runs weighing more.
 */
#include "evaluation.h"

#include <algorithm>
#include <cstdio>

namespace velmora {
namespace nlu {

namespace {

// Zero for an empty denominator, so a run without requests or dictation reports 0.0 rather than
// NaN.
double Ratio(size_t a, size_t b) { return b ? static_cast<double>(a) / static_cast<double>(b) : 0.0; }

std::string Join(const std::vector<std::string> &words) {
  std::string out;
  for (const std::string &w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

double Scores::IntentAccuracy() const { return Ratio(intents_right, requests); }
double Scores::FalseCommandRate() const { return Ratio(dictated_as_commands, dictated); }
// With 3 slots right of 4 given and 6 expected, precision is 0.75, recall 0.5 and F1 0.75 / 1.25 =
// 0.6.
double Scores::SlotF1() const {
  double p = Ratio(slots_right, slots_given), r = Ratio(slots_right, slots_expected);
  return p + r > 0 ? 2 * p * r / (p + r) : 0.0;
}

void Scores::Add(const Scores &o) {
  requests += o.requests, intents_right += o.intents_right;
  slots_right += o.slots_right, slots_given += o.slots_given, slots_expected += o.slots_expected;
  dictated += o.dictated, dictated_as_commands += o.dictated_as_commands;
}

std::string Scores::Summary() const {
  char buf[256];
  snprintf(buf, sizeof buf,
           "intent accuracy %.4f (%zu/%zu), slot F1 %.4f (P %.4f R %.4f), dictation as commands %.4f (%zu/%zu)",
           IntentAccuracy(), intents_right, requests, SlotF1(), Ratio(slots_right, slots_given),
           Ratio(slots_right, slots_expected), FalseCommandRate(), dictated_as_commands, dictated);
  return buf;
}

Scores Evaluate(const Understander &understand, const std::vector<Example> &requests,
                const std::vector<std::string> &dictated) {
  Scores s;
  for (const Example &ex : requests) {
    std::optional<Match> m = understand(Join(ex.words));
    ++s.requests;
    if (m && m->intent == ex.intent) ++s.intents_right;
    std::vector<std::pair<std::string, std::string>> expected = SlotsOf(ex.words, ex.tags);
    // Counted before unanswered requests are skipped, so a request taken for no command still
    // lowers recall.
    s.slots_expected += expected.size();
    if (!m) continue;
    s.slots_given += m->slots.size();
    for (const auto &slot : m->slots) {
      auto it = std::find(expected.begin(), expected.end(), slot);
      if (it != expected.end()) {
        ++s.slots_right;
        // An expected slot matches once: a pair given twice but expected once scores one right of
        // two given.
        expected.erase(it);
      }
    }
  }
  for (const std::string &text : dictated) {
    ++s.dictated;
    if (understand(text)) ++s.dictated_as_commands;
  }
  return s;
}

}  // namespace nlu
}  // namespace velmora
