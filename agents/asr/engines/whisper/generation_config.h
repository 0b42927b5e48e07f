// What a Whisper model folder's generation_config.json says about decoding
// that the decoder needs: the tokens never to produce, those not to produce
// first, the start and no-timestamps tokens, whether the model is
// multilingual, and the ids of the language and task tokens. Every field is
// optional in the file; an absent one is left empty (or -1).
#ifndef VELMORA_AGENTS_ASR_ENGINES_WHISPER_GENERATION_CONFIG_H
#define VELMORA_AGENTS_ASR_ENGINES_WHISPER_GENERATION_CONFIG_H

#include <map>
#include <string>
#include <vector>

namespace velmora {
namespace whisper {

struct GenerationConfig {
  std::vector<int> suppress_tokens;
  std::vector<int> begin_suppress_tokens;
  std::map<std::string, int> lang_to_id;  // "<|en|>" -> 50259
  std::map<std::string, int> task_to_id;  // "transcribe" -> 50359
  int max_length = -1;                    // of the decoded sequence, prompt included
  int max_initial_timestamp_index = -1;   // steps of 0.02 s
  int decoder_start_token_id = -1;        // <|startoftranscript|>
  int no_timestamps_token_id = -1;        // <|notimestamps|>
  // 1: the model takes a language and a task token after the start; 0: it
  // is English-only and takes neither, though its tokenizer lists them.
  int is_multilingual = -1;

  // Reads dir/generation_config.json. A missing file gives the empty
  // configuration (true, *present false); a file that is not JSON, or a
  // field of the wrong type, gives false with *error.
  static bool Load(const std::string &dir, GenerationConfig *out, bool *present, std::string *error);
  static bool Parse(const std::string &json_text, GenerationConfig *out, std::string *error);
};

// The language code of one of lang_to_id's tokens ("<|ko|>" -> "ko"); empty
// for any other text.
std::string LanguageCodeOfToken(const std::string &token);

}  // namespace whisper
}  // namespace velmora

#endif
