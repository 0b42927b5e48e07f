// The Whisper models' byte-level BPE tokenizer, read from a model folder as
// the hub publishes it: vocab.json (token -> id), merges.txt (the merges, by
// priority), added_tokens.json (the special and timestamp tokens) and, when
// present, special_tokens_map.json.
//
// A token's text stands for bytes, one character a byte (the byte-level
// mapping: printable bytes are themselves, the others moved to U+0100 on), so
// a character of several UTF-8 bytes may be split between tokens. Decoding
// therefore joins the bytes of consecutive tokens and gives out text only as
// far as it is complete UTF-8.
//
// Encoding splits the text into words, numbers, punctuation runs and spaces
// (a leading space kept with the word that follows it), maps each piece's
// UTF-8 bytes to characters and merges neighbouring symbols by priority.
// Text is only text: "<|endoftext|>" written in it is encoded as its
// characters, never as the special token.
#ifndef VELMORA_AGENTS_ASR_ENGINES_WHISPER_TOKENIZER_H
#define VELMORA_AGENTS_ASR_ENGINES_WHISPER_TOKENIZER_H

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

typedef struct _GRegex GRegex;

namespace velmora {
namespace whisper {

// The special tokens the decoder's prompt and its output use.
constexpr const char *kStartOfTranscript = "<|startoftranscript|>";
constexpr const char *kEndOfText = "<|endoftext|>";
constexpr const char *kStartOfPrevious = "<|startofprev|>";
constexpr const char *kTranscribe = "<|transcribe|>";
constexpr const char *kTranslate = "<|translate|>";
constexpr const char *kNoTimestamps = "<|notimestamps|>";
constexpr const char *kFirstTimestamp = "<|0.00|>";
// The token for "no speech": its name changed between releases.
constexpr const char *kNoSpeech = "<|nospeech|>";
constexpr const char *kNoCaptions = "<|nocaptions|>";
// Consecutive timestamp tokens are this far apart.
constexpr double kTimestampStepSeconds = 0.02;

class Tokenizer {
 public:
  struct Language {
    std::string code;  // "en", "ko", "haw"
    int id;            // of "<|en|>"
  };

  // Reads the files of the model folder dir. Null with *error (the file
  // named) when one is missing, unreadable, too large or not in its format.
  static std::unique_ptr<Tokenizer> Load(const std::string &dir, std::string *error);
  // The same from the files' contents (special_tokens_map may be empty).
  static std::unique_ptr<Tokenizer> FromContents(const std::string &vocab_json, const std::string &merges_txt,
                                                 const std::string &added_tokens_json,
                                                 const std::string &special_tokens_map_json, std::string *error);

  ~Tokenizer();
  Tokenizer(const Tokenizer &) = delete;
  Tokenizer &operator=(const Tokenizer &) = delete;

  // The ids of UTF-8 text. False with *error when the text is not valid
  // UTF-8 or a piece of it has no token.
  bool Encode(const std::string &text, std::vector<int> *ids, std::string *error) const;

  // The text of ids: special and timestamp tokens and unknown ids are
  // skipped, bytes that do not form valid UTF-8 (a character cut off at the
  // end included) dropped.
  std::string Decode(const std::vector<int> &ids) const;

  // The bytes a token stands for (empty for a special token or unknown id).
  const std::string &TokenBytes(int id) const;
  // Whether id is a token that stands for text.
  bool IsText(int id) const;

  // The id of a token by its text ("<|ko|>", "<|endoftext|>", "Ġthe"), or -1.
  int IdOf(const std::string &token) const;
  // The text of a token, or "" for an unknown id.
  std::string TokenText(int id) const;
  // One more than the largest id.
  int size() const { return static_cast<int>(id_to_token_.size()); }

  // "<|nospeech|>", or "<|nocaptions|>" in the older releases; -1 if neither.
  int NoSpeechId() const;
  // The timestamp tokens "<|0.00|>", "<|0.02|>", ... have consecutive ids
  // from timestamp_begin() to timestamp_end() (inclusive); -1 when the model
  // has none.
  int timestamp_begin() const { return timestamp_begin_; }
  int timestamp_end() const { return timestamp_end_; }
  bool IsTimestamp(int id) const { return timestamp_begin_ >= 0 && id >= timestamp_begin_ && id <= timestamp_end_; }
  // The time of a timestamp token, in seconds from the window's start.
  double TimestampSeconds(int id) const { return (id - timestamp_begin_) * kTimestampStepSeconds; }

  // The language tokens, by id: those between "<|startoftranscript|>" and
  // "<|translate|>". The hub's English-only models list them too; whether a
  // model takes them is for its generation_config.json (model_variant.h).
  const std::vector<Language> &languages() const { return languages_; }
  // The id of a language's token by its code ("ko"), or -1.
  int LanguageId(const std::string &code) const;

 private:
  Tokenizer();
  // The BPE of one piece's byte-level text, its symbols as token texts.
  std::vector<std::string> MergePiece(const std::string &mapped) const;

  std::unordered_map<std::string, int> token_to_id_;
  std::vector<std::string> id_to_token_;  // "" for an unused id (or the empty token)
  std::vector<std::string> id_to_bytes_;  // "" for special tokens
  std::vector<bool> is_special_;
  std::unordered_map<std::string, int> merge_rank_;  // "left right" -> priority
  std::vector<Language> languages_;
  int timestamp_begin_ = -1;
  int timestamp_end_ = -1;
  GRegex *pieces_ = nullptr;
};

}  // namespace whisper
}  // namespace velmora

#endif
