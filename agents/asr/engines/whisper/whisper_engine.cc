/*
 * Picks the Whisper models for a request's language, loads them into one set shared by all
 * engines, and recognises utterances with them. The registry reaches it through the table in
 * WhisperEngineType(): BuiltinModels() and CheckModel() deal with what is configured, Languages()
 * with what is installed, and Create() makes an engine. An engine keeps folder names between
 * utterances, not models: StartUtterance() takes the models and EndUtterance() gives them back. In
 * between, Process() gathers audio and Hypothesis() may run a partial recognition, whose tokens
 * can serve the final one as a draft.
 */
#include "whisper_engine.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <dlog.h>

#include "command_prompt.h"
#include "generation_config.h"
#include "hub_cache.h"
#include "resident_models.h"
#include "torch_runtime.h"

#ifndef VELMORA_WHISPER_DEFAULT_MODEL
// The build can define each of these four names itself; the environment variables are looked at
// first at run time.
#define VELMORA_WHISPER_DEFAULT_MODEL "openai/whisper-base"
#endif
#ifndef VELMORA_WHISPER_DEFAULT_PARTIAL_MODEL
#define VELMORA_WHISPER_DEFAULT_PARTIAL_MODEL "openai/whisper-tiny"
#endif
#ifndef VELMORA_WHISPER_DEFAULT_ENGLISH_MODEL
#define VELMORA_WHISPER_DEFAULT_ENGLISH_MODEL "openai/whisper-base.en"
#endif
#ifndef VELMORA_WHISPER_DEFAULT_ENGLISH_PARTIAL_MODEL
#define VELMORA_WHISPER_DEFAULT_ENGLISH_PARTIAL_MODEL "openai/whisper-tiny.en"
#endif

namespace velmora {
namespace asr {

namespace {

// Used until BuiltinModels() puts the caller's tag here. Only the pointer is kept, so the caller's
// string must outlive all logging, including that of a model released late.
const char *g_tag = "VELMORA_ASR_AGENT";
// Above the built-in PocketSphinx model and folder models of default
// priority, for dictation.
constexpr int kBuiltinPriority = 10;
// The settings of an English-only model beside model= (and its partial
// model beside partial_model=): it serves English requests when installed.
constexpr char kEnglishModelKey[] = "english_model";
constexpr char kEnglishPartialModelKey[] = "english_partial_model";

// Language codes of the models and the tag each is listed under.
const std::map<std::string, std::string> &LanguageTags() {
  // A language code without an entry here is dropped by Languages(), even when the model knows it.
  static const std::map<std::string, std::string> tags = {
      {"ar", "ar-SA"}, {"de", "de-DE"}, {"en", "en-US"}, {"es", "es-ES"}, {"fr", "fr-FR"}, {"hi", "hi-IN"},
      {"id", "id-ID"}, {"it", "it-IT"}, {"ja", "ja-JP"}, {"ko", "ko-KR"}, {"nl", "nl-NL"}, {"pl", "pl-PL"},
      {"pt", "pt-BR"}, {"ru", "ru-RU"}, {"sv", "sv-SE"}, {"th", "th-TH"}, {"tr", "tr-TR"}, {"vi", "vi-VN"},
      {"zh", "zh-CN"},
  };
  return tags;
}

// A variable that is set but empty counts as unset, so it falls back to the default; turning a
// model off takes the word "none".
const char *Env(const char *name) {
  const char *value = getenv(name);
  return value && *value ? value : nullptr;
}

std::string DefaultModel() {
  const char *model = Env("VELMORA_WHISPER_MODEL");
  return model ? model : VELMORA_WHISPER_DEFAULT_MODEL;
}

// The model of partial results beside the default model:
// VELMORA_WHISPER_PARTIAL_MODEL ("none": the model itself), else the build's.
std::string DefaultPartialModel() {
  // An empty result is a valid setting: WhisperModelsFor() passes it on, and Create() then lets
  // the engine's own model make the partial results.
  const char *model = Env("VELMORA_WHISPER_PARTIAL_MODEL");
  if (model) return strcmp(model, "none") == 0 ? "" : model;
  return VELMORA_WHISPER_DEFAULT_PARTIAL_MODEL;
}

// The English-only model for English: VELMORA_WHISPER_ENGLISH_MODEL ("none":
// the default model serves English too), else the build's unless
// VELMORA_WHISPER_MODEL names the one model for every language.
std::string DefaultEnglishModel() {
  const char *model = Env("VELMORA_WHISPER_ENGLISH_MODEL");
  if (model) return strcmp(model, "none") == 0 ? "" : model;
  return Env("VELMORA_WHISPER_MODEL") ? "" : VELMORA_WHISPER_DEFAULT_ENGLISH_MODEL;
}

// Its partial model: VELMORA_WHISPER_ENGLISH_PARTIAL_MODEL ("none": the
// model itself), else the build's.
std::string DefaultEnglishPartialModel() {
  const char *model = Env("VELMORA_WHISPER_ENGLISH_PARTIAL_MODEL");
  if (model) return strcmp(model, "none") == 0 ? "" : model;
  return VELMORA_WHISPER_DEFAULT_ENGLISH_PARTIAL_MODEL;
}

bool IsDir(const std::string &path) {
  struct stat st;
  // stat() follows symbolic links, so a link to a folder counts as one; a path that cannot be read
  // is simply not a folder.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// model= (and partial_model=) is a hub repo id, or a folder (relative to
// the model's folder).
std::string ModelOf(const ModelSpec &spec, const std::string &key = "model") {
  std::string value = spec.Get(key);
  if (value.empty()) return "";
  // A value such as "openai/whisper-base" can be read both ways: an existing folder at that path
  // wins over the hub repo id.
  if (neural::IsRepoId(value) && !IsDir(spec.Path(key))) return value;
  return spec.Path(key);
}

// The codes of the model's languages: its lang_to_id, or English alone.
std::vector<std::string> ModelLanguages(const std::string &folder) {
  whisper::GenerationConfig config;
  bool present = false;
  std::string error;
  std::vector<std::string> codes;
  if (whisper::GenerationConfig::Load(folder, &config, &present, &error)) {
    for (const auto &l : config.lang_to_id) {
      const std::string code = whisper::LanguageCodeOfToken(l.first);
      if (!code.empty()) codes.push_back(code);
    }
  }
  // Reached for a config without language tokens and also for one that did not load: both count as
  // English alone, which is the exact list EnglishModelOf() looks for.
  if (codes.empty()) codes.push_back("en");
  return codes;
}

// Everything before the first '-' or '_', in lower case: "en-US" and "EN_gb" both give "en", and
// "ko" stays "ko". The cast to unsigned char is needed because tolower() is undefined for negative
// values.
std::string CodeOf(const std::string &tag) {
  std::string code;
  for (char c : tag) {
    if (c == '-' || c == '_') break;
    code += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return code;
}

// Offers one spec without a folder, so Languages() lists all that the installed models know
// instead of the single language set here.
std::vector<ModelSpec> BuiltinModels(const char *tag) {
  g_tag = tag;
  ModelSpec spec;
  spec.language = "en-US";
  spec.engine = "whisper";
  spec.priority = kBuiltinPriority;
  spec.settings["model"] = DefaultModel();
  spec.settings["partial_model"] = DefaultPartialModel();
  const std::string english = DefaultEnglishModel();
  // Without an English-only model both keys stay unset; EnglishModelOf() then finds an empty name
  // and model= serves English as well.
  if (!english.empty()) {
    spec.settings[kEnglishModelKey] = english;
    spec.settings[kEnglishPartialModelKey] = DefaultEnglishPartialModel();
  }
  return {spec};
}

// Empty both for an empty name and for a model that is not found, so callers need one test. The
// reason is dropped; CheckModel() calls FindModel() itself because it reports it.
std::string FolderOf(const std::string &model) {
  std::string error;
  return model.empty() ? "" : neural::FindModel(model, whisper::WhisperRecognizer::RequiredFiles(), &error);
}

// The installed English-only model of english_model=, or "" (said once when
// it is named but not installed, or not English-only).
std::string EnglishModelOf(const ModelSpec &spec) {
  const std::string model = ModelOf(spec, kEnglishModelKey);
  if (model.empty()) return "";
  const std::string folder = FolderOf(model);
  // Both messages below share this set, so a model gets one line per process, whichever problem is
  // met first.
  static std::set<std::string> said;
  if (folder.empty()) {
    if (said.insert(model).second)
      dlog_print(DLOG_INFO, g_tag, "whisper: the English-only model %s is not installed: %s serves English",
                 model.c_str(), ModelOf(spec).c_str());
    return "";
  }
  const auto codes = ModelLanguages(folder);
  // The whole list is compared: a multilingual model that also knows "en" is turned down, and so
  // is a model of one other language.
  if (codes != std::vector<std::string>{"en"}) {
    if (said.insert(model).second)
      dlog_print(DLOG_WARN, g_tag, "whisper: %s is not an English-only model: %s serves English", model.c_str(),
                 ModelOf(spec).c_str());
    return "";
  }
  // The configured name, not the folder found: Create() looks the folder up again from it.
  return model;
}

}  // namespace

// The language is compared by its code, so "en-GB" takes the English pair as "en-US" does. The two
// models are chosen together: the English partial model is used only beside the English model, and
// partial_model= only beside model=.
WhisperModels WhisperModelsFor(const ModelSpec &spec, const std::string &language) {
  WhisperModels models;
  if (CodeOf(language) == "en") models.model = EnglishModelOf(spec);
  if (!models.model.empty()) {
    models.partial_model = ModelOf(spec, kEnglishPartialModelKey);
  } else {
    models.model = ModelOf(spec);
    models.partial_model = ModelOf(spec, "partial_model");
  }
  // This compares names only. Two different names that lead to the same folder are caught in
  // Create().
  if (models.partial_model == models.model) models.partial_model.clear();
  return models;
}

namespace {

bool CheckModel(const ModelSpec &spec, std::string *why) {
  std::string model = ModelOf(spec);
  if (model.empty()) {
    *why = "model.conf names no model= (a hub repo id or a folder)";
    return false;
  }
  std::string error;
  std::string folder = neural::FindModel(model, whisper::WhisperRecognizer::RequiredFiles(), &error);
  // An English-only model alone serves English.
  if (folder.empty() && !EnglishModelOf(spec).empty()) return true;
  if (folder.empty()) {
    *why = "the Whisper model " + model + " is missing (" + error + "); PocketSphinx serves dictation";
    return false;
  }
  // Only a model folder promises a particular language, so only it is checked. The test is by
  // code: a folder for "en-GB" passes when the model lists "en".
  if (!spec.folder.empty()) {
    auto codes = ModelLanguages(folder);
    if (std::find(codes.begin(), codes.end(), CodeOf(spec.language)) == codes.end()) {
      *why = "the Whisper model " + model + " does not know " + spec.language;
      return false;
    }
  }
  return true;
}

std::vector<std::string> Languages(const ModelSpec &spec) {
  // A model folder serves the language it is installed under.
  if (!spec.folder.empty()) return {spec.language};
  std::vector<std::string> codes;
  const std::string folder = FolderOf(ModelOf(spec));
  if (!folder.empty()) codes = ModelLanguages(folder);
  // English is added when model= is not installed or does not list it, since the English-only
  // model can serve it alone; the search keeps it from being listed twice.
  if (!EnglishModelOf(spec).empty() && std::find(codes.begin(), codes.end(), "en") == codes.end())
    codes.push_back("en");
  std::vector<std::string> tags;
  for (const std::string &code : codes) {
    std::string tag = WhisperLanguageTag(code);
    if (!tag.empty()) tags.push_back(tag);
  }
  return tags;
}

// Loads a model folder. Its memory goes back to the system when nothing
// holds it any more (its weights are large blocks that the allocator
// returns at once: trimming the heap after made no difference).
std::shared_ptr<const whisper::WhisperRecognizer> LoadRecognizer(const std::string &folder, std::string *error) {
  // The inference runtime is set up once, before the first model is loaded, however many models
  // follow.
  static bool runtime_ready = false;
  if (!runtime_ready) {
    neural::SetUpInference(g_tag);
    runtime_ready = true;
  }
  auto start = std::chrono::steady_clock::now();
  std::unique_ptr<whisper::WhisperRecognizer> recognizer = whisper::WhisperRecognizer::Load(folder, error);
  if (!recognizer) return nullptr;
  dlog_print(DLOG_INFO, g_tag, "whisper: loaded %s in %lld ms", folder.c_str(),
             static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count()));
  // The custom deleter runs when the last holder lets go, be it the resident set or an engine in
  // an utterance, so the log line marks the moment the weights are really freed.
  return std::shared_ptr<const whisper::WhisperRecognizer>(
      recognizer.release(), [](const whisper::WhisperRecognizer *released) {
        // Copied first, because the log line comes after the recognizer that owns the name is
        // deleted.
        const std::string folder = released->folder();
        delete released;
        dlog_print(DLOG_INFO, g_tag, "whisper: released %s", folder.c_str());
      });
}

// The models of one language at a time, shared by the engines of every
// language.
whisper::ResidentModels<whisper::WhisperRecognizer> &Resident() {
  static whisper::ResidentModels<whisper::WhisperRecognizer> resident(LoadRecognizer);
  return resident;
}

// The model of a folder (and a partial model's, when partial_folder is not
// empty): the resident set from now on.
bool AcquireModels(const std::string &folder, const std::string &partial_folder,
                   std::shared_ptr<const whisper::WhisperRecognizer> *recognizer,
                   std::shared_ptr<const whisper::WhisperRecognizer> *partial_recognizer, std::string *error) {
  // The order matters: the results are read back by position, the model at 0 and the partial model
  // at 1.
  std::vector<std::string> folders = {folder};
  if (!partial_folder.empty()) folders.push_back(partial_folder);
  std::vector<std::shared_ptr<const whisper::WhisperRecognizer>> models;
  // On failure neither output has been touched. Create() relies on this: after a failed pair its
  // recognizer is still null, and it tries the model alone.
  if (!Resident().Acquire(folders, &models, error)) return false;
  *recognizer = models[0];
  *partial_recognizer = partial_folder.empty() ? nullptr : models[1];
  return true;
}

// The text of the language's command prompt, or empty (no file, or it is
// turned off); a problem is logged once.
std::string CommandPromptText(const std::string &tag) {
  // Keyed by the error text, so a different problem is still logged after the first one.
  static std::set<std::string> said;
  std::string error, text;
  bool on = true, present = false;
  if (!whisper::CommandPromptFromEnvironment(&on, &error)) {
    if (said.insert(error).second) dlog_print(DLOG_ERROR, g_tag, "whisper: %s: no command prompt", error.c_str());
    return "";
  }
  if (!on) return "";
  const std::string path = whisper::CommandPromptPath(tag);
  if (path.empty()) return "";
  if (!whisper::ReadCommandPrompt(path, &text, &present, &error)) {
    if (said.insert(error).second) dlog_print(DLOG_ERROR, g_tag, "whisper: command prompt %s", error.c_str());
    return "";
  }
  return text;
}

// The prompt's tokens for one model; empty (logged once) when it has no
// token for a piece of it.
std::vector<int64_t> CommandPromptFor(const whisper::WhisperRecognizer &recognizer, const std::string &text) {
  std::vector<int64_t> ids;
  if (text.empty()) return ids;
  std::string error;
  if (!whisper::CommandPromptTokens(recognizer.tokenizer(), text, &ids, &error)) {
    static std::set<std::string> said;
    if (said.insert(recognizer.folder()).second)
      dlog_print(DLOG_ERROR, g_tag, "whisper: no command prompt for %s: %s", recognizer.folder().c_str(),
                 error.c_str());
    // Cleared so that a prompt of which only some pieces were turned into tokens is not used.
    ids.clear();
  }
  return ids;
}

}  // namespace

std::vector<std::string> WhisperLoadedModels() { return Resident().Loaded(); }

std::string WhisperLanguageTag(const std::string &code) {
  auto it = LanguageTags().find(code);
  return it == LanguageTags().end() ? "" : it->second;
}

// The two recognizers are only read here, for their languages and vocabulary sizes; the engine
// keeps no reference to them. A null partial_recognizer also empties partial_folder_, so that
// HoldModels() later asks for the one model only.
WhisperEngine::WhisperEngine(const EngineSetup &setup, std::string folder,
                             const whisper::WhisperRecognizer &recognizer, std::string language,
                             const WhisperPartialSettings &partials, std::string partial_folder,
                             const whisper::WhisperRecognizer *partial_recognizer)
    : Engine(setup.pool_key, setup.options),
      folder_(std::move(folder)),
      partial_folder_(partial_recognizer ? std::move(partial_folder) : ""),
      english_only_(recognizer.decoder().settings().languages.empty()),
      partials_(partials) {
  decode_.language = std::move(language);
  // With 0, Hypothesis() would run a recognition on each call even without new audio; 1 demands at
  // least one new sample.
  if (partials_.every == 0) partials_.every = 1;
  // Drafts are token ids, which mean the same text only within one vocabulary. Equal sizes are
  // taken as the same vocabulary; without a partial model the tokens are the model's own and fit.
  drafts_carry_over_ =
      !partial_recognizer || partial_recognizer->model().config().vocab_size == recognizer.model().config().vocab_size;
}

std::unique_ptr<Engine> WhisperEngine::Create(const EngineSetup &setup, std::string *error) {
  WhisperPartialSettings partials;
  partials.model = WhisperModelsFor(setup.model, setup.options.language).partial_model;
  return Create(setup, partials, error);
}

std::unique_ptr<WhisperEngine> WhisperEngine::Create(const EngineSetup &setup,
                                                     const WhisperPartialSettings &partials, std::string *error) {
  if (!setup.options.grammar.empty()) {
    *error = "the Whisper engine cannot recognise with a grammar";
    return nullptr;
  }
  const std::string folder = neural::FindModel(WhisperModelsFor(setup.model, setup.options.language).model,
                                               whisper::WhisperRecognizer::RequiredFiles(), error);
  if (folder.empty()) return nullptr;
  // The engine holds its models only while it recognises: the resident set
  // keeps them between utterances.
  std::shared_ptr<const whisper::WhisperRecognizer> recognizer, partial_recognizer;
  std::string why;
  std::string partial_folder;
  if (!partials.model.empty())
    partial_folder = neural::FindModel(partials.model, whisper::WhisperRecognizer::RequiredFiles(), &why);
  // The partial model may be another name for the same folder. That is no failure, so it is
  // remembered here and the warning below is left out.
  const bool partial_is_model = partial_folder == folder;
  if (partial_is_model) partial_folder.clear();
  // The pair is asked for in one call so that both belong to the resident set together. If that
  // fails, the reason stays in why for the warning, and partial results fall to the model itself.
  if (!partial_folder.empty() && !AcquireModels(folder, partial_folder, &recognizer, &partial_recognizer, &why))
    partial_folder.clear();
  // Skipped when the pair was loaded. Otherwise the model is tried alone, and only its failure
  // makes Create() fail.
  if (!recognizer && !AcquireModels(folder, "", &recognizer, &partial_recognizer, error)) return nullptr;
  std::string language = recognizer->LanguageOf(setup.options.language);
  if (language.empty()) {
    *error = "the Whisper model does not know " + setup.options.language;
    return nullptr;
  }
  // Both models must resolve the request to the same language code, since both decode with the one
  // code in decode_.language. Resetting the pointer is enough: the constructor then drops the
  // partial folder too.
  if (partial_recognizer && partial_recognizer->LanguageOf(setup.options.language) != language) {
    why = "it does not know " + setup.options.language;
    partial_recognizer.reset();
  }
  if (!partials.model.empty() && !partial_is_model && !partial_recognizer) {
    // Said once for each model that cannot serve.
    static std::set<std::string> said;
    if (said.insert(partials.model).second)
      dlog_print(DLOG_WARN, g_tag, "whisper: partial results come from the model itself, not %s: %s",
                 partials.model.c_str(), why.c_str());
  }
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<WhisperEngine> engine(
      new WhisperEngine(setup, folder, *recognizer, language, partials, partial_folder, partial_recognizer.get()));
  // The prompt is turned into tokens now, while the models are held: the local pointers let go on
  // return. Each model gets ids from its own tokenizer, and without a partial model both lists
  // come from the same one.
  const std::string prompt = CommandPromptText(setup.options.language);
  engine->command_prompt_ = CommandPromptFor(*recognizer, prompt);
  engine->partial_command_prompt_ = CommandPromptFor(partial_recognizer ? *partial_recognizer : *recognizer, prompt);
  return engine;
}

bool WhisperEngine::HoldModels() {
  std::string error;
  if (!AcquireModels(folder_, partial_folder_, &recognizer_, &partial_recognizer_, &error)) {
    dlog_print(DLOG_ERROR, g_tag, "whisper: %s", error.c_str());
    return false;
  }
  // From here on partial_recognizer_ is set whenever recognizer_ is, so RunPartial() needs no
  // special case for a missing partial model.
  if (!partial_recognizer_) partial_recognizer_ = recognizer_;
  return true;
}

// Both pointers must go: they may share one model, and either alone would keep it in memory.
void WhisperEngine::ReleaseModels() {
  recognizer_.reset();
  partial_recognizer_.reset();
}

// Clears what the last utterance left, even one that was not ended, but leaves stats_, which add
// up over utterances. If the models cannot be loaded, in_utterance_ stays false: Process() then
// refuses audio, and Hypothesis() and EndUtterance() return empty text.
bool WhisperEngine::StartUtterance(const UtteranceOptions &options) {
  audio_.clear();
  hypothesis_.clear();
  committed_text_.clear();
  committed_tokens_.clear();
  window_tokens_.clear();
  committed_ = 0;
  partial_at_ = 0;
  partial_seconds_ = 0;
  partial_results_ = options.partial_results;
  spoken_command_ = options.spoken_command;
  in_utterance_ = HoldModels();
  return in_utterance_;
}

bool WhisperEngine::Process(const int16_t *samples, size_t count) {
  if (!in_utterance_) return false;
  // Written as a subtraction because audio_.size() + count could overflow. The difference cannot
  // wrap, as this same test keeps audio_ at kMaxSamples (9,600,000, or 600 s) or less. A buffer
  // that does not fit is refused whole; the audio before it stays and can still be recognised.
  if (count > kMaxSamples - audio_.size()) {
    dlog_print(DLOG_ERROR, g_tag, "whisper: an utterance longer than %zu s", kMaxSamples / 16000);
    return false;
  }
  // Scales to [-1, 1): -32768 becomes -1.0 and 16384 becomes 0.5.
  for (size_t i = 0; i < count; ++i) audio_.push_back(samples[i] / 32768.0f);
  return true;
}

bool WhisperEngine::Run(const whisper::WhisperRecognizer &recognizer, size_t begin, size_t end,
                        double padding_seconds, const std::vector<int64_t> &draft, whisper::Recognition *result,
                        int beams) {
  std::string error;
  // A copy, so that the beams and prompt of one run do not leak into the next through decode_.
  whisper::DecodeOptions options = decode_;
  options.beams = beams;
  // The prompt must be in the ids of the model that runs, which is told by its address. When one
  // model does both jobs, the first list is taken, and the two are equal then.
  if (spoken_command_)
    options.previous_text = &recognizer == recognizer_.get() ? command_prompt_ : partial_command_prompt_;
  if (!recognizer.Recognize(audio_.data() + begin, end - begin, options, result, &error, padding_seconds, draft)) {
    dlog_print(DLOG_ERROR, g_tag, "whisper: %s", error.c_str());
    return false;
  }
  return true;
}

namespace {

std::string JoinText(const std::string &a, const std::string &b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " " + b;
}

}  // namespace

void WhisperEngine::RunPartial() {
  const size_t end = audio_.size();
  // Must come before partial_at_ moves, or the gap would be 0.
  stats_.longest_gap = std::max(stats_.longest_gap, end - partial_at_);
  // Moved before the recognition, so a run that fails is not repeated at once: the next waits for
  // partials_.every new samples.
  partial_at_ = end;
  ++stats_.runs;
  const size_t cut = whisper::PartialWindowCut(audio_.data(), committed_, end, partials_.window);
  // With committed_ at 0, a cut at 48000 and end at 72000, the first run recognises samples 0 to
  // 48000 for good and the second 48000 to 72000; the hypothesis joins the two texts. A cut equal
  // to committed_ means that nothing is committed this time.
  if (cut > committed_) {
    // The window's start becomes text for good; the last window's tokens
    // begin with it, so they are its draft.
    whisper::Recognition piece;
    // A failure returns before any committed state changes, so text, tokens and position keep
    // describing the same audio.
    if (!Run(*partial_recognizer_, committed_, cut, partials_.padding_seconds, window_tokens_, &piece)) return;
    committed_text_ = JoinText(committed_text_, piece.text);
    committed_tokens_.insert(committed_tokens_.end(), piece.tokens.begin(), piece.tokens.end());
    stats_.longest_window = std::max(stats_.longest_window, cut - committed_);
    committed_ = cut;
    // These tokens belong to a window that began before the cut; the new window starts without a
    // draft.
    window_tokens_.clear();
  }
  whisper::Recognition rest;
  // On failure the previous hypothesis stays, and Hypothesis() returns it again.
  if (!Run(*partial_recognizer_, committed_, end, partials_.padding_seconds, window_tokens_, &rest)) return;
  stats_.longest_window = std::max(stats_.longest_window, end - committed_);
  window_tokens_ = rest.tokens;
  hypothesis_ = JoinText(committed_text_, rest.text);
}

std::string WhisperEngine::Hypothesis() {
  // With the default of 8000 samples and the last run at 16000, the next is due at 24000. Until
  // then the caller gets the last hypothesis without any recognition.
  if (!in_utterance_ || !partial_results_ || audio_.size() - partial_at_ < partials_.every) return hypothesis_;
  const double audio_seconds = audio_.size() / 16000.0;
  // After 8 s of audio a budget of 0.25 allows 2 s of partial runs. The test comes before the run,
  // so one slow run may exceed it; later ones then wait until the audio has grown enough.
  // partial_at_ is not moved, so the run stays due and each call in that time counts as skipped.
  if (partial_seconds_ > partials_.budget * audio_seconds) {
    ++stats_.skipped;
    return hypothesis_;
  }
  auto start = std::chrono::steady_clock::now();
  RunPartial();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Failed runs count as well, since they took the time too.
  partial_seconds_ += seconds;
  stats_.seconds += seconds;
  return hypothesis_;
}

std::string WhisperEngine::EndUtterance() {
  // Also covers a second call and an utterance whose models could not be loaded.
  if (!in_utterance_) return "";
  in_utterance_ = false;
  // The whole utterance at once: the partial runs' tokens are its draft.
  std::vector<int64_t> draft;
  if (drafts_carry_over_) {
    // Committed tokens first, then those of the open window: the order of the audio.
    draft = committed_tokens_;
    draft.insert(draft.end(), window_tokens_.begin(), window_tokens_.end());
  }
  whisper::Recognition result;
  std::string text;
  const double min_context = english_only_ ? kEnglishOnlyMinContextSeconds : kMinContextSeconds;
  if (english_only_) {
    // The partial runs' tokens, timed without the lead, are no draft then.
    audio_.insert(audio_.begin(), static_cast<size_t>(kEnglishOnlyLeadSeconds * 16000), 0.0f);
    draft.clear();
  }
  // Computed after the lead is added, so it counts as context. For 1.5 s of audio a multilingual
  // model gets max(1, 3 - 1.5) = 1.5 s of silence, an English-only one max(1, 6 - 1.7) = 4.3 s.
  // For 5 s the multilingual difference is negative and the 1 s minimum holds.
  const double padding = std::max(kPaddingSeconds, min_context - audio_.size() / 16000.0);
  // A failed recognition leaves the text empty, and the clean-up below runs all the same.
  if (Run(*recognizer_, 0, audio_.size(), padding, draft, &result, recognizer_->final_beams())) text = result.text;
  audio_.clear();
  // clear() alone keeps the capacity, up to some 38 MB of floats after the longest utterance, for
  // as long as the idle engine lives.
  audio_.shrink_to_fit();
  committed_tokens_.clear();
  window_tokens_.clear();
  committed_text_.clear();
  hypothesis_.clear();
  // Last, since the recognition above needs the models; from here on a request for another
  // language can have them released.
  ReleaseModels();
  return text;
}

// Create is overloaded; the type of the table's field picks the form that takes its partial model
// from the spec. The static entry lets callers keep the reference.
const EngineType &WhisperEngineType() {
  static const EngineType type = {
      "whisper", false, nullptr, BuiltinModels, CheckModel, Languages, WhisperEngine::Create,
  };
  return type;
}

}  // namespace asr
}  // namespace velmora
