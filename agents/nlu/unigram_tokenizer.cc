/*
 * Loads a unigram vocabulary from JSON and turns text into token ids. Parse fills parallel tables
 * of pieces and scores plus an index from piece to id, and gives up at the first entry it cannot
 * use, so a tokenizer that exists is complete. Encode cuts the text at white space, puts the word
 * mark before each word and has EncodeWord find the best-scoring split. The tables do not change
 * after Parse, and an id is a position in the file's vocabulary throughout.
 */
#include "unigram_tokenizer.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace velmora {
namespace nlu {

namespace {

constexpr char kWordMark[] = "\xe2\x96\x81";  // U+2581
// Bounds a tokenizer file is held to.
constexpr size_t kMaxPieces = 1u << 20;
constexpr size_t kMaxPieceBytes = 256;

// Bytes of the UTF-8 sequence that starts with lead (1 for a stray byte).
size_t SequenceLength(unsigned char lead) {
  // Only the lead byte is looked at: 0xe2, which starts the word mark, gives 3. The caller clamps
  // the length to the bytes left.
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;
}

}  // namespace

std::unique_ptr<UnigramTokenizer> UnigramTokenizer::Parse(const std::string &json_text, std::string *error) {
  using Json = nlohmann::json;
  Json root = Json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  // Writes through error unchecked, so callers of Parse must pass a valid pointer.
  auto fail = [error](const std::string &why) {
    *error = why;
    return nullptr;
  };
  if (root.is_discarded() || !root.is_object()) return fail("not a JSON object");
  auto model = root.find("model");
  if (model == root.end() || !model->is_object() || model->value("type", "") != "Unigram")
    return fail("not a unigram tokenizer");
  auto vocab = model->find("vocab");
  if (vocab == model->end() || !vocab->is_array() || vocab->empty() || vocab->size() > kMaxPieces)
    return fail("no valid vocabulary");
  auto unk = model->find("unk_id");
  // The bound makes the unknown id a valid index into the piece table, and a negative id is
  // refused because it is not unsigned.
  if (unk == model->end() || !unk->is_number_unsigned() || unk->get<size_t>() >= vocab->size())
    return fail("no valid unknown piece");
  std::unique_ptr<UnigramTokenizer> t(new UnigramTokenizer());
  t->pieces_.reserve(vocab->size());
  t->scores_.reserve(vocab->size());
  t->index_.reserve(vocab->size());
  // Starting at zero caps the unknown score at -10; a lowest score of -13.5 gives -23.5.
  float lowest = 0.0f;
  for (const Json &entry : *vocab) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number())
      return fail("vocabulary entry " + std::to_string(t->pieces_.size()) + " is not [piece, score]");
    std::string piece = entry[0].get<std::string>();
    const float score = entry[1].get<float>();
    if (piece.empty() || piece.size() > kMaxPieceBytes || !std::isfinite(score))
      return fail("vocabulary entry " + std::to_string(t->pieces_.size()) + " is not valid");
    lowest = std::min(lowest, score);
    t->longest_piece_ = std::max(t->longest_piece_, piece.size());
    // The id is the table size before the push, and the key is copied before the piece is moved
    // away. A repeated piece keeps its first id but still takes a slot, so later ids stay equal to
    // file positions.
    t->index_.emplace(piece, static_cast<int32_t>(t->pieces_.size()));
    t->pieces_.push_back(std::move(piece));
    t->scores_.push_back(score);
  }
  // As the reference implementation scores a character no piece covers.
  t->unknown_score_ = lowest - 10.0f;
  t->unknown_id_ = unk->get<int64_t>();
  auto begin = t->index_.find("<s>"), end = t->index_.find("</s>");
  if (begin == t->index_.end() || end == t->index_.end()) return fail("no <s> and </s> pieces");
  t->begin_id_ = begin->second;
  t->end_id_ = end->second;
  return t;
}

// With "b" at -3, the marked "a" at -2 and the marked "ab" at -4, the marked word "ab" has two
// splits: -2 - 3 = -5 and -4. The single piece wins.
void UnigramTokenizer::EncodeWord(const std::string &word, std::vector<int64_t> *out) const {
  // best[i]: the highest total score of a split of the first i bytes, from
  // piece from[i] that starts at start[i]; only character boundaries count.
  const size_t n = word.size();
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  std::vector<double> best(n + 1, kNone);
  std::vector<int64_t> from(n + 1, -1);
  std::vector<size_t> start(n + 1, 0);
  best[0] = 0.0;
  std::string key;
  for (size_t i = 0; i < n;) {
    const size_t step = std::min(SequenceLength(static_cast<unsigned char>(word[i])), n - i);
    if (best[i] != kNone) {
      bool single_char_piece = false;
      for (size_t j = i + 1; j <= n && j - i <= longest_piece_; ++j) {
        // A continuation byte at j means the piece would end inside a character.
        if (j < n && (static_cast<unsigned char>(word[j]) & 0xc0) == 0x80) continue;
        key.assign(word, i, j - i);
        auto it = index_.find(key);
        if (it == index_.end()) continue;
        if (j == i + step) single_char_piece = true;
        const double total = best[i] + scores_[static_cast<size_t>(it->second)];
        // The strict comparison keeps the earlier start on a tie, hence the longer last piece.
        if (total > best[j]) {
          best[j] = total;
          from[j] = it->second;
          start[j] = i;
        }
      }
      // Without this fallback the next position could stay unreachable and the walk back from the
      // end would have no path to follow.
      if (!single_char_piece) {
        const double total = best[i] + unknown_score_;
        if (total > best[i + step]) {
          best[i + step] = total;
          from[i + step] = unknown_id_;
          start[i + step] = i;
        }
      }
    }
    i += step;
  }
  std::vector<int64_t> ids;
  // The walk goes from the last piece to the first, so the ids are appended in reverse below.
  for (size_t j = n; j > 0; j = start[j]) {
    // Runs of unknown characters are one unknown piece.
    if (!(from[j] == unknown_id_ && !ids.empty() && ids.back() == unknown_id_)) ids.push_back(from[j]);
  }
  out->insert(out->end(), ids.rbegin(), ids.rend());
}

std::vector<int64_t> UnigramTokenizer::Encode(const std::string &text, size_t max_tokens,
                                              std::vector<size_t> *word_starts) const {
  std::vector<int64_t> ids = {begin_id_};
  if (word_starts) word_starts->clear();
  std::vector<int64_t> word_ids;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    size_t end = at;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    if (end == at) break;
    word_ids.clear();
    EncodeWord(kWordMark + text.substr(at, end - at), &word_ids);
    // The extra one reserves room for the end id. With a limit of 8 and 5 ids so far, a word of 2
    // pieces fits and one of 3 ends the encoding, even if a later word is shorter.
    if (ids.size() + word_ids.size() + 1 > max_tokens) break;
    // Taken before the insert, so the first word starts at 1, after the begin id.
    if (word_starts) word_starts->push_back(ids.size());
    ids.insert(ids.end(), word_ids.begin(), word_ids.end());
    at = end;
  }
  ids.push_back(end_id_);
  return ids;
}

// An id outside the vocabulary, negative ones included, gives an empty string.
std::string UnigramTokenizer::Piece(int64_t id) const {
  return id >= 0 && static_cast<size_t>(id) < pieces_.size() ? pieces_[static_cast<size_t>(id)] : std::string();
}

}  // namespace nlu
}  // namespace velmora
