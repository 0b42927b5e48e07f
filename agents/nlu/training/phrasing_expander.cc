/*
 * Samples annotated training sentences from a JSON description of intents and their patterns. Each
 * pattern is parsed into a list of elements, the generator is reseeded for it, and sentences are
 * then drawn by choosing among the elements' alternatives and filling slot references from the
 * JSON's entities or samples. The drawing methods share one random generator, so the number and
 * order of their draws decide the result: an added or moved draw changes the sentences that follow
 * within the pattern.
 */
#include "phrasing_expander.h"

#include <map>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "text_normalizer.h"

namespace velmora {
namespace nlu {

namespace {

using Json = nlohmann::json;

constexpr unsigned kSlipPercent = 4;        // of the pattern's own words
using Sequence = std::vector<std::string>;  // words and "{...}" references

// One position of a pattern, of which one choice is rendered. "turn [the big|a] {device}" gives
// three: "turn", an optional one with the choices "the big" and "a", and the reference.
struct Element {
  std::vector<Sequence> choices;
  bool optional = false;
};

// Empty pieces are kept, so there is at least one: "a||b" gives "a", "" and "b", and "" gives one
// empty piece. An element's choices are therefore not empty when one is picked.
std::vector<std::string> SplitBars(const std::string &s) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find('|', i);
    out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) return out;
    i = j + 1;
  }
}

// A bracket counts only at the start of a token and closes at the first ']', so groups do not
// nest. Outside brackets a space ends the token, so alternatives there are single words. *out may
// hold the earlier elements on failure.
bool ParsePattern(const std::string &pattern, std::vector<Element> *out, std::string *error) {
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern[i] == ' ') {
      ++i;
      continue;
    }
    Element e;
    if (pattern[i] == '[') {
      size_t close = pattern.find(']', i);
      if (close == std::string::npos) {
        *error = "\"" + pattern + "\": '[' without ']'";
        return false;
      }
      e.optional = true;
      for (const std::string &choice : SplitBars(pattern.substr(i + 1, close - i - 1)))
        e.choices.push_back(SplitSpaces(choice));
      i = close + 1;
    } else {
      size_t end = pattern.find(' ', i);
      if (end == std::string::npos) end = pattern.size();
      for (const std::string &choice : SplitBars(pattern.substr(i, end - i))) e.choices.push_back({choice});
      i = end;
    }
    out->push_back(std::move(e));
  }
  return true;
}

class Expander {
 public:
  // Keeps a reference: root must outlive the expander.
  explicit Expander(const Json &root) : root_(root) {}

  // Each pattern is sampled from a generator seeded by the seed, its intent
  // and its text, so that adding or changing a pattern leaves the sentences
  // of every other one as they were.
  void StartPattern(uint32_t seed, const std::string &intent, const std::string &pattern) {
    uint32_t h = 2166136261u;  // FNV-1a
    // The newline keeps intent and pattern apart, so "ab" with "c" hashes unlike "a" with "bc".
    // The cast gives bytes above 127 the same value whether char is signed or not.
    for (char c : intent + '\n' + pattern) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    rng_.seed(seed ^ h);
  }

  // The standard fixes mt19937's output but not that of its distributions, so the plain remainder
  // gives the same picks with any library.
  size_t Pick(size_t n) { return n ? rng_() % n : 0; }
  bool Chance(unsigned percent) { return rng_() % 100 < percent; }

  // One word or slot reference rendered into *out.
  bool Render(const std::string &word, std::string *out, std::string *error) {
    // The size test comes first because an empty alternative reaches here as an empty word, on
    // which front() is undefined. A partly braced word such as "{device}s" is taken literally.
    if (word.size() < 2 || word.front() != '{' || word.back() != '}') {
      // Now and then a letter is missing ("of" for "off", "calender"):
      // typing and recognition slips the classifier should shrug off.
      if (word.size() >= 3 && Chance(kSlipPercent)) {
        std::string slipped = word;
        // The position runs from 1 to the last, so the first letter stays: "off" loses index 1 or
        // 2.
        slipped.erase(1 + Pick(word.size() - 1), 1);
        Append(slipped, out);
      } else {
        Append(word, out);
      }
      return true;
    }
    std::string ref = word.substr(1, word.size() - 2), type = ref, list;
    size_t colon = ref.find(':');
    std::string value;
    if (colon == std::string::npos) {
      const Json *entity = Find("entities", type);
      if (entity == nullptr || !entity->is_object() || entity->empty()) {
        *error = "no entity \"" + type + "\"";
        return false;
      }
      // A value is picked first, then one of its synonyms, so a value with one synonym comes up as
      // often as a value with ten.
      auto it = entity->begin();
      std::advance(it, static_cast<long>(Pick(entity->size())));
      // A value that is no list, or an empty one, becomes a null Json here and fails the text test
      // below.
      const Json &synonym = it->is_array() && !it->empty() ? (*it)[Pick(it->size())] : Json();
      if (!synonym.is_string()) {
        *error = "entity \"" + type + "\" has a value without synonyms";
        return false;
      }
      value = synonym.get<std::string>();
    } else {
      type = ref.substr(0, colon);
      list = ref.substr(colon + 1);
      // "{song:text}" draws from the samples of "song"; "{from:city}" draws from those of "city"
      // but is still tagged "from".
      const Json *samples = Find("samples", list == "text" ? type : list);
      if (samples == nullptr || !samples->is_array() || samples->empty()) {
        *error = "no samples for \"" + ref + "\"";
        return false;
      }
      const Json &v = (*samples)[Pick(samples->size())];
      if (!v.is_string()) {
        *error = "a sample of \"" + ref + "\" is not a text";
        return false;
      }
      value = v.get<std::string>();
    }
    Append("[" + type + " : " + value + "]", out);
    return true;
  }

  // Can succeed with an empty sentence when the optional elements are all skipped; the caller
  // drops those.
  bool Sentence(const std::vector<Element> &elements, std::string *out, std::string *error) {
    out->clear();
    if (Chance(20)) Affix("prefixes", out);
    for (const Element &e : elements) {
      // For "[a|b]" this leaves nothing half the time, and "a" or "b" a quarter of the time each.
      if (e.optional && Chance(50)) continue;
      for (const std::string &word : e.choices[Pick(e.choices.size())])
        if (!Render(word, out, error)) return false;
    }
    if (Chance(10)) Affix("suffixes", out);
    return true;
  }

 private:
  const Json *Find(const char *section, const std::string &name) const {
    auto s = root_.find(section);
    if (s == root_.end() || !s->is_object()) return nullptr;
    auto it = s->find(name);
    return it == s->end() ? nullptr : &*it;
  }
  // Affixes are optional: a missing or malformed list adds nothing and is no error. Their text
  // goes in as it stands, without slips or slot references.
  void Affix(const char *section, std::string *out) {
    auto list = root_.find(section);
    if (list == root_.end() || !list->is_array() || list->empty()) return;
    const Json &v = (*list)[Pick(list->size())];
    if (v.is_string()) Append(v.get<std::string>(), out);
  }
  static void Append(const std::string &word, std::string *out) {
    if (word.empty()) return;
    if (!out->empty()) out->push_back(' ');
    *out += word;
  }

  const Json &root_;
  std::mt19937 rng_;
};

}  // namespace

bool ExpandPhrasings(const std::string &json_text, size_t per_pattern, uint32_t seed,
                     std::vector<AnnotatedSentence> *out, std::string *error) {
  // Without exceptions a syntax error gives a discarded value, which is no object, so it ends in
  // the same message as a wrong shape.
  Json root = Json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  auto intents = root.is_object() ? root.find("intents") : root.end();
  if (root.is_discarded() || !root.is_object() || intents == root.end() || !intents->is_array()) {
    *error = "not an object with \"intents\"";
    return false;
  }
  Expander expander(root);
  for (const Json &intent : *intents) {
    auto name = intent.find("name");
    auto patterns = intent.find("patterns");
    if (name == intent.end() || !name->is_string() || patterns == intent.end() || !patterns->is_array()) {
      *error = "an intent without \"name\" and \"patterns\"";
      return false;
    }
    for (const Json &pattern : *patterns) {
      std::vector<Element> elements;
      if (!pattern.is_string() || !ParsePattern(pattern.get<std::string>(), &elements, error)) {
        // ParsePattern has already set *error for a text it cannot parse.
        if (!pattern.is_string()) *error = "a pattern of " + name->get<std::string>() + " is not a text";
        return false;
      }
      expander.StartPattern(seed, name->get<std::string>(), pattern.get<std::string>());
      // Every pattern weighs the same: a pattern with fewer distinct
      // sentences than per_pattern gives its sentences more than once.
      std::set<std::string> seen;
      std::vector<std::string> sentences;
      std::string sentence;
      // The limit on attempts ends the loop for patterns with few distinct sentences: for 100
      // wanted, at most 400 are drawn.
      for (size_t attempt = 0; attempt < per_pattern * 4 && sentences.size() < per_pattern; ++attempt) {
        if (!expander.Sentence(elements, &sentence, error)) {
          *error = name->get<std::string>() + ": " + *error;
          return false;
        }
        if (!sentence.empty() && seen.insert(sentence).second) sentences.push_back(sentence);
      }
      // With 3 distinct sentences and 8 wanted, they are repeated 3, 3 and 2 times. The emptiness
      // test also keeps the remainder from dividing by zero.
      for (size_t i = 0; i < per_pattern && !sentences.empty(); ++i)
        out->push_back({name->get<std::string>(), sentences[i % sentences.size()]});
    }
  }
  return true;
}

}  // namespace nlu
}  // namespace velmora
