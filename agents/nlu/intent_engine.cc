#include "intent_engine.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "trained_model.h"

namespace velmora {
namespace nlu {

namespace {

using Key = std::u32string;

// Limits on what one locale file may ask of the matcher.
constexpr size_t kMaxIntents = 1000;
constexpr size_t kMaxPatterns = 5000;  // per locale, all intents together
constexpr size_t kMaxElements = 16;    // per pattern
constexpr size_t kMaxEntitySpan = 4;   // tokens an entity value may cover
constexpr size_t kDefaultFreeSlotTokens = 6;
constexpr double kDefaultThreshold = 0.7;
// Of trained models: the probability of dictation that makes a text no
// command, whatever the intent classifier says.
constexpr double kDefaultDictationThreshold = 0.5;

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

// Hangul syllables become their two or three jamo, so that a recognition
// error in one jamo costs a third of a syllable rather than a whole one.
Key MatchKey(const std::string &text) {
  Key in = DecodeUtf8(text), out;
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

// The lowest similarity any caller acts on: a word and a form whose
// similarity is below it may be reported as 0 without changing a match.
constexpr double kMinUsefulSim = std::min({kMinLiteralSim, kMinJoinedSim, kMinEntitySim});

// Population count without relying on a CPU instruction the build may not
// target.
size_t CountBits(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<size_t>((x * 0x0101010101010101ull) >> 56);
}

// A set of 64 bins, bin c % 64 for each character of a key.
uint64_t CharMask(const Key &k) {
  uint64_t mask = 0;
  for (char32_t c : k) mask |= uint64_t{1} << (c % 64);
  return mask;
}

// For each distinct character of a key of at most 64 characters, the set of
// its positions: what the bit-parallel edit distance below reads.
using PositionMasks = std::vector<std::pair<char32_t, uint64_t>>;

PositionMasks MakePositionMasks(const Key &k) {
  PositionMasks out;
  if (k.size() > 64) return out;
  for (size_t i = 0; i < k.size(); ++i) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto &e) { return e.first == k[i]; });
    if (it == out.end()) it = out.insert(out.end(), {k[i], 0});
    it->second |= uint64_t{1} << i;
  }
  return out;
}

// Levenshtein distance between a key a of 1 to 64 characters, given by its
// position masks, and b, one column of the table per character of b with
// the vertical differences of the column kept as bit vectors.
size_t BitParallelDistance(size_t a_size, const PositionMasks &a, const Key &b) {
  const uint64_t last = uint64_t{1} << (a_size - 1);
  uint64_t pv = a_size == 64 ? ~uint64_t{0} : (uint64_t{1} << a_size) - 1, mv = 0;
  size_t score = a_size;
  for (char32_t c : b) {
    uint64_t eq = 0;
    for (const auto &e : a)
      if (e.first == c) {
        eq = e.second;
        break;
      }
    uint64_t xv = eq | mv;
    uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
    uint64_t ph = mv | ~(xh | pv);
    uint64_t mh = pv & xh;
    if (ph & last) {
      ++score;
    } else if (mh & last) {
      --score;
    }
    ph = (ph << 1) | 1;  // the first row of the table grows by one per column
    mh <<= 1;
    pv = mh | ~(xv | ph);
    mv = ph & xv;
  }
  return score;
}

// The jamo of a key (MatchKey) grouped again into syllables: each
// syllable is its initial consonant, vowel and final consonant (0 for
// none); any other character is a unit of its own.
struct KeyUnit {
  char32_t initial = 0, vowel = 0, final = 0;
};

bool IsInitialJamo(char32_t c) { return c >= 0x1100 && c <= 0x1112; }
bool IsVowelJamo(char32_t c) { return c >= 0x1161 && c <= 0x1175; }
bool IsFinalJamo(char32_t c) { return c >= 0x11A8 && c <= 0x11C2; }

std::vector<KeyUnit> KeyUnits(const Key &k) {
  std::vector<KeyUnit> out;
  for (size_t i = 0; i < k.size(); ++i) {
    KeyUnit u;
    if (IsInitialJamo(k[i]) && i + 1 < k.size() && IsVowelJamo(k[i + 1])) {
      u.initial = k[i];
      u.vowel = k[++i];
      if (i + 1 < k.size() && IsFinalJamo(k[i + 1])) u.final = k[++i];
    } else {
      u.initial = k[i];
    }
    out.push_back(u);
  }
  return out;
}

// Two Hangul words of as many syllables where one syllable differs in two
// of its three parts are different words, however close their jamo are:
// "알려줘" (tell me) and "들려줘" (let me hear) share five of seven jamo. A
// recognition error changes one part of a syllable; the word stems that
// tell verbs apart differ in more.
bool SyllableReplaced(const Key &a, const Key &b) {
  const std::vector<KeyUnit> ua = KeyUnits(a), ub = KeyUnits(b);
  if (ua.size() != ub.size()) return false;
  for (size_t i = 0; i < ua.size(); ++i) {
    const KeyUnit &x = ua[i], &y = ub[i];
    if (x.vowel == 0 || y.vowel == 0) continue;
    int differ = (x.initial != y.initial) + (x.vowel != y.vowel) + (x.final != y.final);
    if (differ >= 2) return true;
  }
  return false;
}

// Similarity, or 0 when it is certainly below kMinUsefulSim. Cheap lower
// bounds of the edit distance come first: the difference in length, and the
// bins of characters one key has and the other lacks (each needs an edit of
// its own). The distance computation stops once a whole row of the table
// is too far, since the result is at least the minimum of any row.
double UsefulSimilarity(const Key &a, uint64_t mask_a, const PositionMasks &positions_a, const Key &b, uint64_t mask_b,
                        std::vector<size_t> *scratch) {
  const size_t longest = std::max(a.size(), b.size());
  if (longest == 0) return 1.0;
  auto sim_of = [longest](size_t d) { return 1.0 - static_cast<double>(d) / static_cast<double>(longest); };
  // A distance above 2/5 of the longer key is a similarity below 0.6.
  static_assert(kMinUsefulSim >= 0.6, "the bounds below assume a floor of 0.6");
  const size_t bound =
      std::max({longest - std::min(a.size(), b.size()), CountBits(mask_a & ~mask_b), CountBits(mask_b & ~mask_a)});
  if (5 * bound > 2 * longest) return 0.0;
  if (!positions_a.empty()) {
    double sim = sim_of(BitParallelDistance(a.size(), positions_a, b));
    return sim < kMinUsefulSim || (sim < 1.0 && SyllableReplaced(a, b)) ? 0.0 : sim;
  }
  std::vector<size_t> &row = *scratch;
  row.resize(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    size_t row_min = row[0];
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      size_t sub = diag + (a[i - 1] == b[j - 1] ? 0 : 1);
      row[j] = std::min({sub, up + 1, row[j - 1] + 1});
      row_min = std::min(row_min, row[j]);
      diag = up;
    }
    if (sim_of(row_min) < kMinUsefulSim) return 0.0;
  }
  double sim = sim_of(row[b.size()]);
  return sim < kMinUsefulSim || (sim < 1.0 && SyllableReplaced(a, b)) ? 0.0 : sim;
}

bool EndsWith(const std::string &s, const std::string &suffix) {
  return s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ---- the model ---------------------------------------------------------------

// Pattern words and entity synonyms are interned at load time: each distinct
// match key gets a word id, an index into LocaleModel::Impl::words.
using WordId = uint32_t;

struct EntityValue {
  std::string canonical;
  std::vector<WordId> synonyms;
};

struct Entity {
  std::vector<EntityValue> values;
  size_t max_span = 1;
  size_t index = 0;  // in parse order, for the per-utterance cache
};

struct Element {
  enum Kind { kLiteral, kEntity, kFreeText } kind = kLiteral;
  bool in_group = false;             // part of an optional group "[...]"
  size_t group_end = 0;              // first element of a group: the index past it
  std::vector<WordId> alternatives;  // kLiteral
  std::string slot;                  // kEntity, kFreeText
  const Entity *entity = nullptr;    // kEntity
  size_t max_tokens = 0;             // kFreeText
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

struct Query;

}  // namespace

struct LocaleModel::Impl {
  std::string locale;
  double threshold = kDefaultThreshold;
  std::vector<std::string> intents;  // stable storage: patterns point here
  std::map<std::string, Entity> entities;
  std::vector<Pattern> patterns;
  std::vector<std::string> fillers;
  std::vector<std::string> particles;         // stripped for matching
  std::vector<std::string> slot_particles;    // stripped off free text slots
  std::vector<Key> words;                     // interned, indexed by WordId
  std::vector<uint64_t> word_masks;           // CharMask of words
  std::vector<PositionMasks> word_positions;  // MakePositionMasks of words
  std::map<Key, WordId> word_ids;             // used while parsing only
  std::unique_ptr<TrainedModel> trained;      // instead of the patterns
  // Of pattern data: the locale whose intent encoder answers text of this
  // locale's script that no pattern matches, and the confidence it needs.
  std::string encoder_fallback;
  double encoder_fallback_threshold = 1.0;

  WordId Intern(Key key);
  std::vector<Token> Tokenize(const std::string &utterance) const;
  // The cost of the best alignment of p with the query's tokens, infinite
  // when there is none; the cells of that alignment stay in the query.
  double Align(const Pattern &p, Query *q) const;
  Match Trace(const Pattern &p, double cost, const Query &q) const;
};

WordId LocaleModel::Impl::Intern(Key key) {
  auto it = word_ids.find(key);
  if (it != word_ids.end()) return it->second;
  WordId id = static_cast<WordId>(words.size());
  words.push_back(key);
  word_masks.push_back(CharMask(key));
  word_positions.push_back(MakePositionMasks(key));
  word_ids.emplace(std::move(key), id);
  return id;
}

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
  std::sort(out->begin(), out->end(), [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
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
        value.synonyms.push_back(m->Intern(MatchKey(n)));
      }
      entity.values.push_back(std::move(value));
    }
    entity.index = m->entities.size();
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
    if (!k.empty()) e->alternatives.push_back(m->Intern(std::move(k)));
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

// The forms of tokens[j, j+k) joined: every form of the last token after the
// first form of the others.
std::vector<Key> SpanKeys(const std::vector<Token> &tokens, size_t j, size_t k) {
  std::string head;
  for (size_t t = j; t + 1 < j + k; ++t) head += tokens[t].text;
  std::vector<Key> keys;
  for (const std::string &last : tokens[j + k - 1].texts) keys.push_back(MatchKey(head + last));
  return keys;
}

// Longest span of tokens any element reads at once: an entity value, or a
// literal split over two tokens.
constexpr size_t kMaxSpan = std::max<size_t>(kMaxEntitySpan, 2);

// Past this many entries a per-utterance cache of word or entity
// similarities is not kept (a huge vocabulary); they are then computed
// where they are needed.
constexpr size_t kMaxCachedSims = size_t{1} << 18;

// One utterance being matched against every pattern of a locale: its
// tokens, the keys of its spans, and what has been computed about them,
// so that no similarity is computed twice.
struct Query {
  struct Cell {
    double cost = std::numeric_limits<double>::infinity();
    int prev_i = -1, prev_j = -1;
    bool consumed = false;  // element prev_i took tokens [prev_j, j)
    const std::string *canonical = nullptr;
  };
  struct EntityBest {
    bool known = false;
    double sim = 0.0;
    const std::string *canonical = nullptr;
  };

  std::vector<Token> tokens;
  std::vector<bool> filler;  // per token
  struct Form {
    Key key;
    uint64_t mask;
  };
  std::vector<std::vector<Form>> spans;  // [j * kMaxSpan + k - 1]: SpanKeys(j, k)
  std::vector<double> sims;              // [(word * m + j) * kMaxSpan + k - 1], < 0: not yet known
  std::vector<EntityBest> entity_best;   // [(entity * m + j) * kMaxSpan + k - 1]
  std::vector<Cell> cells;               // the alignment, reused between patterns
  std::vector<size_t> row;               // edit distance scratch
  std::vector<double> word_max;          // [word * 2 + k - 1]: best WordSim over all j, < 0: not yet known
  std::vector<double> entity_max;        // best EntitySim over all spans, < 0: not yet known

  size_t Index(size_t id, size_t j, size_t k) const { return (id * tokens.size() + j) * kMaxSpan + k - 1; }

  // Best UsefulSimilarity of the word against the forms of tokens[j, j+k).
  double WordSim(const LocaleModel::Impl &model, WordId word, size_t j, size_t k) {
    double *slot = sims.empty() ? nullptr : &sims[Index(word, j, k)];
    if (slot != nullptr && *slot >= 0.0) return *slot;
    double best = 0.0;
    const size_t size = model.words[word].size();
    for (const Form &f : spans[j * kMaxSpan + k - 1]) {
      // Shorter than 3/5 of the longer: the similarity is below 0.6, and so
      // below kMinUsefulSim, without a look at the characters.
      static_assert(kMinUsefulSim >= 0.6, "the length test below assumes a floor of 0.6");
      const size_t shorter = std::min(size, f.key.size()), longer = std::max(size, f.key.size());
      if (5 * shorter < 3 * longer) continue;
      best = std::max(best, UsefulSimilarity(model.words[word], model.word_masks[word], model.word_positions[word],
                                             f.key, f.mask, &row));
    }
    if (slot != nullptr) *slot = best;
    return best;
  }

  double LiteralSim(const LocaleModel::Impl &model, const Element &e, size_t j, size_t k) {
    double best = 0.0;
    for (WordId w : e.alternatives) best = std::max(best, WordSim(model, w, j, k));
    return best;
  }

  // The best WordSim of the word over every span of k tokens. For two
  // tokens only a joined literal asks, which needs kMinJoinedSim: spans that
  // cannot reach it by length or characters are passed over, so a result
  // below kMinJoinedSim may be lower than the best.
  double WordMax(const LocaleModel::Impl &model, WordId word, size_t k) {
    double &best = word_max[word * 2 + k - 1];
    if (best >= 0.0) return best;
    best = 0.0;
    static_assert(kMinJoinedSim >= 0.75, "the bounds below assume a floor of 0.75");
    const size_t size = model.words[word].size();
    for (size_t j = 0; j + k <= tokens.size(); ++j) {
      if (k == 2) {
        bool reachable = false;
        for (const Form &f : spans[j * kMaxSpan + 1]) {
          const size_t longest = std::max(size, f.key.size());
          const size_t bound =
              std::max({longest - std::min(size, f.key.size()), CountBits(model.word_masks[word] & ~f.mask),
                        CountBits(f.mask & ~model.word_masks[word])});
          // A distance above a quarter of the longer key is a similarity below 0.75.
          if (4 * bound <= longest) reachable = true;
        }
        if (!reachable) continue;
      }
      best = std::max(best, WordSim(model, word, j, k));
    }
    return best;
  }

  // No alignment of p costs less than this: each required element is
  // skipped or takes tokens at no less than its best price anywhere in the
  // utterance; optional groups and extra words cost at least nothing.
  double CostBound(const LocaleModel::Impl &model, const Pattern &p) {
    double bound = 0.0;
    for (const Element &e : p.elements) {
      if (e.in_group) continue;
      double cost = kCostSkipRequired;
      switch (e.kind) {
        case Element::kLiteral: {
          double one = 0.0, two = 0.0;
          for (WordId w : e.alternatives) {
            one = std::max(one, WordMax(model, w, 1));
            two = std::max(two, WordMax(model, w, 2));
          }
          if (one >= kMinLiteralSim) cost = std::min(cost, 1.0 - one);
          if (two >= kMinJoinedSim) cost = std::min(cost, 1.0 - two + kCostJoinedTokens);
          break;
        }
        case Element::kEntity: {
          double &best = entity_max[e.entity->index];
          if (best < 0.0) {
            best = 0.0;
            for (size_t j = 0; j < tokens.size(); ++j)
              for (size_t k = 1; k <= e.entity->max_span && j + k <= tokens.size(); ++k)
                best = std::max(best, EntitySim(model, *e.entity, j, k).sim);
          }
          if (best >= kMinEntitySim) cost = std::min(cost, 1.0 - best);
          break;
        }
        case Element::kFreeText:
          cost = std::min(cost, kCostFreeSlotFirst);
          break;
      }
      bound += cost;
    }
    // The alignment adds its costs in another order; allow for rounding.
    return std::max(0.0, bound - 1e-9);
  }

  // The entity value most like tokens[j, j+k): the first of the best.
  EntityBest EntitySim(const LocaleModel::Impl &model, const Entity &entity, size_t j, size_t k) {
    EntityBest *slot = entity_best.empty() ? nullptr : &entity_best[Index(entity.index, j, k)];
    if (slot != nullptr && slot->known) return *slot;
    EntityBest b;
    b.known = true;
    for (const EntityValue &v : entity.values) {
      double sim = 0.0;
      for (WordId w : v.synonyms) sim = std::max(sim, WordSim(model, w, j, k));
      if (sim > b.sim) b.sim = sim, b.canonical = &v.canonical;
    }
    if (slot != nullptr) *slot = b;
    return b;
  }
};

}  // namespace

double LocaleModel::Impl::Align(const Pattern &p, Query *q) const {
  const size_t n = p.elements.size(), m = q->tokens.size();
  std::vector<Query::Cell> &cells = q->cells;
  cells.assign((n + 1) * (m + 1), Query::Cell());
  auto at = [&](size_t i, size_t j) -> Query::Cell & { return cells[i * (m + 1) + j]; };
  auto relax = [&](size_t i, size_t j, double cost, size_t pi, size_t pj, bool consumed, const std::string *canonical) {
    Query::Cell &c = at(i, j);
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
      if (j < m) relax(i, j + 1, base + (q->filler[j] ? kCostInsertFiller : kCostInsertWord), i, j, false, nullptr);
      if (i == n) continue;
      const Element &e = p.elements[i];
      relax(i + 1, j, base + kCostSkipRequired, i, j, false, nullptr);
      if (e.group_end > i) relax(e.group_end, j, base, i, j, false, nullptr);
      switch (e.kind) {
        case Element::kLiteral: {
          if (j < m) {
            double sim = q->LiteralSim(*this, e, j, 1);
            relax(i + 1, j + 1, base + (sim >= kMinLiteralSim ? 1.0 - sim : 1.0), i, j, true, nullptr);
          }
          if (j + 1 < m) {
            double sim = q->LiteralSim(*this, e, j, 2);
            if (sim >= kMinJoinedSim) relax(i + 1, j + 2, base + 1.0 - sim + kCostJoinedTokens, i, j, true, nullptr);
          }
          break;
        }
        case Element::kEntity: {
          for (size_t k = 1; k <= e.entity->max_span && j + k <= m; ++k) {
            const Query::EntityBest best = q->EntitySim(*this, *e.entity, j, k);
            if (best.sim >= kMinEntitySim) relax(i + 1, j + k, base + 1.0 - best.sim, i, j, true, best.canonical);
          }
          break;
        }
        case Element::kFreeText:
          for (size_t k = 1; k <= e.max_tokens && j + k <= m; ++k)
            relax(i + 1, j + k, base + kCostFreeSlotFirst + kCostFreeSlotMore * static_cast<double>(k - 1), i, j, true,
                  nullptr);
          break;
      }
    }
  }
  return at(n, m).cost;
}

namespace {

double Confidence(const Pattern &p, double cost) {
  double confidence = std::max(0.0, 1.0 - cost / std::max(1.0, p.required));
  return std::round(confidence * 100.0) / 100.0;
}

}  // namespace

Match LocaleModel::Impl::Trace(const Pattern &p, double cost, const Query &q) const {
  const size_t n = p.elements.size(), m = q.tokens.size();
  auto at = [&](size_t i, size_t j) -> const Query::Cell & { return q.cells[i * (m + 1) + j]; };
  Match match;
  match.intent = *p.intent;
  match.locale = locale;
  match.confidence = Confidence(p, cost);
  // Walk back and collect the slots that took tokens.
  size_t i = n, j = m;
  while (i > 0 || j > 0) {
    const Query::Cell &c = at(i, j);
    size_t pi = static_cast<size_t>(c.prev_i), pj = static_cast<size_t>(c.prev_j);
    if (c.consumed) {
      const Element &e = p.elements[pi];
      if (e.kind == Element::kEntity) {
        match.slots.emplace_back(e.slot, *c.canonical);
      } else if (e.kind == Element::kFreeText) {
        std::string value;
        for (size_t t = pj; t < j; ++t) {
          std::string word = q.tokens[t].text;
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

std::shared_ptr<const LocaleModel> LocaleModel::Parse(const std::string &json_text, const std::string &expected_locale,
                                                      std::string *error) {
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
  if (root.contains("model")) {
    *error = "trained models are only read from the installed data";
    return nullptr;
  }
  auto threshold = root.find("threshold");
  if (threshold != root.end()) {
    if (!threshold->is_number() || threshold->get<double>() <= 0.0 || threshold->get<double>() > 1.0) {
      *error = "\"threshold\" is not a number in (0, 1]";
      return nullptr;
    }
    impl->threshold = threshold->get<double>();
  }
  auto fallback = root.find("encoder_fallback");
  if (fallback != root.end()) {
    const Json *locale_name = fallback->is_object() && fallback->contains("locale") ? &(*fallback)["locale"] : nullptr;
    const Json *needs = fallback->is_object() && fallback->contains("threshold") ? &(*fallback)["threshold"] : nullptr;
    if (locale_name == nullptr || !locale_name->is_string() || !IsLocaleName(locale_name->get<std::string>()) ||
        locale_name->get<std::string>() == expected_locale || needs == nullptr || !needs->is_number() ||
        needs->get<double>() <= 0.0 || needs->get<double>() > 1.0) {
      *error = "\"encoder_fallback\" is not {\"locale\": <another locale>, \"threshold\": <a number in (0, 1]>}";
      return nullptr;
    }
    impl->encoder_fallback = locale_name->get<std::string>();
    impl->encoder_fallback_threshold = needs->get<double>();
  }
  if (!ReadStringList(root, "fillers", &impl->fillers, error) ||
      !ReadStringList(root, "particles", &impl->particles, error) ||
      !ReadStringList(root, "slot_particles", &impl->slot_particles, error) ||
      !ParseEntities(root, impl.get(), error) || !ParseIntents(root, impl.get(), error))
    return nullptr;
  impl->word_ids.clear();
  return std::shared_ptr<const LocaleModel>(new LocaleModel(std::move(impl)));
}

bool LocaleModel::NamesTrainedModels(const std::string &json_text) {
  Json root = Json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  return !root.is_discarded() && root.is_object() && root.contains("model");
}

std::shared_ptr<const LocaleModel> LocaleModel::ParseTrained(const std::string &json_text,
                                                             const std::string &expected_locale,
                                                             const ModelFileReader &read_file, std::string *error,
                                                             const IntentEncoderLoader &load_intent_encoder) {
  Json root = Json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded() || !root.is_object()) {
    *error = "not a JSON object";
    return nullptr;
  }
  auto locale = root.find("locale");
  if (locale == root.end() || !locale->is_string() || locale->get<std::string>() != expected_locale) {
    *error = "\"locale\" is not \"" + expected_locale + "\"";
    return nullptr;
  }
  auto model = root.find("model");
  if (model == root.end() || *model != "trained") {
    *error = "\"model\" is not \"trained\"";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->locale = expected_locale;
  auto threshold = root.find("threshold");
  if (threshold != root.end()) {
    if (!threshold->is_number() || threshold->get<double>() < 0.0 || threshold->get<double>() > 1.0) {
      *error = "\"threshold\" is not a number in [0, 1]";
      return nullptr;
    }
    impl->threshold = threshold->get<double>();
  }
  double dictation_threshold = kDefaultDictationThreshold;
  auto dictation = root.find("dictation_threshold");
  if (dictation != root.end()) {
    if (!dictation->is_number() || dictation->get<double>() < 0.0 || dictation->get<double>() > 1.0) {
      *error = "\"dictation_threshold\" is not a number in [0, 1]";
      return nullptr;
    }
    dictation_threshold = dictation->get<double>();
  }
  // Each file's bytes live only while it is parsed: together they are
  // about as large as the models made of them.
  std::string why, bytes;
  const std::string intents_file = expected_locale + ".intents", slots_file = expected_locale + ".slots",
                    detector_file = expected_locale + ".dictation.bin";
  if (!read_file(intents_file, &bytes, error)) return nullptr;
  std::unique_ptr<LinearClassifier> classifier = LinearClassifier::Load(bytes, &why);
  if (!classifier) {
    *error = intents_file + ": " + why;
    return nullptr;
  }
  std::string().swap(bytes);
  if (!read_file(slots_file, &bytes, error)) return nullptr;
  std::unique_ptr<SlotTagger> tagger = SlotTagger::Parse(bytes, &why);
  if (!tagger) {
    *error = slots_file + ": " + why;
    return nullptr;
  }
  std::string().swap(bytes);
  if (!read_file(detector_file, &bytes, error)) return nullptr;
  std::unique_ptr<DictationDetector> detector = DictationDetector::Load(bytes, &why);
  std::string().swap(bytes);
  if (detector) {
    std::vector<std::string> classes = detector->labels();
    std::sort(classes.begin(), classes.end());
    if (classes != std::vector<std::string>{kCommand, kNotACommand}) {
      detector.reset();
      why = "not a classifier of \"" + std::string(kCommand) + "\" and \"" + kNotACommand + "\"";
    }
  }
  if (!detector) {
    *error = detector_file + ": " + why;
    return nullptr;
  }
  // A classifier that weighs a sentence vector needs the very encoder it
  // was trained with, from the hub's cache (the agent never downloads).
  std::shared_ptr<const SentenceVectors> encoder;
  if (classifier->encoder().dimension > 0) {
    const LinearClassifier::Encoder &wanted = classifier->encoder();
    encoder = LoadSentenceVectors(wanted.repo, wanted.snapshot, &why);
    if (encoder && encoder->dimension() != wanted.dimension) {
      encoder.reset();
      why = "its sentence vectors have " + std::to_string(wanted.dimension) + " dimensions";
    }
    if (!encoder) {
      *error = intents_file + ": the sentence encoder " + wanted.repo + " " + wanted.snapshot + ": " + why;
      return nullptr;
    }
  }
  // The fine-tuned encoder beside the classifier, when the locale file
  // names it: always <locale>.encoder, with the classifier's intents.
  std::unique_ptr<const IntentEncoder> intent_encoder;
  auto intent_encoder_name = root.find("intent_encoder");
  if (intent_encoder_name != root.end()) {
    const std::string encoder_file = expected_locale + ".encoder";
    if (*intent_encoder_name != encoder_file) {
      *error = "\"intent_encoder\" is not \"" + encoder_file + "\"";
      return nullptr;
    }
    if (!read_file(encoder_file, &bytes, error)) return nullptr;
    intent_encoder = load_intent_encoder(std::move(bytes), encoder_file, error);
    std::string().swap(bytes);
    if (!intent_encoder) return nullptr;
    std::vector<std::string> intents = classifier->intents();
    std::sort(intents.begin(), intents.end());
    if (intents != intent_encoder->classes()) {
      *error = encoder_file + ": its intents are not those of " + intents_file;
      return nullptr;
    }
  }
  impl->trained = std::make_unique<TrainedModel>(expected_locale, std::move(classifier), std::move(tagger),
                                                 std::move(detector), dictation_threshold, std::move(encoder),
                                                 std::move(intent_encoder));
  impl->intents = impl->trained->intents();
  return std::shared_ptr<const LocaleModel>(new LocaleModel(std::move(impl)));
}

const std::string &LocaleModel::locale() const { return impl_->locale; }
double LocaleModel::threshold() const { return impl_->threshold; }
bool LocaleModel::trained() const { return impl_->trained != nullptr; }
size_t LocaleModel::intent_count() const { return impl_->intents.size(); }
std::vector<std::string> LocaleModel::intent_names() const { return impl_->intents; }
const std::string &LocaleModel::encoder_fallback() const { return impl_->encoder_fallback; }
double LocaleModel::encoder_fallback_threshold() const { return impl_->encoder_fallback_threshold; }

std::optional<Match> LocaleModel::BestOfIntentEncoder(const std::string &utterance) const {
  if (!impl_->trained) return std::nullopt;
  return impl_->trained->BestOfIntentEncoder(utterance, kMaxUtteranceTokens);
}

std::optional<Match> LocaleModel::Best(const std::string &utterance) const {
  const Impl &model = *impl_;
  if (model.trained) return model.trained->Best(utterance, kMaxUtteranceTokens);
  Query q;
  q.tokens = model.Tokenize(utterance);
  const size_t m = q.tokens.size();
  if (m == 0 || m > kMaxUtteranceTokens) return std::nullopt;
  q.filler.resize(m);
  q.spans.resize(m * kMaxSpan);
  for (size_t j = 0; j < m; ++j) {
    q.filler[j] = std::find(model.fillers.begin(), model.fillers.end(), q.tokens[j].text) != model.fillers.end();
    for (size_t k = 1; k <= kMaxSpan && j + k <= m; ++k) {
      std::vector<Key> keys = k == 1 ? q.tokens[j].keys : SpanKeys(q.tokens, j, k);
      for (Key &key : keys) {
        uint64_t mask = CharMask(key);
        q.spans[j * kMaxSpan + k - 1].push_back({std::move(key), mask});
      }
    }
  }
  if (model.words.size() * m * kMaxSpan <= kMaxCachedSims) q.sims.assign(model.words.size() * m * kMaxSpan, -1.0);
  if (model.entities.size() * m * kMaxSpan <= kMaxCachedSims)
    q.entity_best.resize(model.entities.size() * m * kMaxSpan);
  q.word_max.assign(model.words.size() * 2, -1.0);
  q.entity_max.assign(model.entities.size(), -1.0);

  // The winner has the highest confidence; on equal confidence the more
  // specific pattern wins, then the earlier. Patterns are aligned in the
  // order of the best confidence they could reach, until none left can win.
  struct Rank {
    double confidence, required;
    size_t index;
    bool operator>(const Rank &o) const {
      if (confidence != o.confidence) return confidence > o.confidence;
      if (required != o.required) return required > o.required;
      return index < o.index;
    }
  };
  std::vector<Rank> order;
  order.reserve(model.patterns.size());
  for (size_t i = 0; i < model.patterns.size(); ++i) {
    const Pattern &p = model.patterns[i];
    order.push_back({Confidence(p, q.CostBound(model, p)), p.required, i});
  }
  // A heap: usually only the first few patterns are ever aligned.
  auto worse = [](const Rank &a, const Rank &b) { return b > a; };
  std::make_heap(order.begin(), order.end(), worse);

  std::optional<Match> best;
  Rank best_rank{0, 0, 0};
  while (!order.empty()) {
    std::pop_heap(order.begin(), order.end(), worse);
    const Rank bound = order.back();
    order.pop_back();
    if (best && !(bound > best_rank)) break;
    const Pattern &p = model.patterns[bound.index];
    double cost = model.Align(p, &q);
    if (std::isinf(cost)) continue;
    Rank rank{Confidence(p, cost), p.required, bound.index};
    if (!best || rank > best_rank) {
      best = model.Trace(p, cost, q);
      best_rank = rank;
    }
  }
  return best;
}

// ---- names ---------------------------------------------------------------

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

}  // namespace nlu
}  // namespace velmora
