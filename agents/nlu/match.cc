/*
 * Writes a match as compact JSON with its keys in a fixed order, replacing invalid UTF-8 instead
 * of letting dump throw.
 */
#include "match.h"

#include <nlohmann/json.hpp>

namespace velmora {
namespace nlu {

std::string MatchToJson(const Match &match) {
  nlohmann::ordered_json j;
  j["intent"] = match.intent;
  // Set before the loop so that a match without slots still gives an empty object, not a missing
  // key.
  j["slots"] = nlohmann::ordered_json::object();
  for (const auto &[name, value] : match.slots) j["slots"][name] = value;
  j["confidence"] = match.confidence;
  j["locale"] = match.locale;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace nlu
}  // namespace velmora
