// The NLU agent's intent engine: per-locale data files (intents, example
// patterns with slots, entity lists), text normalisation, and fuzzy matching
// of an utterance against the patterns with a confidence score.
//
// The engine knows nothing of the agent port; everything here is plain data
// and can be used without sockets or a main loop.
#ifndef VELMORA_AGENTS_NLU_INTENT_ENGINE_H
#define VELMORA_AGENTS_NLU_INTENT_ENGINE_H

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace nlu {

// Largest data file the engine reads, and most locale files in one folder.
constexpr size_t kMaxDataFileBytes = 4u << 20;
constexpr size_t kMaxLocalesPerFolder = 32;
// Utterances with more tokens than this are never commands: matching them
// would only cost time.
constexpr size_t kMaxUtteranceTokens = 24;

// Lower-cases (ASCII and Latin-1 letters), turns punctuation and symbols into
// spaces (except ':', '.' and ',' between digits: "6:30"), drops apostrophes
// ("what's" -> "whats"), collapses white space and trims. Invalid UTF-8 bytes are dropped. Hangul and other
// letters pass unchanged.
std::string Normalize(const std::string &text);

// True when name has the form of a locale ("en-US", "ko-KR": two or three
// lower-case letters, '-', two upper-case letters).
bool IsLocaleName(const std::string &name);

struct Match {
  std::string intent;
  std::vector<std::pair<std::string, std::string>> slots;  // in pattern order
  double confidence = 0.0;                                  // 0..1, two decimals
  std::string locale;
};

// {"intent":...,"slots":{...},"confidence":...,"locale":...}
std::string MatchToJson(const Match &match);

// The data of one locale, parsed from its JSON file. Immutable once built.
class LocaleModel {
 public:
  ~LocaleModel();
  LocaleModel(const LocaleModel &) = delete;
  LocaleModel &operator=(const LocaleModel &) = delete;

  // Parses a locale file. expected_locale is the locale its file name gives;
  // the file's "locale" must be the same. Null with *error set on failure.
  static std::shared_ptr<const LocaleModel> Parse(const std::string &json_text,
                                                  const std::string &expected_locale,
                                                  std::string *error);

  const std::string &locale() const;
  double threshold() const;
  size_t intent_count() const;
  std::vector<std::string> intent_names() const;

  // The best match of the utterance, whatever its confidence; nothing when no
  // pattern can be aligned at all (empty or over-long utterance).
  std::optional<Match> Best(const std::string &utterance) const;

  struct Impl;

 private:
  explicit LocaleModel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What a data folder turned out to hold.
enum class FolderStatus {
  kLoaded,   // at least one locale file, all of them valid
  kNoData,   // not a readable folder, or no locale file in it
  kInvalid,  // some locale file could not be read or parsed
};

// A set of locales. Copies are cheap (models are shared).
class DataSet {
 public:
  // Reads <dir>/<locale>.json for every entry of dir whose name is a locale
  // name followed by ".json" (at most kMaxLocalesPerFolder, the rest are
  // ignored). Only regular files of at most kMaxDataFileBytes are read; no
  // other name is opened and dir itself is not interpreted. On kInvalid,
  // *error says which file and why, and *out is left unchanged.
  static FolderStatus LoadFolder(const std::string &dir, DataSet *out, std::string *error);

  void Add(std::shared_ptr<const LocaleModel> model);
  // This set with every locale of top added or replaced.
  DataSet OverlaidWith(const DataSet &top) const;

  bool empty() const { return models_.empty(); }
  bool HasLocale(const std::string &locale) const;
  std::vector<std::string> Locales() const;  // sorted
  const LocaleModel *Find(const std::string &locale) const;

  // The match of the utterance in the locale when its confidence reaches the
  // locale's threshold; nothing otherwise, or when the locale is not loaded.
  std::optional<Match> Understand(const std::string &locale, const std::string &utterance) const;

 private:
  std::map<std::string, std::shared_ptr<const LocaleModel>> models_;
};

}  // namespace nlu
}  // namespace velmora

#endif
