// The NLU agent's intent engine: per-locale data, either pattern files
// (intents, example patterns with slots, entity lists) matched fuzzily, or
// trained models (an intent classifier and a slot tagger, trained_model.h);
// and the data folders they are loaded from.
//
// The engine knows nothing of the agent port; everything here is plain data
// and can be used without sockets or a main loop.
#ifndef VELMORA_AGENTS_NLU_INTENT_ENGINE_H
#define VELMORA_AGENTS_NLU_INTENT_ENGINE_H

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "intent_encoder.h"
#include "match.h"
#include "text_normalizer.h"

namespace velmora {
namespace nlu {

// Largest data file the engine reads, and most locale files in one folder.
constexpr size_t kMaxDataFileBytes = 4u << 20;
constexpr size_t kMaxLocalesPerFolder = 32;
// Largest trained model file (<locale>.intents, <locale>.slots,
// <locale>.dictation.bin).
constexpr size_t kMaxModelFileBytes = 32u << 20;
// Utterances with more tokens than this are never commands: matching them
// would only cost time.
constexpr size_t kMaxUtteranceTokens = 24;

// True when name has the form of a locale ("en-US", "ko-KR": two or three
// lower-case letters, '-', two upper-case letters).
bool IsLocaleName(const std::string &name);

// The data of one locale, parsed from its JSON file. Immutable once built.
class LocaleModel {
 public:
  ~LocaleModel();
  LocaleModel(const LocaleModel &) = delete;
  LocaleModel &operator=(const LocaleModel &) = delete;

  // Parses a locale file. expected_locale is the locale its file name gives;
  // the file's "locale" must be the same. Null with *error set on failure.
  static std::shared_ptr<const LocaleModel> Parse(const std::string &json_text, const std::string &expected_locale,
                                                  std::string *error);
  // Gives the bytes of one model file of a trained locale by its name
  // ("en-US.intents"); false with *error set (the name included) when it
  // cannot.
  using ModelFileReader = std::function<bool(const std::string &name, std::string *bytes, std::string *error)>;
  // A locale file that names trained models ({"locale":..., "model":
  // "trained", "threshold":..., "dictation_threshold":...}) and its three
  // model files, <locale>.intents (intent classifier), <locale>.slots (slot
  // tagger) and <locale>.dictation.bin (dictation detector). The files are
  // read through read_file only once the locale file is valid, and one at a
  // time: each one's bytes are let go as soon as it is parsed.
  // With "intent_encoder": "<locale>.encoder" the locale's answer also
  // weighs the intents of that fine-tuned encoder (intent_encoder.h), made by
  // load_intent_encoder from the file's bytes.
  using IntentEncoderLoader = std::function<std::unique_ptr<const IntentEncoder>(
      std::string bytes, const std::string &name, std::string *error)>;
  static std::shared_ptr<const LocaleModel> ParseTrained(const std::string &json_text,
                                                         const std::string &expected_locale,
                                                         const ModelFileReader &read_file, std::string *error,
                                                         const IntentEncoderLoader &load_intent_encoder =
                                                             LoadIntentEncoder);
  // True when the locale file asks for trained models.
  static bool NamesTrainedModels(const std::string &json_text);

  const std::string &locale() const;
  double threshold() const;
  bool trained() const;
  size_t intent_count() const;
  std::vector<std::string> intent_names() const;

  // The best match of the utterance, whatever its confidence; nothing when no
  // pattern can be aligned at all (empty or over-long utterance).
  std::optional<Match> Best(const std::string &utterance) const;
  // Of a trained locale with an intent encoder: that encoder's answer alone,
  // whatever its confidence, for text in a script its word models cannot
  // read (TrainedModel::BestOfIntentEncoder); nothing otherwise.
  std::optional<Match> BestOfIntentEncoder(const std::string &utterance) const;
  // Of pattern data with "encoder_fallback": {"locale": L, "threshold": T}:
  // L, whose intent encoder answers the text with letters of another script
  // than Latin that no pattern understands, when its confidence reaches T. Empty
  // otherwise.
  const std::string &encoder_fallback() const;
  double encoder_fallback_threshold() const;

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

// Whose data folder it is. Trained model files are only read from the data
// installed with the agent: a folder a client names holds pattern files.
enum class DataTrust {
  kInstalled,
  kClient,
};

// A set of locales. Copies are cheap (models are shared).
class DataSet {
 public:
  // Reads <dir>/<locale>.json for every entry of dir whose name is a locale
  // name followed by ".json" (at most kMaxLocalesPerFolder, the rest are
  // ignored). Only regular files of at most kMaxDataFileBytes are read; no
  // other name is opened and dir itself is not interpreted. A locale file
  // that names trained models brings <locale>.intents, <locale>.slots and
  // <locale>.dictation.bin of the same folder (regular files of at most kMaxModelFileBytes); under
  // DataTrust::kClient such a file is invalid. On kInvalid, *error says which
  // file and why, and *out is left unchanged.
  static FolderStatus LoadFolder(const std::string &dir, DataSet *out, std::string *error,
                                 DataTrust trust = DataTrust::kInstalled);

  void Add(std::shared_ptr<const LocaleModel> model);
  // This set with every locale of top added or replaced.
  DataSet OverlaidWith(const DataSet &top) const;

  bool empty() const { return models_.empty(); }
  bool HasLocale(const std::string &locale) const;
  std::vector<std::string> Locales() const;  // sorted
  const LocaleModel *Find(const std::string &locale) const;

  // The match of the utterance in the locale when its confidence reaches the
  // locale's threshold; nothing otherwise, or when the locale is not loaded.
  // An utterance in Latin script that a locale of a language with another
  // script (ko-KR, ...) does not understand is understood with the en-US
  // model, when there is one. One in another script that the locale's
  // patterns do not understand is given to the intent encoder of the locale
  // its data names as "encoder_fallback", when that locale is loaded.
  std::optional<Match> Understand(const std::string &locale, const std::string &utterance) const;

 private:
  std::map<std::string, std::shared_ptr<const LocaleModel>> models_;
};

}  // namespace nlu
}  // namespace velmora

#endif
