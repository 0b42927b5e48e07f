/*
 * Tags words with an averaged perceptron, and trains, writes and reads its model. Train() and
 * Tag() both sum the weights of a word's features per tag and let Best() pick the highest allowed
 * tag, which then feeds the features of the words after it. Serialize() writes the tag list and
 * one line of weights per feature, and Parse() rebuilds the model from that text. Weights refer to
 * tags by their index in tags_, so the order of that list must stay as it was when the weights
 * were made.
 */
#include "slot_tagger.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include "slot_features.h"

namespace velmora {
namespace nlu {

namespace {

constexpr char kHeader[] = "velmora-slot-tagger 1";
constexpr size_t kMaxTags = 1000;
// Averaged weights smaller than this are left out of the model file.
constexpr double kMinWeight = 1e-3;

// I-city is allowed after B-city or I-city, but not after O or B-date. The length test comes first
// because compare() throws when its start lies beyond the end, as it would for "O".
bool Allowed(const std::string &tag, const std::string &previous) {
  if (tag.compare(0, 2, "I-") != 0) return true;
  return previous.size() > 2 && previous.compare(2, std::string::npos, tag, 2, std::string::npos) == 0;
}

// Splits at the first occurrence of sep.
bool Cut(const std::string &s, char sep, std::string *head, std::string *tail) {
  // Leaves both outputs untouched when sep is missing. Neither output may be s itself, since head
  // is written before tail is read.
  size_t at = s.find(sep);
  if (at == std::string::npos) return false;
  *head = s.substr(0, at);
  *tail = s.substr(at + 1);
  return true;
}

}  // namespace

// Starts from index 0, "O", which is allowed anywhere, so there is an answer even when no other
// tag qualifies. Ties go to the lower index. With O 0.2, B-x 0.5 and I-x 0.9, the result is B-x
// after O and I-x after B-x.
size_t SlotTagger::Best(const std::vector<float> &scores, const std::string &previous) const {
  size_t best = 0;
  for (size_t t = 1; t < tags_.size(); ++t)
    if (scores[t] > scores[best] && Allowed(tags_[t], previous)) best = t;
  return best;
}

std::vector<std::string> SlotTagger::Tag(const std::vector<std::string> &words, const std::string &intent,
                                         const std::vector<std::vector<float>> *added) const {
  std::vector<std::string> tags;
  std::vector<std::string> features;
  std::vector<float> scores(tags_.size());
  for (size_t i = 0; i < words.size(); ++i) {
    SlotFeatures(words, i, tags, intent, &features);
    std::fill(scores.begin(), scores.end(), 0.0f);
    for (const std::string &f : features) {
      // A feature not in the model adds nothing to the scores.
      auto it = weights_.find(f);
      if (it == weights_.end()) continue;
      for (const auto &[tag, w] : it->second) scores[tag] += w;
    }
    // A row whose length is not the number of tags is ignored, which leaves that word to the model
    // alone.
    if (added && i < added->size() && (*added)[i].size() == scores.size())
      for (size_t t = 0; t < scores.size(); ++t) scores[t] += (*added)[i][t];
    // The choice is final: later words build on it and never revise it. The first word is treated
    // as following O.
    tags.push_back(tags_[Best(scores, i ? tags.back() : "O")]);
  }
  return tags;
}

std::unique_ptr<SlotTagger> SlotTagger::Train(const std::vector<Example> &examples, int epochs, uint32_t seed) {
  auto model = std::unique_ptr<SlotTagger>(new SlotTagger());
  // The sorted map makes tag ids independent of the order of the examples. The zeros are
  // placeholders until the loop below numbers the tags, with O fixed at 0: B-x, I-x and O become
  // 1, 2 and 0.
  std::map<std::string, uint16_t> tag_ids{{"O", 0}};
  for (const Example &ex : examples)
    for (const std::string &tag : ex.tags) tag_ids.emplace(tag, 0);
  model->tags_.push_back("O");
  for (auto &[tag, id] : tag_ids)
    if (tag != "O") {
      id = static_cast<uint16_t>(model->tags_.size());
      model->tags_.push_back(tag);
    }
  const size_t ntags = model->tags_.size();

  // Lazily averaged weights: total holds the sum of the weight over all
  // steps up to stamp.
  struct Weight {
    double w = 0, total = 0;
    uint64_t stamp = 0;
  };
  std::unordered_map<std::string, uint32_t> feature_ids;
  std::vector<std::string> feature_names;
  // Per feature, the tags it has a weight for: few, so a short list.
  std::vector<std::vector<std::pair<uint16_t, Weight>>> weights;
  uint64_t step = 0;
  // Credits the old weight for the steps it was in force before changing it, so untouched weights
  // cost nothing per step. A weight raised to 1 at step 3 and back to 0 at step 7 has total 4;
  // after 10 steps its average is 0.4.
  auto update = [&](uint32_t fid, size_t tag, double delta) {
    auto &list = weights[fid];
    auto it = std::find_if(list.begin(), list.end(), [tag](const auto &e) { return e.first == tag; });
    if (it == list.end()) it = list.insert(list.end(), {static_cast<uint16_t>(tag), Weight()});
    Weight &wt = it->second;
    wt.total += static_cast<double>(step - wt.stamp) * wt.w;
    wt.stamp = step;
    wt.w += delta;
  };

  std::vector<size_t> order(examples.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 rng(seed);
  std::vector<std::string> features, history;
  std::vector<uint32_t> fids;
  std::vector<float> scores(ntags);
  for (int epoch = 0; epoch < epochs; ++epoch) {
    // Fisher-Yates with the raw generator: the same order on every library.
    for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[rng() % i]);
    for (size_t index : order) {
      const Example &ex = examples[index];
      history.clear();
      for (size_t i = 0; i < ex.words.size(); ++i) {
        // Counts correctly tagged words too, so weights that stay right for long weigh more in the
        // average.
        ++step;
        SlotFeatures(ex.words, i, history, ex.intent, &features);
        fids.clear();
        std::fill(scores.begin(), scores.end(), 0.0f);
        for (const std::string &f : features) {
          // Ids are handed out in order of first sight, so one id indexes both feature_names and
          // weights; the two must grow together.
          auto [it, fresh] = feature_ids.emplace(f, static_cast<uint32_t>(feature_names.size()));
          if (fresh) {
            feature_names.push_back(f);
            weights.emplace_back();
          }
          fids.push_back(it->second);
          for (const auto &[tag, wt] : weights[it->second]) scores[tag] += static_cast<float>(wt.w);
        }
        size_t guess = model->Best(scores, i ? history.back() : "O");
        // Needs a tag for each word of the example.
        size_t truth = tag_ids[ex.tags[i]];
        // Weights change only on a mistake: each feature of the word moves 1 towards the true tag
        // and 1 away from the guess.
        if (guess != truth)
          for (uint32_t fid : fids) {
            update(fid, truth, 1.0);
            update(fid, guess, -1.0);
          }
        // The guess, not the true tag, goes into the history, so training meets the same kind of
        // context as Tag() does.
        history.push_back(model->tags_[guess]);
      }
    }
  }

  const double steps = static_cast<double>(step ? step : 1);
  for (size_t fid = 0; fid < weights.size(); ++fid) {
    // The list is in order of first update; the model keeps tags ascending.
    std::sort(weights[fid].begin(), weights[fid].end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    Weights kept;
    for (const auto &[tag, wt] : weights[fid]) {
      // Adds the span from the last update to the final step, which update() has not credited yet.
      double avg = (wt.total + static_cast<double>(step - wt.stamp) * wt.w) / steps;
      if (std::fabs(avg) >= kMinWeight) kept.emplace_back(tag, static_cast<float>(avg));
    }
    // Features left without weights are dropped; they would not change a score, and Parse()
    // refuses a line without them.
    if (!kept.empty()) model->weights_[feature_names[fid]] = std::move(kept);
  }
  return model;
}

std::string SlotTagger::Serialize() const {
  std::string out = std::string(kHeader) + "\n" + std::to_string(tags_.size()) + "\n";
  for (const std::string &tag : tags_) out += tag + "\n";
  std::vector<const std::string *> names;
  for (const auto &entry : weights_) names.push_back(&entry.first);
  // Hash map order is unspecified, so the names are sorted to give the same text for the same
  // model.
  std::sort(names.begin(), names.end(), [](const std::string *a, const std::string *b) { return *a < *b; });
  char buf[32];
  for (const std::string *name : names) {
    out += *name;
    for (const auto &[tag, w] : weights_.at(*name)) {
      // Keeps four significant digits: weight 0.123456 for tag 2 is written as "2:0.1235" after a
      // tab.
      snprintf(buf, sizeof buf, "\t%u:%.4g", static_cast<unsigned>(tag), static_cast<double>(w));
      out += buf;
    }
    out += "\n";
  }
  return out;
}

std::unique_ptr<SlotTagger> SlotTagger::Parse(const std::string &text, std::string *error) {
  auto model = std::unique_ptr<SlotTagger>(new SlotTagger());
  size_t pos = 0, line_no = 0;
  // Accepts a last line without a newline, and counts lines for the error messages.
  auto next_line = [&](std::string *line) {
    if (pos >= text.size()) return false;
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    *line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    return true;
  };
  auto fail = [&](const std::string &why) {
    *error = "line " + std::to_string(line_no) + ": " + why;
    return nullptr;
  };
  std::string line;
  if (!next_line(&line) || line != kHeader) return fail("not a slot tagger model");
  if (!next_line(&line)) return fail("no tag count");
  char *end = nullptr;
  errno = 0;
  unsigned long ntags = strtoul(line.c_str(), &end, 10);
  if (errno || end == line.c_str() || *end || ntags == 0 || ntags > kMaxTags) return fail("bad tag count");
  for (unsigned long i = 0; i < ntags; ++i) {
    if (!next_line(&line) || line.empty()) return fail("missing tag");
    model->tags_.push_back(line);
  }
  if (model->tags_[0] != "O") return fail("the first tag is not O");
  while (next_line(&line)) {
    std::string name, rest;
    if (!Cut(line, '\t', &name, &rest) || name.empty()) return fail("a feature without weights");
    Weights &weights = model->weights_[name];
    // Weights already present mean an earlier line named the same feature.
    if (!weights.empty()) return fail("feature given twice");
    while (!rest.empty()) {
      std::string item, tail;
      // Without a further tab this is the last item, and the empty tail ends the loop.
      if (!Cut(rest, '\t', &item, &tail)) item = rest, tail.clear();
      errno = 0;
      unsigned long tag = strtoul(item.c_str(), &end, 10);
      // The index must end at the colon and be below the tag count, since Tag() uses it to index
      // the scores unchecked.
      if (errno || end == item.c_str() || *end != ':' || tag >= ntags) return fail("bad tag index");
      const char *number = end + 1;
      float w = strtof(number, &end);
      if (errno || end == number || *end || !std::isfinite(w)) return fail("bad weight");
      weights.emplace_back(static_cast<uint16_t>(tag), w);
      rest = tail;
    }
  }
  return model;
}

}  // namespace nlu
}  // namespace velmora
