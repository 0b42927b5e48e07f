/*
 * Builds, stores and runs a linear text classifier. In training, Collect numbers the features and
 * the constructor packs the float weights into bytes; Serialize writes the result, and Load
 * rebuilds it, checking each part before it is used. Predict turns words into a sparse vector
 * through Features::Of and adds up the weight rows of the features found. Collect and Of share
 * ForEachFeature, so a text yields the same feature names in training and in use. A feature's
 * index ties its name, its idf, its scale and its weight row together, so the numbering must
 * survive every step.
 */
#include "linear_classifier.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

namespace velmora {
namespace nlu {

namespace {

constexpr char kMagic[] = "velmora-linear-classifier 1";
// Lengths count bytes of the word with a space on both sides. "on" becomes " on ", 4 bytes, which
// gives three 2-grams, two 3-grams and one 4-gram; length 5 is skipped.
constexpr size_t kMinCharGram = 2, kMaxCharGram = 5;
constexpr int kMinCharGramTexts = 2;
// Bounds a model file is held to before anything is allocated for it.
constexpr size_t kMaxClasses = 4096;
// The sentence vector's dimensions count towards this bound as well, since they are part of the
// "features" number.
constexpr size_t kMaxFeatures = 4u << 20;

// Calls visit(is_char_gram) for each feature of a text, its name in *key,
// once per occurrence: the words and word pairs ("w ..."), and the character
// n-grams of each word between spaces ("c ...").
template <typename Visit>
void ForEachFeature(const std::vector<std::string> &words, std::string *key, Visit visit) {
  for (size_t i = 0; i < words.size(); ++i) {
    key->assign("w ").append(words[i]);
    visit(false);
    if (i + 1 < words.size()) {
      // Extends the single-word key instead of rebuilding it: for "turn", "on" the first visit
      // sees "w turn", the second "w turn on".
      key->append(1, ' ').append(words[i + 1]);
      visit(false);
    }
    const std::string padded = ' ' + words[i] + ' ';
    for (size_t n = kMinCharGram; n <= kMaxCharGram && n <= padded.size(); ++n)
      for (size_t at = 0; at + n <= padded.size(); ++at) {
        // The key is overwritten for the next feature, so a visitor that wants to keep a name must
        // copy it.
        key->assign("c ").append(padded, at, n);
        visit(true);
      }
  }
}

// One group's TF-IDF values (1 + ln tf, times idf), scaled to unit length,
// from the known features found in a text (an index once per occurrence).
void AddGroup(std::vector<int> *found, const std::vector<float> &idf, LinearClassifier::SparseVector *out) {
  // Sorting puts equal indices side by side, so the length of a run is the feature's count in the
  // text.
  std::sort(found->begin(), found->end());
  const size_t first = out->size();
  double norm = 0.0;
  for (size_t i = 0; i < found->size();) {
    size_t j = i;
    while (j < found->size() && (*found)[j] == (*found)[i]) ++j;
    const int feature = (*found)[i];
    // A feature found 3 times with idf 2 gets (1 + ln 3) * 2, about 4.2.
    float value = (1.0f + std::log(static_cast<float>(j - i))) * idf[static_cast<size_t>(feature)];
    out->emplace_back(feature, value);
    norm += static_cast<double>(value) * value;
    i = j;
  }
  // A group with no known feature adds nothing and must not reach the division.
  if (norm <= 0.0) return;
  const float scale = static_cast<float>(1.0 / std::sqrt(norm));
  // Starts at this group's first entry, so a group appended earlier keeps its own scale. Values 3
  // and 4 have norm 25 and become 0.6 and 0.8.
  for (size_t i = first; i < out->size(); ++i) (*out)[i].second *= scale;
}

// The text lines at the head of a model file, read in place.
class LineReader {
 public:
  // Keeps a reference, so the bytes must outlive the reader.
  explicit LineReader(const std::string &bytes) : bytes_(bytes) {}
  // Text without a closing newline is not a line. After the last text line, offset() is the first
  // byte of the binary part.
  bool Next(std::string *line) {
    size_t end = bytes_.find('\n', at_);
    if (end == std::string::npos) return false;
    line->assign(bytes_, at_, end - at_);
    at_ = end + 1;
    return true;
  }
  size_t offset() const { return at_; }

 private:
  const std::string &bytes_;
  size_t at_ = 0;
};

bool ReadCount(LineReader &in, const char *key, size_t max, size_t *out) {
  std::string line;
  if (!in.Next(&line)) return false;
  const std::string prefix = std::string(key) + ' ';
  if (line.compare(0, prefix.size(), prefix) != 0) return false;
  char *end = nullptr;
  unsigned long long value = strtoull(line.c_str() + prefix.size(), &end, 10);
  // Refuses a missing number, trailing characters and zero. A number too large for strtoull comes
  // back as its maximum value and fails the test against max.
  if (end == line.c_str() + prefix.size() || *end != '\0' || value < 1 || value > max) return false;
  *out = static_cast<size_t>(value);
  return true;
}

}  // namespace

LinearClassifier::Features LinearClassifier::Features::Collect(const std::vector<std::vector<std::string>> &texts) {
  // An ordered map, so the same texts give the same feature numbering on each run.
  std::map<std::string, int> document_count;
  std::string key;
  for (const std::vector<std::string> &words : texts) {
    // A set, because idf needs the number of texts that hold a feature, not the number of
    // occurrences.
    std::set<std::string> in_text;
    ForEachFeature(words, &key, [&](bool) { in_text.insert(key); });
    for (const std::string &name : in_text) ++document_count[name];
  }
  Features features;
  const double n = static_cast<double>(texts.size());
  for (const auto &[name, count] : document_count) {
    if (name[0] == 'c' && count < kMinCharGramTexts) continue;
    // Smoothed: as if one more text had every feature.
    features.Add(name, static_cast<float>(std::log((1.0 + n) / (1.0 + count)) + 1.0));
  }
  return features;
}

void LinearClassifier::Features::Add(std::string name, float idf) {
  // The index is the position idf gets in the next line. Names must be new: a repeated one would
  // grow idf_ without an index of its own. Collect passes map keys, and Load checks first.
  index_.emplace(std::move(name), static_cast<int>(idf_.size()));
  idf_.push_back(idf);
}

LinearClassifier::SparseVector LinearClassifier::Features::Of(const std::vector<std::string> &words) const {
  std::vector<int> word_features, char_features;
  std::string key;
  ForEachFeature(words, &key, [&](bool char_gram) {
    auto it = index_.find(key);
    // Features not seen in training have no weights and are dropped.
    if (it != index_.end()) (char_gram ? char_features : word_features).push_back(it->second);
  });
  SparseVector out;
  AddGroup(&word_features, idf_, &out);
  AddGroup(&char_features, idf_, &out);
  // The groups' index ranges need not follow each other, so the joined list is sorted again to
  // keep features ascending.
  std::sort(out.begin(), out.end());
  return out;
}

LinearClassifier::LinearClassifier(std::vector<std::string> classes, Features features, std::vector<float> biases,
                                   const std::vector<float> &weights, Encoder encoder)
    : classes_(std::move(classes)), features_(std::move(features)), encoder_(std::move(encoder)), biases_(std::move(biases)) {
  // Each feature's weights as bytes, in steps of its largest weight / 127.
  const size_t n = classes_.size();
  const size_t rows = features_.size() + encoder_.dimension;
  row_scales_.resize(rows);
  weights_.resize(weights.size());
  for (size_t f = 0; f < rows; ++f) {
    float largest = 0.0f;
    for (size_t c = 0; c < n; ++c) largest = std::max(largest, std::fabs(weights[f * n + c]));
    // A row of zeros gets step 1, which avoids a division by zero and passes Load's check for
    // positive scales. With a largest weight of 2.54 the step is 0.02, and a weight of -1 is
    // stored as -50.
    row_scales_[f] = largest > 0.0f ? largest / 127.0f : 1.0f;
    for (size_t c = 0; c < n; ++c)
      weights_[f * n + c] = static_cast<int8_t>(std::lround(weights[f * n + c] / row_scales_[f]));
  }
}

std::string LinearClassifier::Serialize() const {
  std::ostringstream out;
  out << kMagic << "\nclasses " << classes_.size() << "\nfeatures " << features_.size() + encoder_.dimension
      << '\n';
  char number[32];
  for (const std::string &c : classes_) out << c << '\n';
  std::vector<const std::string *> names(features_.size());
  // The index map has no order, so names are placed by index first. Load numbers features by line,
  // and each line must match its weight row.
  for (const auto &[name, index] : features_.index_) names[static_cast<size_t>(index)] = &name;
  for (size_t i = 0; i < names.size(); ++i) {
    // Nine significant digits are enough to read the same float32 back.
    snprintf(number, sizeof number, "%.9g", static_cast<double>(features_.idf_[i]));
    out << number << ' ' << *names[i] << '\n';
  }
  if (encoder_.dimension > 0)
    out << "encoder " << encoder_.repo << ' ' << encoder_.snapshot << "\nembedding " << encoder_.dimension << '\n';
  std::string bytes = out.str();
  // The host is little-endian, as the format is (checked at load).
  bytes.append(reinterpret_cast<const char *>(biases_.data()), biases_.size() * sizeof(float));
  bytes.append(reinterpret_cast<const char *>(row_scales_.data()), row_scales_.size() * sizeof(float));
  bytes.append(reinterpret_cast<const char *>(weights_.data()), weights_.size());
  return bytes;
}

std::unique_ptr<LinearClassifier> LinearClassifier::Load(const std::string &model_bytes, std::string *error) {
  static_assert(sizeof(float) == 4, "float32 weights");
  LineReader in(model_bytes);
  std::string line;
  size_t classes = 0, features = 0;
  auto fail = [error](const std::string &why) {
    *error = why;
    return nullptr;
  };
  if (!in.Next(&line) || line != kMagic) return fail("not a linear classifier model");
  if (!ReadCount(in, "classes", kMaxClasses, &classes) || !ReadCount(in, "features", kMaxFeatures, &features))
    return fail("no valid class and feature counts");
  std::unique_ptr<LinearClassifier> model(new LinearClassifier());
  std::set<std::string> seen;
  for (size_t i = 0; i < classes; ++i) {
    if (!in.Next(&line) || line.empty() || !seen.insert(line).second) return fail("a class name is missing or repeated");
    model->classes_.push_back(line);
  }
  model->features_.index_.reserve(features);
  model->features_.idf_.reserve(features);
  // Stays the full row count, sentence vector included, and sizes the binary part below.
  size_t rows = features;
  for (size_t i = 0; i < features; ++i) {
    if (!in.Next(&line)) return fail("a feature line is missing");
    if (line.compare(0, 8, "encoder ") == 0) {
      // The encoder's two lines end the named features.
      std::istringstream words(line.substr(8));
      std::string repo, snapshot, extra;
      size_t dimension = 0;
      // The dimensions must fill the count exactly: with "features 1000" and 232 named features,
      // only "embedding 768" is accepted.
      if (!(words >> repo >> snapshot) || (words >> extra) || !ReadCount(in, "embedding", features - i, &dimension) ||
          i + dimension != features)
        return fail("the encoder lines are not valid");
      model->encoder_ = {repo, snapshot, dimension};
      features = i;
      break;
    }
    const size_t space = line.find(' ');
    char *end = nullptr;
    const float idf = strtof(line.c_str(), &end);
    std::string name = space == std::string::npos ? "" : line.substr(space + 1);
    // The number must end right at the first space, and the name needs its two-character prefix
    // and at least one byte more. Writing the test as !(idf > 0) also refuses NaN.
    if (space == std::string::npos || end != line.c_str() + space || name.size() < 3 || (name[0] != 'w' && name[0] != 'c') || name[1] != ' ' || !(idf > 0.0f) ||
        !std::isfinite(idf) || model->features_.index_.count(name))
      return fail("feature line " + std::to_string(i + 1) + " is not valid");
    model->features_.Add(std::move(name), idf);
  }
  const size_t at = in.offset();
  const size_t expected = (classes + rows) * sizeof(float) + classes * rows;
  // An exact match keeps the copies below inside the buffer: 2 classes and 3 rows need (2 + 3) * 4
  // + 6 = 26 bytes.
  if (model_bytes.size() - at != expected) return fail("the weights have the wrong size");
  const char *binary = model_bytes.data() + at;
  model->biases_.resize(classes);
  // Copied rather than cast, since the text before it can leave the floats at an unaligned offset.
  memcpy(model->biases_.data(), binary, classes * sizeof(float));
  model->row_scales_.resize(rows);
  memcpy(model->row_scales_.data(), binary + classes * sizeof(float), rows * sizeof(float));
  for (float b : model->biases_)
    if (!std::isfinite(b)) return fail("a bias is not a number");
  for (float s : model->row_scales_)
    if (!(s > 0.0f) || !std::isfinite(s)) return fail("a weight scale is not a positive number");
  model->weights_.resize(classes * rows);
  memcpy(model->weights_.data(), binary + (classes + rows) * sizeof(float), model->weights_.size());
  return model;
}

std::vector<LinearClassifier::Guess> LinearClassifier::Predict(const std::vector<std::string> &words, int k,
                                                               const std::vector<float> &embedding) const {
  std::vector<Guess> guesses;
  if (words.empty() || k < 1) return guesses;
  SparseVector x = features_.Of(words);
  if (encoder_.dimension > 0 && embedding.size() == encoder_.dimension)
    for (size_t d = 0; d < encoder_.dimension; ++d)
      x.emplace_back(static_cast<int>(features_.size() + d), embedding[d]);
  const size_t n = classes_.size();
  std::vector<double> score(biases_.begin(), biases_.end());
  for (const auto &[feature, value] : x) {
    const int8_t *row = weights_.data() + static_cast<size_t>(feature) * n;
    // A weight is its byte times the row's scale, so the scale is multiplied in once per row
    // instead of once per class.
    const double step = static_cast<double>(value) * row_scales_[static_cast<size_t>(feature)];
    for (size_t c = 0; c < n; ++c) score[c] += step * row[c];
  }
  double total = 0.0;
  // Turns each score into its own probability and sums them. The sum covers all classes, so the
  // top k alone may add up to less than 1: 0.5 and 0.25 become 0.67 and 0.33.
  for (double &s : score) total += (s = 1.0 / (1.0 + std::exp(-s)));
  std::vector<size_t> order(n);
  for (size_t c = 0; c < n; ++c) order[c] = c;
  const size_t top = std::min(n, static_cast<size_t>(k));
  // Equal scores go to the lower class index, which keeps the order repeatable.
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(top), order.end(),
                    [&score](size_t a, size_t b) { return score[a] > score[b] || (score[a] == score[b] && a < b); });
  for (size_t i = 0; i < top; ++i) guesses.push_back({classes_[order[i]], score[order[i]] / total});
  return guesses;
}

bool LinearClassifier::KnowsAnyWord(const std::vector<std::string> &words) const {
  // Collect keeps single words however rare they are, so this lookup covers the whole training
  // vocabulary.
  for (const std::string &w : words)
    if (features_.index_.count("w " + w)) return true;
  return false;
}

}  // namespace nlu
}  // namespace velmora
