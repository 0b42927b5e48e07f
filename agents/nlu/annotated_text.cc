/*
 * Converts bracketed text into parallel lists of words and tags, and such lists back into slots.
 * ReadCorpus cuts each line at its tabs and gives the second column to ParseAnnotated, which sends
 * plain stretches and slot values alike through AddWords, so both lists grow together. The third
 * column must be there, but its content is not used.
 */
#include "annotated_text.h"

#include <fstream>

#include "text_normalizer.h"

namespace velmora {
namespace nlu {

namespace {

// Tags are given after normalising and splitting, so they match the final words: "[date : next
// friday]" gives B-date and I-date if it stays two words. An empty type means text outside slots.
void AddWords(const std::string &text, const std::string &type, Example *out) {
  bool first = true;
  for (std::string &word : SplitSpaces(Normalize(text))) {
    out->words.push_back(std::move(word));
    out->tags.push_back(type.empty() ? "O" : (first ? "B-" : "I-") + type);
    first = false;
  }
}

std::string Trim(const std::string &s) {
  size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

}  // namespace

bool ParseAnnotated(const std::string &annotated, Example *out, std::string *error) {
  out->words.clear();
  out->tags.clear();
  size_t i = 0;
  while (i < annotated.size()) {
    size_t open = annotated.find('[', i);
    AddWords(annotated.substr(i, open == std::string::npos ? std::string::npos : open - i), "", out);
    if (open == std::string::npos) break;
    size_t close = annotated.find(']', open);
    if (close == std::string::npos) {
      *error = "a slot is not closed";
      return false;
    }
    std::string inner = annotated.substr(open + 1, close - open - 1);
    size_t colon = inner.find(" : ");
    std::string type = Trim(colon == std::string::npos ? std::string() : inner.substr(0, colon));
    // Without " : " the type is empty, so this check also guarantees that colon + 3 below is a
    // valid position.
    if (type.empty() || type.find(' ') != std::string::npos) {
      *error = "a slot without a type";
      return false;
    }
    AddWords(inner.substr(colon + 3), type, out);
    i = close + 1;
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> SlotsOf(const std::vector<std::string> &words,
                                                         const std::vector<std::string> &tags) {
  std::vector<std::pair<std::string, std::string>> slots;
  std::string current;
  for (size_t i = 0; i < words.size() && i < tags.size(); ++i) {
    const std::string &tag = tags[i];
    if (tag.size() < 2 || tag[1] != '-') {
      // Forgetting the type ends the slot, so B-date, O, I-date yields two date slots and not one.
      current.clear();
      continue;
    }
    std::string type = tag.substr(2);
    if (tag[0] == 'I' && type == current) {
      slots.back().second += " " + words[i];
    } else {
      slots.emplace_back(type, words[i]);
      current = type;
    }
  }
  return slots;
}

bool ReadCorpus(const std::string &path, std::vector<Example> *out, std::string *error) {
  std::ifstream in(path);
  if (!in) {
    *error = path + ": cannot be read";
    return false;
  }
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    size_t tab = line.find('\t');
    // Searching from npos + 1 would wrap around to the start of the line, hence the test.
    size_t tab2 = tab == std::string::npos ? tab : line.find('\t', tab + 1);
    Example ex;
    std::string why = "not three columns";
    if (tab2 == std::string::npos || tab == 0 || !ParseAnnotated(line.substr(tab + 1, tab2 - tab - 1), &ex, &why)) {
      *error = path + ":" + std::to_string(number) + ": " + why;
      // Examples read before the bad line remain in out.
      return false;
    }
    ex.intent = line.substr(0, tab);
    // A line whose text leaves no words is dropped without an error.
    if (!ex.words.empty()) out->push_back(std::move(ex));
  }
  return true;
}

}  // namespace nlu
}  // namespace velmora
