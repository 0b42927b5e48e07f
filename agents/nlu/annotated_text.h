// Labelled requests: a text with slots marked "[type : value]" becomes its
// normalised words with one BIO tag each ("O", "B-date", "I-date", ...), and
// a corpus file (intent, annotated text, plain text per line) a list of them.
#ifndef VELMORA_AGENTS_NLU_ANNOTATED_TEXT_H
#define VELMORA_AGENTS_NLU_ANNOTATED_TEXT_H

#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace nlu {

struct Example {
  std::string intent;
  std::vector<std::string> words;  // normalised
  std::vector<std::string> tags;   // one BIO tag per word
};

// Words and tags of an annotated text. False (with *error) when a bracket is
// not closed or a slot has no type.
bool ParseAnnotated(const std::string &annotated, Example *out, std::string *error);

// The slots of a tag sequence in order: (type, words joined by spaces). An
// "I-x" that does not continue an x slot starts one.
std::vector<std::pair<std::string, std::string>> SlotsOf(const std::vector<std::string> &words,
                                                         const std::vector<std::string> &tags);

// Reads a corpus file: "#" lines are skipped, every other line is
// "intent<TAB>annotated<TAB>text". False (with *error naming the line) on a
// malformed line.
bool ReadCorpus(const std::string &path, std::vector<Example> *out, std::string *error);

}  // namespace nlu
}  // namespace velmora

#endif
