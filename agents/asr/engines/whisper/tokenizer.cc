/*
 * Turns text into token ids by byte-level pair merging, and ids back into text. Load reads the
 * four files and hands their contents to FromContents, which fills the id tables first, since the
 * special marks, timestamps and languages are all looked up in them. Encode splits the text into
 * pieces, writes each piece's bytes as printable characters, joins these with MergePiece and looks
 * the results up; Decode only concatenates the bytes prepared at load. Failures come back as null
 * or false with the reason in *error.
 */
#include "tokenizer.h"

#include <glib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <queue>
#include <sstream>

#include <nlohmann/json.hpp>

#include "utf8.h"

namespace velmora {
namespace whisper {

namespace {

using json = nlohmann::json;

// The published files are a few MB; anything far larger is not one of them.
constexpr std::streamoff kMaxFileBytes = 64 << 20;
// Ids are dense and below a few hundred thousand in every published model.
constexpr int64_t kMaxId = 1 << 20;

// The pre-tokenizer's pieces: English contractions, a letter run, a digit
// run or a run of other symbols (each with the one space before it), and
// whitespace (a run that ends before a non-space leaves that last space to
// the next piece).
constexpr const char *kPiecePattern =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

// The byte-level mapping: byte b is the character ByteToChar()[b].
const std::vector<uint32_t> &ByteToChar() {
  static const std::vector<uint32_t> table = [] {
    std::vector<uint32_t> map(256, 0);
    std::vector<bool> printable(256, false);
    for (int b = '!'; b <= '~'; ++b) printable[b] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) printable[b] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) printable[b] = true;
    uint32_t next = 256;
    // Printable bytes keep their own code; the others take 256, 257 and so on in byte order. The
    // space, 0x20, comes after 32 such bytes and so becomes 288 (U+0120). No byte maps to a space,
    // which leaves the space free to separate the two symbols of a merge.
    for (int b = 0; b < 256; ++b) map[b] = printable[b] ? static_cast<uint32_t>(b) : next++;
    return map;
  }();
  return table;
}

// The byte a character of the mapping stands for, or -1.
int CharToByte(uint32_t c) {
  static const std::unordered_map<uint32_t, int> table = [] {
    std::unordered_map<uint32_t, int> map;
    const auto &forward = ByteToChar();
    for (int b = 0; b < 256; ++b) map[forward[b]] = b;
    return map;
  }();
  auto it = table.find(c);
  return it == table.end() ? -1 : it->second;
}

bool ReadFile(const std::string &path, bool optional, std::string *out, std::string *error) {
  // Opened at the end, so that tellg below gives the size. A missing optional file yields an empty
  // string, which FromContents takes as no file; an optional file that exists must still pass the
  // checks below.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    if (optional) {
      out->clear();
      return true;
    }
    *error = path + ": cannot be read";
    return false;
  }
  const std::streamoff size = in.tellg();
  if (size < 0 || size > kMaxFileBytes) {
    *error = path + ": " + (size < 0 ? "cannot be read" : "too large for a tokenizer file");
    return false;
  }
  out->resize(static_cast<size_t>(size));
  in.seekg(0);
  if (!in.read(&(*out)[0], size)) {
    *error = path + ": cannot be read";
    return false;
  }
  return true;
}

// A JSON object of token -> id into *tokens. False with *error on any other
// form.
bool ParseTokenIds(const std::string &name, const std::string &text,
                   std::vector<std::pair<std::string, int>> *tokens, std::string *error) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    *error = name + ": not a JSON object";
    return false;
  }
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    // The type is tested first because get would throw on a string or an object. The upper bound
    // keeps the later cast to int exact and limits the tables that FromContents sizes by the
    // largest id.
    if (!it.value().is_number_integer() || it.value().get<int64_t>() < 0 || it.value().get<int64_t>() >= kMaxId) {
      *error = name + ": the id of \"" + it.key() + "\" is not an integer in [0, " + std::to_string(kMaxId) + ")";
      return false;
    }
    if (!IsValidUtf8(it.key())) {
      *error = name + ": a token is not UTF-8";
      return false;
    }
    tokens->emplace_back(it.key(), static_cast<int>(it.value().get<int64_t>()));
  }
  return true;
}

// The bytes a byte-level token text stands for; false if a character is
// outside the mapping.
bool MappedToBytes(const std::string &mapped, std::string *bytes) {
  bytes->clear();
  for (size_t i = 0; i < mapped.size();) {
    uint32_t c;
    if (!NextCodePoint(mapped, &i, &c)) return false;
    const int b = CharToByte(c);
    if (b < 0) return false;
    bytes->push_back(static_cast<char>(b));
  }
  return true;
}

std::string BytesToMapped(const char *bytes, size_t count) {
  std::string out;
  // The cast matters where char is signed: byte 0xC3 would otherwise be a negative index.
  for (size_t i = 0; i < count; ++i) AppendUtf8(ByteToChar()[static_cast<unsigned char>(bytes[i])], &out);
  return out;
}

bool IsSpecialForm(const std::string &token) {
  // The minimum length keeps the opening and closing marks from sharing a bar: "<|>" has both, but
  // is only three bytes long.
  return token.size() >= 4 && token.compare(0, 2, "<|") == 0 && token.compare(token.size() - 2, 2, "|>") == 0;
}

// The language code of "<|xx|>" (letters only), or "".
std::string LanguageCode(const std::string &token) {
  if (!IsSpecialForm(token)) return "";
  std::string code = token.substr(2, token.size() - 4);
  // The length limit turns away task words such as "transcribe", which has ten letters; the letter
  // test below turns away timestamps.
  if (code.empty() || code.size() > 8) return "";
  for (char c : code)
    if (c < 'a' || c > 'z') return "";
  return code;
}

// "<|0.02|>" for step 1.
std::string TimestampToken(int step) {
  char buf[32];
  // Fifty steps make a second: step 75 gives 75 / 50 = 1 and (75 % 50) * 2 = 50, so "<|1.50|>".
  std::snprintf(buf, sizeof buf, "<|%d.%02d|>", step / 50, (step % 50) * 2);
  return buf;
}

}  // namespace

Tokenizer::Tokenizer() = default;

Tokenizer::~Tokenizer() {
  // The pattern is compiled last in FromContents, so an object dropped after an earlier failure
  // has none.
  if (pieces_) g_regex_unref(pieces_);
}

std::unique_ptr<Tokenizer> Tokenizer::Load(const std::string &dir, std::string *error) {
  std::string vocab, merges, added, special_map;
  if (!ReadFile(dir + "/vocab.json", false, &vocab, error) || !ReadFile(dir + "/merges.txt", false, &merges, error) ||
      !ReadFile(dir + "/added_tokens.json", true, &added, error) ||
      !ReadFile(dir + "/special_tokens_map.json", true, &special_map, error))
    return nullptr;
  auto tokenizer = FromContents(vocab, merges, added, special_map, error);
  // FromContents knows only bare file names, so the folder is put in front here; ReadFile's
  // messages already carry the full path.
  if (!tokenizer) *error = dir + "/" + *error;
  return tokenizer;
}

std::unique_ptr<Tokenizer> Tokenizer::FromContents(const std::string &vocab_json, const std::string &merges_txt,
                                                   const std::string &added_tokens_json,
                                                   const std::string &special_tokens_map_json, std::string *error) {
  std::unique_ptr<Tokenizer> t(new Tokenizer());

  std::vector<std::pair<std::string, int>> vocab, added;
  if (!ParseTokenIds("vocab.json", vocab_json, &vocab, error)) return nullptr;
  if (vocab.empty()) {
    *error = "vocab.json: no tokens";
    return nullptr;
  }
  if (!added_tokens_json.empty() && !ParseTokenIds("added_tokens.json", added_tokens_json, &added, error))
    return nullptr;

  // The tables are indexed by id and sized by the largest one, so ids may have gaps. An unused id
  // keeps an empty token text, which IsText rejects.
  int max_id = 0;
  for (const auto &entry : vocab) max_id = std::max(max_id, entry.second);
  for (const auto &entry : added) max_id = std::max(max_id, entry.second);
  t->id_to_token_.assign(static_cast<size_t>(max_id) + 1, "");
  t->id_to_bytes_.assign(static_cast<size_t>(max_id) + 1, "");
  t->is_special_.assign(static_cast<size_t>(max_id) + 1, false);

  // Keeps the mapping between tokens and ids one to one. A repeat of a known pair succeeds without
  // touching the special flag, which is why the loop over added tokens sets that flag itself.
  auto add = [&](const std::string &file, const std::string &token, int id, bool special) {
    auto known = t->token_to_id_.find(token);
    if (known != t->token_to_id_.end()) {
      if (known->second == id) return true;  // an added token that vocab.json lists too
      *error = file + ": \"" + token + "\" has two ids";
      return false;
    }
    if (!t->id_to_token_[id].empty()) {
      *error = file + ": id " + std::to_string(id) + " is given to two tokens";
      return false;
    }
    t->token_to_id_.emplace(token, id);
    t->id_to_token_[id] = token;
    t->is_special_[id] = special;
    return true;
  };
  for (const auto &entry : vocab) {
    const bool special = IsSpecialForm(entry.first);
    if (!add("vocab.json", entry.first, entry.second, special)) return nullptr;
    // Special tokens are not byte-level text, so they are left without bytes and TokenBytes
    // returns an empty string for them.
    if (!special && !MappedToBytes(entry.first, &t->id_to_bytes_[entry.second])) {
      *error = "vocab.json: \"" + entry.first + "\" is not byte-level text";
      return nullptr;
    }
  }
  for (const auto &entry : added) {
    if (!add("added_tokens.json", entry.first, entry.second, true)) return nullptr;
    t->is_special_[entry.second] = true;
    // A token listed in vocab.json as well may have been given bytes by the loop above.
    t->id_to_bytes_[entry.second].clear();
  }

  // The tokens special_tokens_map.json names (plain strings or objects with
  // "content", alone or in lists) are special too.
  if (!special_tokens_map_json.empty()) {
    json doc = json::parse(special_tokens_map_json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      *error = "special_tokens_map.json: not a JSON object";
      return nullptr;
    }
    // Held in a std::function because it calls itself for lists. Objects without "content", values
    // of other types and names that have no id are passed over.
    std::function<void(const json &)> mark = [&](const json &value) {
      if (value.is_array()) {
        for (const auto &item : value) mark(item);
        return;
      }
      const json *content = &value;
      if (value.is_object()) {
        auto it = value.find("content");
        if (it == value.end()) return;
        content = &*it;
      }
      if (!content->is_string()) return;
      auto id = t->token_to_id_.find(content->get<std::string>());
      if (id != t->token_to_id_.end()) {
        t->is_special_[id->second] = true;
        t->id_to_bytes_[id->second].clear();
      }
    };
    for (const auto &entry : doc.items()) mark(entry.value());
  }

  // merges.txt: an optional "#version" line, then "left right" a line, the
  // first the most wanted.
  std::istringstream lines(merges_txt);
  std::string line;
  int rank = 0, line_number = 0;
  while (std::getline(lines, line)) {
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The header is recognised on the first line only, since a later line starting with "#" may be
    // a real merge. Skipped lines use up no rank.
    if (line.empty() || (line_number == 1 && line.compare(0, 8, "#version") == 0)) continue;
    const size_t space = line.find(' ');
    if (space == 0 || space == std::string::npos || space + 1 == line.size() ||
        line.find(' ', space + 1) != std::string::npos || !IsValidUtf8(line)) {
      *error = "merges.txt: line " + std::to_string(line_number) + " is not a pair of symbols";
      return nullptr;
    }
    // The whole line, "left right", is the key that MergePiece rebuilds for a pair. A repeated
    // line keeps its first, better rank; the gap it leaves in the numbering is harmless because
    // ranks are only compared.
    t->merge_rank_.emplace(line, rank++);
  }
  if (rank == 0) {
    *error = "merges.txt: no merges";
    return nullptr;
  }

  // The timestamps: "<|0.00|>" and the consecutive ids after it.
  t->timestamp_begin_ = t->IdOf(kFirstTimestamp);
  if (t->timestamp_begin_ >= 0) {
    // Stops at the first timestamp that is missing or out of sequence. With "<|0.00|>" at 100 and
    // tokens up to "<|0.04|>" at 102, step ends at 3 and timestamp_end_ is 102, the last timestamp
    // itself.
    int step = 1;
    while (t->IdOf(TimestampToken(step)) == t->timestamp_begin_ + step) ++step;
    t->timestamp_end_ = t->timestamp_begin_ + step - 1;
  }

  // The languages: the tokens after "<|startoftranscript|>" up to the task
  // tokens.
  const int sot = t->IdOf(kStartOfTranscript);
  const int translate = t->IdOf(kTranslate);
  // If either token is missing, or they stand in the other order, the language list stays empty.
  // Ids between them that hold no language code are skipped.
  if (sot >= 0 && translate > sot) {
    for (int id = sot + 1; id < translate; ++id) {
      const std::string code = LanguageCode(t->id_to_token_[id]);
      if (!code.empty()) t->languages_.push_back({code, id});
    }
  }

  GError *regex_error = nullptr;
  // Without G_REGEX_RAW, GLib takes the subject as UTF-8, so Encode must validate its text before
  // matching.
  t->pieces_ = g_regex_new(kPiecePattern, G_REGEX_OPTIMIZE, static_cast<GRegexMatchFlags>(0), &regex_error);
  if (!t->pieces_) {
    *error = std::string("the pre-tokenizer's pattern: ") + (regex_error ? regex_error->message : "invalid");
    if (regex_error) g_error_free(regex_error);
    return nullptr;
  }
  return t;
}

// Repeatedly joins the neighbouring pair with the lowest rank, the leftmost on a tie, until no
// listed pair is left. With "l o" at rank 0 and "lo w" at rank 1, "low" goes from l, o, w to lo, w
// and then to low.
std::vector<std::string> Tokenizer::MergePiece(const std::string &mapped) const {
  // The symbols, initially one character each, as a linked list; candidate
  // merges of neighbours in a queue by (priority, position). A candidate is
  // stale once either side has changed since it was queued.
  struct Symbol {
    std::string text;
    int prev, next;
    // Goes up each time this symbol absorbs its right neighbour and is -1 once it has itself been
    // absorbed, a value no queued candidate carries.
    int version;
  };
  std::vector<Symbol> symbols;
  for (size_t i = 0; i < mapped.size();) {
    const size_t start = i;
    uint32_t c;
    NextCodePoint(mapped, &i, &c);
    const int index = static_cast<int>(symbols.size());
    symbols.push_back({mapped.substr(start, i - start), index - 1, index + 1, 0});
  }
  if (symbols.empty()) return {};
  symbols.back().next = -1;

  struct Candidate {
    int rank, left, left_version, right_version;
    // With std::greater this puts the smallest rank, then the smallest position, at the top of the
    // queue.
    bool operator>(const Candidate &o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> queue;
  auto consider = [&](int left) {
    if (left < 0) return;
    const int right = symbols[left].next;
    if (right < 0) return;
    auto it = merge_rank_.find(symbols[left].text + " " + symbols[right].text);
    if (it != merge_rank_.end()) queue.push({it->second, left, symbols[left].version, symbols[right].version});
  };
  for (int i = 0; i + 1 < static_cast<int>(symbols.size()); ++i) consider(i);

  while (!queue.empty()) {
    const Candidate c = queue.top();
    queue.pop();
    Symbol &left = symbols[c.left];
    // A symbol's next changes only when it absorbs something, which also raises its version. If
    // left's version still matches, its neighbour is therefore the one that was queued, and only
    // that neighbour's own version remains to be checked.
    if (left.version != c.left_version || left.next < 0) continue;
    Symbol &right = symbols[left.next];
    if (right.version != c.right_version) continue;
    left.text += right.text;
    ++left.version;
    right.version = -1;  // gone
    right.text.clear();
    left.next = right.next;
    if (left.next >= 0) symbols[left.next].prev = c.left;
    // Only the two pairs that touch the grown symbol are new; other queued pairs stay valid. At
    // either end of the list consider returns without queuing.
    consider(left.prev);
    consider(c.left);
  }

  std::vector<std::string> out;
  // Merges always absorb the right-hand symbol, so symbol 0 survives and the chain can start from
  // it.
  for (int i = 0; i >= 0; i = symbols[i].next) out.push_back(std::move(symbols[i].text));
  return out;
}

bool Tokenizer::Encode(const std::string &text, std::vector<int> *ids, std::string *error) const {
  ids->clear();
  if (!IsValidUtf8(text)) {
    *error = "the text is not valid UTF-8";
    return false;
  }
  // The pieces cover the text, one after another; a gap or a matching error
  // (PCRE's limits) fails the whole text rather than leaving part of it out.
  GMatchInfo *match = nullptr;
  GError *match_error = nullptr;
  // The length is passed explicitly, so a zero byte inside the text does not end it. Offsets come
  // back in bytes.
  g_regex_match_full(pieces_, text.c_str(), static_cast<gssize>(text.size()), 0, static_cast<GRegexMatchFlags>(0),
                     &match, &match_error);
  bool ok = true;
  size_t covered = 0;
  while (ok && !match_error && g_match_info_matches(match)) {
    int start = 0, end = 0;
    g_match_info_fetch_pos(match, 0, &start, &end);
    // Each piece must start where the last one ended: "hello  world", with two spaces, splits into
    // "hello", " " and " world", taking covered through 5, 6 and 12. Empty text has no pieces and
    // succeeds with no ids.
    if (static_cast<size_t>(start) != covered) {
      *error = "the text could not be split at byte " + std::to_string(covered);
      ok = false;
      break;
    }
    covered = static_cast<size_t>(end);
    if (end > start) {
      for (const std::string &symbol : MergePiece(BytesToMapped(text.data() + start, end - start))) {
        auto it = token_to_id_.find(symbol);
        // Text can never produce a special token, even if merging should yield exactly its
        // spelling.
        if (it == token_to_id_.end() || is_special_[it->second]) {
          *error = "no token for \"" + symbol + "\"";
          // The break leaves only the inner loop; the cleared flag ends the outer one and keeps
          // the checks after it from replacing this message.
          ok = false;
          break;
        }
        ids->push_back(it->second);
      }
    }
    g_match_info_next(match, &match_error);
  }
  if (ok && match_error) {
    *error = std::string("the text could not be split: ") + match_error->message;
    ok = false;
  } else if (ok && covered != text.size()) {
    *error = "the text could not be split at byte " + std::to_string(covered);
    ok = false;
  }
  if (match_error) g_error_free(match_error);
  g_match_info_free(match);
  if (!ok) ids->clear();
  return ok;
}

std::string Tokenizer::Decode(const std::vector<int> &ids) const {
  std::string bytes;
  for (int id : ids)
    if (IsText(id)) bytes += id_to_bytes_[id];
  return ValidUtf8Only(bytes);
}

const std::string &Tokenizer::TokenBytes(int id) const {
  // Being static, it gives ids out of range something lasting to refer to; other results refer
  // into this tokenizer and live no longer than it does.
  static const std::string none;
  return id >= 0 && id < size() ? id_to_bytes_[id] : none;
}

bool Tokenizer::IsText(int id) const { return id >= 0 && id < size() && !is_special_[id] && !id_to_token_[id].empty(); }

int Tokenizer::IdOf(const std::string &token) const {
  auto it = token_to_id_.find(token);
  return it == token_to_id_.end() ? -1 : it->second;
}

std::string Tokenizer::TokenText(int id) const { return id >= 0 && id < size() ? id_to_token_[id] : std::string(); }

int Tokenizer::NoSpeechId() const {
  const int id = IdOf(kNoSpeech);
  // Vocabularies may name this token in either of two ways; -1 means that neither is present.
  return id >= 0 ? id : IdOf(kNoCaptions);
}

int Tokenizer::LanguageId(const std::string &code) const {
  for (const Language &language : languages_)
    if (language.code == code) return language.id;
  return -1;
}

}  // namespace whisper
}  // namespace velmora
