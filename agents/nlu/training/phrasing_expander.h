// Training sentences from the device intents' phrasings: each pattern
// ("open|launch [the|my] {app_name} [app]") is sampled into annotated
// sentences ("launch the [app_name : camera]"), with entity synonyms and
// sample values in the slots, and now and then a polite prefix or suffix.
// The same file, count and seed give the same sentences, and a pattern's
// sentences depend on it alone (its text, intent and the seed).
#ifndef VELMORA_AGENTS_NLU_TRAINING_PHRASING_EXPANDER_H
#define VELMORA_AGENTS_NLU_TRAINING_PHRASING_EXPANDER_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace nlu {

struct AnnotatedSentence {
  std::string intent;
  std::string annotated;  // slots marked "[type : value]"
};

// Pattern syntax: words separated by spaces; "a|b" one of the words; "[...]"
// optional, its content one of "|"-separated word sequences; "{name}" a value
// of entity name (the slot type is the entity name); "{type:text}" a sample
// value of samples[type]; "{type:list}" a sample value of samples[list].
// per_pattern sentences per pattern (distinct ones repeated when the pattern
// has fewer). False (with *error) when
// the file or a pattern is malformed or names a list it does not have.
bool ExpandPhrasings(const std::string &json_text, size_t per_pattern, uint32_t seed,
                     std::vector<AnnotatedSentence> *out, std::string *error);

}  // namespace nlu
}  // namespace velmora

#endif
