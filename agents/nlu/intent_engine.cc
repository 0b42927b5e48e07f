#include "intent_engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

namespace velmora {
namespace nlu {

namespace {

using Key = std::u32string;

// Limits on what one locale file may ask of the matcher.
constexpr size_t kMaxIntents = 1000;
constexpr size_t kMaxPatterns = 5000;      // per locale, all intents together
constexpr size_t kMaxElements = 16;        // per pattern
constexpr size_t kMaxEntitySpan = 4;       // tokens an entity value may cover
constexpr size_t kDefaultFreeSlotTokens = 6;
constexpr double kDefaultThreshold = 0.7;

// Costs of the alignment between a pattern and an utterance. A perfect
// alignment costs 0; confidence is 1 - cost / (required elements).
constexpr double kCostInsertFiller = 0.03;  // an extra word of the filler list
constexpr double kCostInsertWord = 0.6;     // any other extra word
constexpr double kCostSkipRequired = 1.0;   // a required element not found
constexpr double kCostJoinedTokens = 0.05;  // a literal split over two tokens
constexpr double kCostFreeSlotFirst = 0.1;  // free text slots: first token
constexpr double kCostFreeSlotMore = 0.05;  // and each further token
constexpr double kMinLiteralSim = 0.6;      // below: a plain substitution
constexpr double kMinJoinedSim = 0.75;
constexpr double kMinEntitySim = 0.6;

// ---- UTF-8 -----------------------------------------------------------------

// Decodes UTF-8, dropping every byte that is not part of a valid, shortest
// form sequence of a scalar value.
Key Decode(const std::string &s) {
  Key out;
  out.reserve(s.size());
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t len;
    char32_t cp, min;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      ++i;
      continue;
    }
    if (i + len > n) {
      ++i;
      continue;
    }
    bool ok = true;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

void Encode(char32_t cp, std::string *out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsApostrophe(char32_t c) { return c == U'\'' || c == U'`' || c == 0x2018 || c == 0x2019; }

bool IsSpace(char32_t c) {
  return c <= 0x20 || c == 0x7F || (c >= 0x80 && c <= 0xA0) || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200B) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Punctuation and symbols of the blocks that speech recognisers and keyboards
// produce for these languages.
bool IsPunct(char32_t c) {
  if (c < 0x80) return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  if (c >= 0xA1 && c <= 0xBF) return c != 0xAA && c != 0xB5 && c != 0xBA;
  if (c == 0xD7 || c == 0xF7) return true;
  if (c >= 0x2010 && c <= 0x2027) return true;
  if (c >= 0x2030 && c <= 0x205E) return true;
  if (c >= 0x20A0 && c <= 0x20CF) return true;  // currency signs
  if (c >= 0x3001 && c <= 0x3003) return true;
  if (c >= 0x3008 && c <= 0x3011) return true;
  if (c >= 0x3014 && c <= 0x301F) return true;
  if (c >= 0xFF01 && c <= 0xFF0F) return true;
  if (c >= 0xFF1A && c <= 0xFF20) return true;
  if (c >= 0xFF3B && c <= 0xFF40) return true;
  if (c >= 0xFF5B && c <= 0xFF65) return true;
  return false;
}

char32_t Lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  return c;
}

// Hangul syllables become their two or three jamo, so that a recognition
// error in one jamo costs a third of a syllable rather than a whole one.
Key MatchKey(const std::string &text) {
  Key in = Decode(text), out;
  out.reserve(in.size() * 2);
  for (char32_t c : in) {
    if (c == U' ') continue;
    if (c >= 0xAC00 && c <= 0xD7A3) {
      char32_t idx = c - 0xAC00;
      out.push_back(0x1100 + idx / 588);
      out.push_back(0x1161 + (idx % 588) / 28);
      if (idx % 28) out.push_back(0x11A7 + idx % 28);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

size_t EditDistance(const Key &a, const Key &b) {
  if (a.empty()) return b.size();
  if (b.empty()) return a.size();
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      size_t sub = diag + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({sub, up + 1, row[j - 1] + 1});
      diag = up;
    }
  }
  return row[b.size()];
}

double Similarity(const Key &a, const Key &b) {
  size_t longest = std::max(a.size(), b.size());
  if (longest == 0) return 1.0;
  return 1.0 - static_cast<double>(EditDistance(a, b)) / static_cast<double>(longest);
}

bool EndsWith(const std::string &s, const std::string &suffix) {
  return s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> SplitSpaces(const std::string &s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find(' ', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// ---- the model ---------------------------------------------------------------

struct EntityValue {
  std::string canonical;
  std::vector<Key> synonyms;
};

struct Entity {
  std::vector<EntityValue> values;
  size_t max_span = 1;
};

struct Element {
  enum Kind { kLiteral, kEntity, kFreeText } kind = kLiteral;
  bool in_group = false;  // part of an optional group "[...]"
  size_t group_end = 0;   // first element of a group: the index past it
  std::vector<Key> alternatives;  // kLiteral
  std::string slot;               // kEntity, kFreeText
  const Entity *entity = nullptr; // kEntity
  size_t max_tokens = 0;          // kFreeText
};

struct Pattern {
  const std::string *intent = nullptr;
  std::vector<Element> elements;
  double required = 0;
};

// One token of the utterance and the forms it may be read as: itself, and
// itself without a trailing particle.
struct Token {
  std::string text;
  std::vector<std::string> texts;  // [0] is text
  std::vector<Key> keys;           // match keys of texts
};

}  // namespace

struct LocaleModel::Impl {
  std::string locale;
  double threshold = kDefaultThreshold;
  std::vector<std::string> intents;  // stable storage: patterns point here
  std::map<std::string, Entity> entities;
  std::vector<Pattern> patterns;
  std::vector<std::string> fillers;
  std::vector<std::string> particles;       // stripped for matching
  std::vector<std::string> slot_particles;  // stripped off free text slots

  std::vector<Token> Tokenize(const std::string &utterance) const;
  std::optional<Match> Align(const Pattern &p, const std::vector<Token> &tokens) const;
};

namespace {

using Json = nlohmann::json;

bool ReadStringList(const Json &obj, const char *key, std::vector<std::string> *out, std::string *error) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_array()) {
    *error = std::string("\"") + key + "\" is not a list";
    return false;
  }
  for (const Json &v : *it) {
    if (!v.is_string()) {
      *error = std::string("\"") + key + "\" holds a value that is not a text";
      return false;
    }
    std::string n = Normalize(v.get<std::string>());
    if (!n.empty()) out->push_back(n);
  }
  // Longest first, so that the longest particle is the one stripped.
  std::sort(out->begin(), out->end(),
            [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
  return true;
}

bool ParseEntities(const Json &root, LocaleModel::Impl *m, std::string *error) {
  auto it = root.find("entities");
  if (it == root.end()) return true;
  if (!it->is_object()) {
    *error = "\"entities\" is not an object";
    return false;
  }
  for (const auto &[type, values] : it->items()) {
    if (!values.is_object() || values.empty()) {
      *error = "entity \"" + type + "\" is not a non-empty object";
      return false;
    }
    Entity entity;
    for (const auto &[canonical, synonyms] : values.items()) {
      if (!synonyms.is_array() || synonyms.empty()) {
        *error = "entity value \"" + type + "." + canonical + "\" has no synonym list";
        return false;
      }
      EntityValue value;
      value.canonical = canonical;
      for (const Json &s : synonyms) {
        if (!s.is_string()) {
          *error = "entity value \"" + type + "." + canonical + "\" has a synonym that is not a text";
          return false;
        }
        std::string n = Normalize(s.get<std::string>());
        size_t span = SplitSpaces(n).size();
        if (span == 0 || span > kMaxEntitySpan) {
          *error = "entity value \"" + type + "." + canonical + "\" has an empty or over-long synonym";
          return false;
        }
        entity.max_span = std::max(entity.max_span, std::min(kMaxEntitySpan, span + 1));
        value.synonyms.push_back(MatchKey(n));
      }
      entity.values.push_back(std::move(value));
    }
    m->entities.emplace(type, std::move(entity));
  }
  return true;
}

// One word of a pattern, without the brackets of an optional group.
bool ParseElement(const std::string &raw, LocaleModel::Impl *m, Element *e, std::string *error) {
  const std::string &s = raw;
  if (s.find_first_of("[]") != std::string::npos) {
    *error = "pattern word \"" + raw + "\" has a misplaced bracket";
    return false;
  }
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    std::string inner = s.substr(1, s.size() - 2);
    std::string name = inner, type = inner;
    size_t colon = inner.find(':');
    if (colon != std::string::npos) {
      name = inner.substr(0, colon);
      type = inner.substr(colon + 1);
    }
    if (name.empty() || type.empty()) {
      *error = "slot \"" + raw + "\" has no name or type";
      return false;
    }
    e->slot = name;
    if (type == "text") {
      e->kind = Element::kFreeText;
      e->max_tokens = kDefaultFreeSlotTokens;
      return true;
    }
    auto it = m->entities.find(type);
    if (it == m->entities.end()) {
      *error = "slot \"" + raw + "\" names an unknown entity";
      return false;
    }
    e->kind = Element::kEntity;
    e->entity = &it->second;
    return true;
  }
  e->kind = Element::kLiteral;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('|', i);
    if (j == std::string::npos) j = s.size();
    Key k = MatchKey(Normalize(s.substr(i, j - i)));
    if (!k.empty()) e->alternatives.push_back(std::move(k));
    i = j + 1;
  }
  if (e->alternatives.empty()) {
    *error = "pattern word \"" + raw + "\" is empty";
    return false;
  }
  return true;
}

bool ParseIntents(const Json &root, LocaleModel::Impl *m, std::string *error) {
  auto it = root.find("intents");
  if (it == root.end() || !it->is_array() || it->empty()) {
    *error = "\"intents\" is missing or not a non-empty list";
    return false;
  }
  if (it->size() > kMaxIntents) {
    *error = "too many intents";
    return false;
  }
  m->intents.reserve(it->size());
  for (const Json &intent : *it) {
    if (!intent.is_object()) {
      *error = "an intent is not an object";
      return false;
    }
    auto name = intent.find("name");
    auto patterns = intent.find("patterns");
    if (name == intent.end() || !name->is_string() || name->get<std::string>().empty()) {
      *error = "an intent has no \"name\"";
      return false;
    }
    if (patterns == intent.end() || !patterns->is_array() || patterns->empty()) {
      *error = "intent \"" + name->get<std::string>() + "\" has no \"patterns\" list";
      return false;
    }
    m->intents.push_back(name->get<std::string>());
    const std::string *intent_name = &m->intents.back();
    for (const Json &text : *patterns) {
      if (!text.is_string()) {
        *error = "intent \"" + *intent_name + "\" has a pattern that is not a text";
        return false;
      }
      if (m->patterns.size() >= kMaxPatterns) {
        *error = "too many patterns";
        return false;
      }
      Pattern p;
      p.intent = intent_name;
      // "[" opens an optional group of one or more words, "]" closes it.
      bool in_group = false;
      size_t group_start = 0;
      for (std::string word : SplitSpaces(text.get<std::string>())) {
        bool opens = word.front() == '[', closes = word.back() == ']';
        if (opens) word.erase(0, 1);
        if (closes && !word.empty()) word.pop_back();
        if ((opens && in_group) || (closes && !in_group && !opens) || word.empty()) {
          *error = "intent \"" + *intent_name + "\" has a pattern with unbalanced brackets";
          return false;
        }
        Element e;
        if (!ParseElement(word, m, &e, error)) {
          *error = "intent \"" + *intent_name + "\": " + *error;
          return false;
        }
        if (opens) in_group = true, group_start = p.elements.size();
        e.in_group = in_group;
        if (!in_group) p.required += 1;
        p.elements.push_back(std::move(e));
        if (closes) {
          in_group = false;
          p.elements[group_start].group_end = p.elements.size();
        }
      }
      if (in_group) {
        *error = "intent \"" + *intent_name + "\" has a pattern with an unclosed \"[\"";
        return false;
      }
      if (p.elements.size() > kMaxElements || p.required == 0) {
        *error = "intent \"" + *intent_name + "\" has a pattern with no required word or too many words";
        return false;
      }
      m->patterns.push_back(std::move(p));
    }
  }
  return true;
}

}  // namespace

std::vector<Token> LocaleModel::Impl::Tokenize(const std::string &utterance) const {
  std::vector<Token> tokens;
  for (std::string &word : SplitSpaces(Normalize(utterance))) {
    Token t;
    t.text = word;
    t.texts.push_back(word);
    for (const std::string &p : particles) {
      if (EndsWith(word, p)) {
        t.texts.push_back(word.substr(0, word.size() - p.size()));
        break;
      }
    }
    for (const std::string &s : t.texts) t.keys.push_back(MatchKey(s));
    tokens.push_back(std::move(t));
  }
  return tokens;
}

namespace {

double BestSim(const std::vector<Key> &candidates, const std::vector<Key> &forms) {
  double best = 0.0;
  for (const Key &c : candidates)
    for (const Key &f : forms) best = std::max(best, Similarity(c, f));
  return best;
}

// The forms of tokens[j, j+k) joined: every form of the last token after the
// first form of the others.
std::vector<Key> SpanKeys(const std::vector<Token> &tokens, size_t j, size_t k) {
  std::string head;
  for (size_t t = j; t + 1 < j + k; ++t) head += tokens[t].text;
  std::vector<Key> keys;
  for (const std::string &last : tokens[j + k - 1].texts) keys.push_back(MatchKey(head + last));
  return keys;
}

}  // namespace

std::optional<Match> LocaleModel::Impl::Align(const Pattern &p, const std::vector<Token> &tokens) const {
  const size_t n = p.elements.size(), m = tokens.size();
  struct Cell {
    double cost = std::numeric_limits<double>::infinity();
    int prev_i = -1, prev_j = -1;
    bool consumed = false;        // element prev_i took tokens [prev_j, j)
    const std::string *canonical = nullptr;
  };
  std::vector<Cell> cells((n + 1) * (m + 1));
  auto at = [&](size_t i, size_t j) -> Cell & { return cells[i * (m + 1) + j]; };
  auto relax = [&](size_t i, size_t j, double cost, size_t pi, size_t pj, bool consumed,
                   const std::string *canonical) {
    Cell &c = at(i, j);
    if (cost < c.cost) {
      c.cost = cost;
      c.prev_i = static_cast<int>(pi);
      c.prev_j = static_cast<int>(pj);
      c.consumed = consumed;
      c.canonical = canonical;
    }
  };
  at(0, 0).cost = 0.0;
  for (size_t i = 0; i <= n; ++i) {
    for (size_t j = 0; j <= m; ++j) {
      const double base = at(i, j).cost;
      if (std::isinf(base)) continue;
      if (j < m) {
        bool filler = std::find(fillers.begin(), fillers.end(), tokens[j].text) != fillers.end();
        relax(i, j + 1, base + (filler ? kCostInsertFiller : kCostInsertWord), i, j, false, nullptr);
      }
      if (i == n) continue;
      const Element &e = p.elements[i];
      relax(i + 1, j, base + kCostSkipRequired, i, j, false, nullptr);
      if (e.group_end > i) relax(e.group_end, j, base, i, j, false, nullptr);
      switch (e.kind) {
        case Element::kLiteral: {
          if (j < m) {
            double sim = BestSim(e.alternatives, tokens[j].keys);
            relax(i + 1, j + 1, base + (sim >= kMinLiteralSim ? 1.0 - sim : 1.0), i, j, true, nullptr);
          }
          if (j + 1 < m) {
            double sim = BestSim(e.alternatives, SpanKeys(tokens, j, 2));
            if (sim >= kMinJoinedSim) relax(i + 1, j + 2, base + 1.0 - sim + kCostJoinedTokens, i, j, true, nullptr);
          }
          break;
        }
        case Element::kEntity: {
          for (size_t k = 1; k <= e.entity->max_span && j + k <= m; ++k) {
            std::vector<Key> keys = SpanKeys(tokens, j, k);
            double best = 0.0;
            const std::string *canonical = nullptr;
            for (const EntityValue &v : e.entity->values) {
              double sim = BestSim(v.synonyms, keys);
              if (sim > best) best = sim, canonical = &v.canonical;
            }
            if (best >= kMinEntitySim) relax(i + 1, j + k, base + 1.0 - best, i, j, true, canonical);
          }
          break;
        }
        case Element::kFreeText:
          for (size_t k = 1; k <= e.max_tokens && j + k <= m; ++k)
            relax(i + 1, j + k, base + kCostFreeSlotFirst + kCostFreeSlotMore * static_cast<double>(k - 1), i, j,
                  true, nullptr);
          break;
      }
    }
  }
  const Cell &end = at(n, m);
  if (std::isinf(end.cost)) return std::nullopt;

  Match match;
  match.intent = *p.intent;
  match.locale = locale;
  double confidence = std::max(0.0, 1.0 - end.cost / std::max(1.0, p.required));
  match.confidence = std::round(confidence * 100.0) / 100.0;
  // Walk back and collect the slots that took tokens.
  size_t i = n, j = m;
  while (i > 0 || j > 0) {
    const Cell &c = at(i, j);
    size_t pi = static_cast<size_t>(c.prev_i), pj = static_cast<size_t>(c.prev_j);
    if (c.consumed) {
      const Element &e = p.elements[pi];
      if (e.kind == Element::kEntity) {
        match.slots.emplace_back(e.slot, *c.canonical);
      } else if (e.kind == Element::kFreeText) {
        std::string value;
        for (size_t t = pj; t < j; ++t) {
          std::string word = tokens[t].text;
          if (t + 1 == j) {
            for (const std::string &particle : slot_particles) {
              if (EndsWith(word, particle)) {
                word.resize(word.size() - particle.size());
                break;
              }
            }
          }
          if (!value.empty()) value += ' ';
          value += word;
        }
        match.slots.emplace_back(e.slot, value);
      }
    }
    i = pi, j = pj;
  }
  std::reverse(match.slots.begin(), match.slots.end());
  return match;
}

LocaleModel::LocaleModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocaleModel::~LocaleModel() = default;

std::shared_ptr<const LocaleModel> LocaleModel::Parse(const std::string &json_text,
                                                      const std::string &expected_locale, std::string *error) {
  Json root = Json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) {
    *error = "not a JSON object";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  auto locale = root.find("locale");
  if (locale == root.end() || !locale->is_string() || locale->get<std::string>() != expected_locale) {
    *error = "\"locale\" is not \"" + expected_locale + "\"";
    return nullptr;
  }
  impl->locale = expected_locale;
  auto threshold = root.find("threshold");
  if (threshold != root.end()) {
    if (!threshold->is_number() || threshold->get<double>() <= 0.0 || threshold->get<double>() > 1.0) {
      *error = "\"threshold\" is not a number in (0, 1]";
      return nullptr;
    }
    impl->threshold = threshold->get<double>();
  }
  if (!ReadStringList(root, "fillers", &impl->fillers, error) ||
      !ReadStringList(root, "particles", &impl->particles, error) ||
      !ReadStringList(root, "slot_particles", &impl->slot_particles, error) ||
      !ParseEntities(root, impl.get(), error) || !ParseIntents(root, impl.get(), error))
    return nullptr;
  return std::shared_ptr<const LocaleModel>(new LocaleModel(std::move(impl)));
}

const std::string &LocaleModel::locale() const { return impl_->locale; }
double LocaleModel::threshold() const { return impl_->threshold; }
size_t LocaleModel::intent_count() const { return impl_->intents.size(); }
std::vector<std::string> LocaleModel::intent_names() const { return impl_->intents; }

std::optional<Match> LocaleModel::Best(const std::string &utterance) const {
  std::vector<Token> tokens = impl_->Tokenize(utterance);
  if (tokens.empty() || tokens.size() > kMaxUtteranceTokens) return std::nullopt;
  std::optional<Match> best;
  double best_required = 0;
  for (const Pattern &p : impl_->patterns) {
    std::optional<Match> m = impl_->Align(p, tokens);
    if (!m) continue;
    // On equal confidence the more specific pattern wins, then the earlier.
    if (!best || m->confidence > best->confidence ||
        (m->confidence == best->confidence && p.required > best_required)) {
      best = std::move(m);
      best_required = p.required;
    }
  }
  return best;
}

// ---- normalisation, names, JSON ----------------------------------------------

std::string Normalize(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  Key in = Decode(text);
  auto digit = [&](size_t i) { return i < in.size() && in[i] >= '0' && in[i] <= '9'; };
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (IsApostrophe(c)) continue;
    // "6:30", "2.5" and "1,000" keep their separator.
    bool separator = (c == ':' || c == '.' || c == ',') && i > 0 && digit(i - 1) && digit(i + 1) && !pending_space;
    if (!separator && (IsSpace(c) || IsPunct(c))) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    Encode(Lower(c), &out);
  }
  return out;
}

bool IsLocaleName(const std::string &name) {
  size_t dash = name.find('-');
  if (dash != 2 && dash != 3) return false;
  if (name.size() != dash + 3) return false;
  for (size_t i = 0; i < dash; ++i)
    if (name[i] < 'a' || name[i] > 'z') return false;
  for (size_t i = dash + 1; i < name.size(); ++i)
    if (name[i] < 'A' || name[i] > 'Z') return false;
  return true;
}

std::string MatchToJson(const Match &match) {
  nlohmann::ordered_json j;
  j["intent"] = match.intent;
  j["slots"] = nlohmann::ordered_json::object();
  for (const auto &[name, value] : match.slots) j["slots"][name] = value;
  j["confidence"] = match.confidence;
  j["locale"] = match.locale;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ---- data sets ------------------------------------------------------------------

namespace {

// Reads a regular file of at most kMaxDataFileBytes below an open folder.
// O_NONBLOCK keeps a FIFO planted under a data file name from blocking us.
bool ReadDataFile(int dir_fd, const std::string &name, std::string *content, std::string *error) {
  int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *error = name + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) {
    *error = name + ": not a regular file";
  } else if (static_cast<unsigned long long>(st.st_size) > kMaxDataFileBytes) {
    *error = name + ": larger than " + std::to_string(kMaxDataFileBytes) + " bytes";
    ok = false;
  }
  content->clear();
  while (ok) {
    char buf[65536];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = name + ": " + strerror(errno);
      ok = false;
    } else if (got == 0) {
      break;
    } else if (content->size() + static_cast<size_t>(got) > kMaxDataFileBytes) {
      *error = name + ": grew past the size limit";
      ok = false;
    } else {
      content->append(buf, static_cast<size_t>(got));
    }
  }
  close(fd);
  return ok;
}

}  // namespace

FolderStatus DataSet::LoadFolder(const std::string &dir, DataSet *out, std::string *error) {
  if (dir.empty()) return FolderStatus::kNoData;
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return FolderStatus::kNoData;
  DIR *d = fdopendir(dir_fd);
  if (d == nullptr) {
    close(dir_fd);
    return FolderStatus::kNoData;
  }
  // The first kMaxLocalesPerFolder locale file names in sorted order; a
  // folder with many more entries costs time, never memory.
  std::vector<std::string> names;
  while (struct dirent *ent = readdir(d)) {
    std::string name = ent->d_name;
    if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0 ||
        !IsLocaleName(name.substr(0, name.size() - 5)))
      continue;
    if (names.size() == kMaxLocalesPerFolder) {
      if (name >= names.back()) continue;
      names.pop_back();
    }
    names.insert(std::upper_bound(names.begin(), names.end(), name), name);
  }

  DataSet loaded;
  FolderStatus status = names.empty() ? FolderStatus::kNoData : FolderStatus::kLoaded;
  for (const std::string &name : names) {
    std::string content, why;
    std::string locale = name.substr(0, name.size() - 5);
    std::shared_ptr<const LocaleModel> model;
    if (ReadDataFile(dirfd(d), name, &content, &why)) {
      model = LocaleModel::Parse(content, locale, &why);
      if (!model) why = name + ": " + why;
    }
    if (!model) {
      *error = why;
      status = FolderStatus::kInvalid;
      break;
    }
    loaded.Add(std::move(model));
  }
  closedir(d);
  if (status == FolderStatus::kLoaded) *out = std::move(loaded);
  return status;
}

void DataSet::Add(std::shared_ptr<const LocaleModel> model) {
  std::string locale = model->locale();
  models_[locale] = std::move(model);
}

DataSet DataSet::OverlaidWith(const DataSet &top) const {
  DataSet result = *this;
  for (const auto &[locale, model] : top.models_) result.models_[locale] = model;
  return result;
}

bool DataSet::HasLocale(const std::string &locale) const { return models_.count(locale) != 0; }

std::vector<std::string> DataSet::Locales() const {
  std::vector<std::string> out;
  for (const auto &entry : models_) out.push_back(entry.first);
  return out;
}

const LocaleModel *DataSet::Find(const std::string &locale) const {
  auto it = models_.find(locale);
  return it == models_.end() ? nullptr : it->second.get();
}

std::optional<Match> DataSet::Understand(const std::string &locale, const std::string &utterance) const {
  const LocaleModel *model = Find(locale);
  if (model == nullptr) return std::nullopt;
  std::optional<Match> m = model->Best(utterance);
  if (!m || m->confidence < model->threshold()) return std::nullopt;
  return m;
}

}  // namespace nlu
}  // namespace velmora
