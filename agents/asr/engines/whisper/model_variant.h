// Which kind of Whisper model a folder holds and how its decoder starts, read
// from the folder's own files. A multilingual model starts each window with
// <|startoftranscript|>, a language token and <|transcribe|>; an
// English-only one (the hub's openai/whisper-*.en) with its
// <|startoftranscript|> alone. The two number their special tokens
// differently (the English-only vocabulary is one token smaller), and the
// English-only tokenizer files list language tokens the model was never
// trained with: only generation_config.json says which kind a model is.
#ifndef VELMORA_AGENTS_ASR_ENGINES_WHISPER_MODEL_VARIANT_H
#define VELMORA_AGENTS_ASR_ENGINES_WHISPER_MODEL_VARIANT_H

#include <map>
#include <string>

#include "generation_config.h"
#include "tokenizer.h"

namespace velmora {
namespace whisper {

struct ModelVariant {
  int sot = -1;            // the decoder's start token
  int no_timestamps = -1;  // <|notimestamps|>
  int transcribe = -1;     // <|transcribe|>; -1 for an English-only model
  // The language tokens the prompt takes, by code ("en" -> <|en|>); empty
  // for an English-only model.
  std::map<std::string, int> languages;

  bool multilingual() const { return !languages.empty(); }

  // The generation configuration's ids where it gives them (its
  // decoder_start_token_id, no_timestamps_token_id, lang_to_id and
  // task_to_id), else the tokenizer's tokens of those names; no languages
  // when it says is_multilingual: false. Without a configuration the
  // tokenizer's language tokens are taken to be the model's.
  static ModelVariant Of(const GenerationConfig &config, const Tokenizer &tokenizer);
};

}  // namespace whisper
}  // namespace velmora

#endif
