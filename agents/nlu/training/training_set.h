// What the models of a locale are trained on: the labelled corpora, the
// sentences sampled from the device intents' phrasings, and dictated text
// (messages, notes, prose) as the class of what is not a command.
#ifndef VELMORA_AGENTS_NLU_TRAINING_TRAINING_SET_H
#define VELMORA_AGENTS_NLU_TRAINING_TRAINING_SET_H

#include <string>
#include <vector>

#include "annotated_text.h"

namespace velmora {
namespace nlu {

// Which part of a further corpus (every corpus after the first) to take:
// every fourth example, counted from the first, is kept aside for the one
// final measurement.
enum class CorpusPart { kAll, kTrainingPart, kKeptAside };

bool IsKeptAside(size_t index_in_corpus);

struct TrainingSources {
  std::vector<std::string> corpora;  // the first one defines the intent labels
  std::string phrasings;             // device intents' patterns (JSON)
  std::string dictation;             // one dictated sentence a line
  CorpusPart further_corpora = CorpusPart::kAll;
};

// The examples of the sources, in a fixed order. Examples of a further
// corpus whose intent the first corpus does not have are dropped (they are
// labelling slips). Dictated sentences have intent kNotACommand and only "O"
// tags. False with *error when a file is unreadable or malformed.
bool LoadTrainingSet(const TrainingSources &sources, std::vector<Example> *out, std::string *error);

// Reads the examples of one corpus part (for measurement).
bool LoadCorpusPart(const std::string &path, CorpusPart part, std::vector<Example> *out, std::string *error);
// Reads a text file of one sentence a line (blank and "#" lines skipped).
bool ReadLines(const std::string &path, std::vector<std::string> *out, std::string *error);

}  // namespace nlu
}  // namespace velmora

#endif
