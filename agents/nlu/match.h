// What understanding an utterance gives: an intent, its slots, a confidence,
// the locale whose model understood it; and its JSON form on the wire.
#ifndef VELMORA_AGENTS_NLU_MATCH_H
#define VELMORA_AGENTS_NLU_MATCH_H

#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace nlu {

struct Match {
  std::string intent;
  std::vector<std::pair<std::string, std::string>> slots;  // in utterance order
  double confidence = 0.0;                                 // 0..1, two decimals
  std::string locale;
};

// {"intent":...,"slots":{...},"confidence":...,"locale":...}
std::string MatchToJson(const Match &match);

}  // namespace nlu
}  // namespace velmora

#endif
