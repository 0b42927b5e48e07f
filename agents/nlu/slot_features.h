// The features the slot tagger sees at one word of an utterance: the word and
// its neighbours, its shape and affixes, the tags already given to the words
// before it, and the intent of the utterance.
#ifndef VELMORA_AGENTS_NLU_SLOT_FEATURES_H
#define VELMORA_AGENTS_NLU_SLOT_FEATURES_H

#include <string>
#include <vector>

namespace velmora {
namespace nlu {

// Appends the features of words[i] to *out (cleared first). tags holds the
// tags of words[0, i) (more entries are ignored).
void SlotFeatures(const std::vector<std::string> &words, size_t i, const std::vector<std::string> &tags,
                  const std::string &intent, std::vector<std::string> *out);

}  // namespace nlu
}  // namespace velmora

#endif
