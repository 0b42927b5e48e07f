/*
 * Fills a ModelVariant one id at a time, preferring the generation configuration's value and
 * falling back on the tokenizer, whose IdOf gives -1 for a token it lacks.
 */
#include "model_variant.h"

namespace velmora {
namespace whisper {

ModelVariant ModelVariant::Of(const GenerationConfig &config, const Tokenizer &tokenizer) {
  ModelVariant v;
  v.sot = config.decoder_start_token_id >= 0 ? config.decoder_start_token_id : tokenizer.IdOf(kStartOfTranscript);
  v.no_timestamps =
      config.no_timestamps_token_id >= 0 ? config.no_timestamps_token_id : tokenizer.IdOf(kNoTimestamps);
  // Only 0 stops here, with transcribe at -1 and languages empty, so multilingual() is false;
  // other values go on.
  if (config.is_multilingual == 0) return v;
  auto task = config.task_to_id.find("transcribe");
  v.transcribe = task != config.task_to_id.end() ? task->second : tokenizer.IdOf(kTranscribe);
  if (!config.lang_to_id.empty()) {
    for (const auto &l : config.lang_to_id) {
      const std::string code = LanguageCodeOfToken(l.first);
      if (!code.empty()) v.languages[code] = l.second;
    }
  } else {
    for (const auto &language : tokenizer.languages()) v.languages[language.code] = language.id;
  }
  return v;
}

}  // namespace whisper
}  // namespace velmora
