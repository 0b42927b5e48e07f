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
  // Labelled requests in the corpora's columns, taken whole (no part kept
  // aside), of any intent the corpora or the phrasings have: requests
  // written for the project, in another language the encoder reads too.
  std::vector<std::string> examples;
  std::vector<std::string> dictation;  // one dictated sentence a line
  std::string requests;              // unlabelled requests, one a line
  CorpusPart further_corpora = CorpusPart::kAll;
};

struct TrainingSet {
  // In a fixed order. Examples of a further corpus whose intent the first
  // corpus does not have are dropped (they are labelling slips). Dictated
  // sentences have intent kNotACommand and only "O" tags.
  std::vector<Example> examples;
  size_t corpus_examples = 0;  // the first ones of examples, from the corpora
  // The normalised unlabelled requests, each once, without those whose text
  // is that of a corpus example of any part (so that they never repeat a
  // text that is measured): more commands for the dictation detector.
  std::vector<std::string> requests;
};

// False with *error when a file is unreadable or malformed.
bool LoadTrainingSet(const TrainingSources &sources, TrainingSet *out, std::string *error);

// The fold (0 to folds - 1) of each example for a cross-validation. The
// corpora hold one text many times (several recordings of it): every copy
// of a text (the same words) falls in one fold, so that a text measured is
// never one trained on. The distinct texts are dealt to the folds in turn,
// in the order of their first copy in a fixed shuffle of the examples.
std::vector<int> FoldsByText(const std::vector<Example> &examples, int folds);

// Reads the examples of one corpus part (for measurement).
bool LoadCorpusPart(const std::string &path, CorpusPart part, std::vector<Example> *out, std::string *error);
// Reads a text file of one sentence a line (blank and "#" lines skipped).
bool ReadLines(const std::string &path, std::vector<std::string> *out, std::string *error);

}  // namespace nlu
}  // namespace velmora

#endif
