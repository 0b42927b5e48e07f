/*
 * Reads a model folder's decoding settings from JSON into a plain struct. Loading checks the
 * file's size, reads it whole and hands the text to the parser, which resets the result and then
 * runs one typed reader per field. A reader leaves its default in place when the field is absent
 * or null and stops the parse with a message when the type is wrong.
 */
#include "generation_config.h"

#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

namespace velmora {
namespace whisper {

namespace {

using json = nlohmann::json;

constexpr std::streamoff kMaxFileBytes = 16 << 20;

// Compared as 64-bit first, so the later get<int>() cannot truncate: 2147483648 is refused. So are
// 5.0, a floating-point number in JSON, and -1, which therefore only ever means an absent field.
bool IsId(const json &value) {
  return value.is_number_integer() && value.get<int64_t>() >= 0 &&
         value.get<int64_t>() <= std::numeric_limits<int>::max();
}

// Appends to *out, so the caller passes an empty list; on a bad entry the ids before it remain
// there.
bool ReadIds(const json &doc, const char *field, std::vector<int> *out, std::string *error) {
  auto it = doc.find(field);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_array()) {
    *error = std::string(field) + " is not a list of token ids";
    return false;
  }
  for (const json &value : *it) {
    if (!IsId(value)) {
      *error = std::string(field) + " is not a list of token ids";
      return false;
    }
    out->push_back(value.get<int>());
  }
  return true;
}

bool ReadIdMap(const json &doc, const char *field, std::map<std::string, int> *out, std::string *error) {
  auto it = doc.find(field);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_object()) {
    *error = std::string(field) + " is not an object of token ids";
    return false;
  }
  for (auto entry = it->begin(); entry != it->end(); ++entry) {
    if (!IsId(entry.value())) {
      *error = std::string(field) + ": \"" + entry.key() + "\" is not a token id";
      return false;
    }
    (*out)[entry.key()] = entry.value().get<int>();
  }
  return true;
}

bool ReadInt(const json &doc, const char *field, int *out, std::string *error) {
  auto it = doc.find(field);
  if (it == doc.end() || it->is_null()) return true;
  if (!IsId(*it)) {
    *error = std::string(field) + " is not a non-negative integer";
    return false;
  }
  *out = it->get<int>();
  return true;
}

// Stored as an int so that absent (-1) stays distinct from false (0).
bool ReadBool(const json &doc, const char *field, int *out, std::string *error) {
  auto it = doc.find(field);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_boolean()) {
    *error = std::string(field) + " is not true or false";
    return false;
  }
  *out = it->get<bool>() ? 1 : 0;
  return true;
}

}  // namespace

bool GenerationConfig::Parse(const std::string &json_text, GenerationConfig *out, std::string *error) {
  *out = GenerationConfig();
  // With exceptions turned off, malformed text yields a discarded value instead of a throw.
  json doc = json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    *error = "not a JSON object";
    return false;
  }
  // The && chain stops at the first bad field, so *error names that one, and *out then keeps the
  // fields read before it. Callers should use *out only after true.
  return ReadIds(doc, "suppress_tokens", &out->suppress_tokens, error) &&
         ReadIds(doc, "begin_suppress_tokens", &out->begin_suppress_tokens, error) &&
         ReadIdMap(doc, "lang_to_id", &out->lang_to_id, error) &&
         ReadIdMap(doc, "task_to_id", &out->task_to_id, error) && ReadInt(doc, "max_length", &out->max_length, error) &&
         ReadInt(doc, "max_initial_timestamp_index", &out->max_initial_timestamp_index, error) &&
         ReadInt(doc, "decoder_start_token_id", &out->decoder_start_token_id, error) &&
         ReadInt(doc, "no_timestamps_token_id", &out->no_timestamps_token_id, error) &&
         ReadBool(doc, "is_multilingual", &out->is_multilingual, error);
}

bool GenerationConfig::Load(const std::string &dir, GenerationConfig *out, bool *present, std::string *error) {
  *out = GenerationConfig();
  const std::string path = dir + "/generation_config.json";
  // Opened at the end so that tellg gives the size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  *present = static_cast<bool>(in);
  // A file that does not open is treated as absent, leaving the defaults.
  if (!in) return true;
  const std::streamoff size = in.tellg();
  // tellg returns -1 on failure, which must be caught before the cast to size_t below.
  if (size < 0 || size > kMaxFileBytes) {
    *error = path + ": " + (size < 0 ? "cannot be read" : "too large");
    return false;
  }
  std::string text(static_cast<size_t>(size), '\0');
  in.seekg(0);
  // A read that falls short of size sets the stream's fail state and ends here. An empty file gets
  // through and fails in Parse.
  if (!in.read(&text[0], size)) {
    *error = path + ": cannot be read";
    return false;
  }
  if (!Parse(text, out, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

// "<|ko|>" has 6 characters, so 2 are taken from position 2. The length test comes first: it
// refuses "<||>", which holds no code, and keeps size() - 2 from wrapping on shorter text.
std::string LanguageCodeOfToken(const std::string &token) {
  if (token.size() <= 4 || token.compare(0, 2, "<|") != 0 || token.compare(token.size() - 2, 2, "|>") != 0) return "";
  return token.substr(2, token.size() - 4);
}

}  // namespace whisper
}  // namespace velmora
