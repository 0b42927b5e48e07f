/*
 * Gathers every training source into one example list in a fixed order: corpora, sentences sampled
 * from phrasings, labelled example files, then dictated lines. A set of known intents builds up on
 * the way: the first corpus and the phrasings add to it, further corpora are filtered by it, and
 * example files fail on an intent outside it. The texts of all corpus examples are remembered too,
 * so that the unlabelled requests, read last, can leave them out. The first error ends the loading
 * and leaves in the set what was already appended. The fold assignment at the end works on the
 * finished list.
 */
#include "training_set.h"

#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "phrasing_expander.h"
#include "text_normalizer.h"
#include "trained_model.h"

namespace velmora {
namespace nlu {

namespace {

// Sentences sampled per device phrasing pattern, and the seed of the sampling.
constexpr size_t kSentencesPerPattern = 80;
constexpr uint32_t kPhrasingSeed = 11;

bool ReadFile(const std::string &path, std::string *out, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

bool IsKeptAside(size_t index_in_corpus) { return index_in_corpus % 4 == 0; }

bool LoadCorpusPart(const std::string &path, CorpusPart part, std::vector<Example> *out, std::string *error) {
  std::vector<Example> all;
  if (!ReadCorpus(path, &all, error)) return false;
  for (size_t i = 0; i < all.size(); ++i) {
    bool aside = IsKeptAside(i);
    // For kTrainingPart the left comparison is false, so indices 1, 2, 3, 5 pass; for kKeptAside
    // it is true, so 0, 4, 8 pass.
    if (part == CorpusPart::kAll || (part == CorpusPart::kKeptAside) == aside) out->push_back(std::move(all[i]));
  }
  return true;
}

bool ReadLines(const std::string &path, std::vector<std::string> *out, std::string *error) {
  std::string text;
  if (!ReadFile(path, &text, error)) return false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') out->push_back(line);
  return true;
}

bool LoadTrainingSet(const TrainingSources &sources, TrainingSet *set, std::string *error) {
  std::vector<Example> *out = &set->examples;
  std::set<std::string> labels, corpus_texts;
  for (size_t c = 0; c < sources.corpora.size(); ++c) {
    std::vector<Example> examples;
    // Read whole even when only a part is wanted: the texts of the examples left out must reach
    // corpus_texts too, and i must stay the index in the file for IsKeptAside.
    if (!LoadCorpusPart(sources.corpora[c], CorpusPart::kAll, &examples, error)) return false;
    for (size_t i = 0; i < examples.size(); ++i) {
      Example &ex = examples[i];
      std::string text;
      for (const std::string &w : ex.words) text += (text.empty() ? "" : " ") + w;
      corpus_texts.insert(std::move(text));
      bool wanted = c == 0 || sources.further_corpora == CorpusPart::kAll ||
                    (sources.further_corpora == CorpusPart::kKeptAside) == IsKeptAside(i);
      // Comes before the lookup below, so no example of the first corpus is dropped.
      if (c == 0) labels.insert(ex.intent);
      if (wanted && labels.count(ex.intent)) out->push_back(std::move(ex));
    }
  }
  // Taken before anything else is appended: an index below this count means a corpus example.
  set->corpus_examples = out->size();
  if (!sources.phrasings.empty()) {
    std::string json;
    std::vector<AnnotatedSentence> sentences;
    if (!ReadFile(sources.phrasings, &json, error)) return false;
    if (!ExpandPhrasings(json, kSentencesPerPattern, kPhrasingSeed, &sentences, error)) {
      *error = sources.phrasings + ": " + *error;
      return false;
    }
    for (const AnnotatedSentence &s : sentences) {
      Example ex;
      if (!ParseAnnotated(s.annotated, &ex, error)) {
        *error = sources.phrasings + ": \"" + s.annotated + "\": " + *error;
        return false;
      }
      ex.intent = s.intent;
      labels.insert(ex.intent);
      out->push_back(std::move(ex));
    }
  }
  for (const std::string &path : sources.examples) {
    std::vector<Example> examples;
    if (!ReadCorpus(path, &examples, error)) return false;
    for (Example &ex : examples) {
      // A label of no intent trained is a slip in a file of our own: said,
      // not dropped.
      if (!labels.count(ex.intent)) {
        *error = path + ": \"" + ex.intent + "\" is an intent neither the corpora nor the phrasings have";
        return false;
      }
      out->push_back(std::move(ex));
    }
  }
  for (const std::string &path : sources.dictation) {
    std::vector<std::string> lines;
    if (!ReadLines(path, &lines, error)) return false;
    for (const std::string &line : lines) {
      Example ex;
      ex.intent = kNotACommand;
      ex.words = SplitSpaces(Normalize(line));
      // One tag a word, as words and tags run in parallel.
      ex.tags.assign(ex.words.size(), "O");
      if (!ex.words.empty()) out->push_back(std::move(ex));
    }
  }
  if (!sources.requests.empty()) {
    std::vector<std::string> lines;
    if (!ReadLines(sources.requests, &lines, error)) return false;
    std::set<std::string> seen;
    for (const std::string &line : lines) {
      std::string text = Normalize(line);
      // Corpus texts were joined with single spaces, so the match is on the whole text;
      // insert().second is true only for a text's first occurrence.
      if (!text.empty() && !corpus_texts.count(text) && seen.insert(text).second) set->requests.push_back(text);
    }
  }
  return true;
}

// Needs folds above zero, as it is the divisor below.
std::vector<int> FoldsByText(const std::vector<Example> &examples, int folds) {
  std::vector<size_t> order(examples.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 rng(3);
  // Shuffles from the end with a fixed seed and plain modulo, so the same examples get the same
  // folds in every run.
  for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[rng() % i]);
  std::map<std::vector<std::string>, int> fold_of_text;
  std::vector<int> fold(examples.size());
  for (size_t i : order) {
    auto it = fold_of_text.find(examples[i].words);
    // The map's size before the insertion numbers the new text: with 3 folds, distinct texts get
    // 0, 1, 2, 0 and so on, while a repeated text keeps its first number.
    if (it == fold_of_text.end())
      it = fold_of_text
               .emplace(examples[i].words, static_cast<int>(fold_of_text.size() % static_cast<size_t>(folds)))
               .first;
    // Stored at the example's original index, so the result lines up with examples despite the
    // shuffle.
    fold[i] = it->second;
  }
  return fold;
}

}  // namespace nlu
}  // namespace velmora
