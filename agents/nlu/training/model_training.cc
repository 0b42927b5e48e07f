#include "model_training.h"

#include <fasttext/fasttext.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "intent_classifier.h"
#include "trained_model.h"
#include "slot_tagger.h"

namespace velmora {
namespace nlu {

namespace {

constexpr int kTaggerEpochs = 12;
// Dictated sentences are few beside the requests: the detector sees each
// this many times. The intent classifier sees each once, which
// cross-validation prefers now that the detector is there (more corpus
// requests right, no more dictated text taken for commands).
constexpr int kClassifierDictationCopies = 1;
constexpr int kDetectorDictationCopies = 3;
constexpr uint32_t kTaggerSeed = 7;
constexpr uint32_t kDetectorShuffleSeed = 5;
constexpr uint32_t kSelfTrainingShuffleSeed = 9;

fasttext::Args ClassifierArgs(const std::string &input, const std::string &output) {
  fasttext::Args args;
  args.input = input;
  args.output = output;
  args.model = fasttext::model_name::sup;
  args.loss = fasttext::loss_name::softmax;
  args.label = kIntentLabelPrefix;
  args.minCount = 1;
  args.dim = 100;
  args.lr = 0.5;
  args.epoch = 30;
  args.wordNgrams = 2;
  args.minn = 3;
  args.maxn = 5;
  args.bucket = 200000;
  args.thread = 1;
  args.seed = 1;
  args.verbose = 0;
  return args;
}

// Commands against dictation, over words and word pairs only: character
// n-grams let it learn the spelling of the corpora's topics, words and their
// order generalise better to new dictated text (cross-validation: fewer
// dictated sentences taken for commands at the same accuracy). Small, as
// two classes need few dimensions. Epochs, rate and seed are the
// classifier's.
fasttext::Args DetectorArgs(const std::string &input, const std::string &output) {
  fasttext::Args args = ClassifierArgs(input, output);
  args.minn = 0;
  args.maxn = 0;
  args.dim = 16;
  args.bucket = 50000;
  return args;
}

bool WriteText(const std::string &path, const std::vector<std::string> &lines, std::string *error) {
  std::ofstream text(path, std::ios::binary | std::ios::trunc);
  for (const std::string &line : lines) text << line << '\n';
  if (!text.flush()) {
    *error = path + ": cannot be written";
    return false;
  }
  return true;
}

// The detector's examples, every request and device sentence a command,
// in an order shuffled with a fixed seed (the classes would otherwise come
// in blocks, which one pass of training over the file would learn).
std::vector<std::string> DetectorLines(const std::vector<Example> &examples, const std::vector<std::string> &requests) {
  const std::string command = std::string(kIntentLabelPrefix) + kCommand + ' ';
  const std::string dictated = std::string(kIntentLabelPrefix) + kNotACommand + ' ';
  std::vector<std::string> lines;
  for (const Example &ex : examples) {
    std::string text;
    for (const std::string &w : ex.words) text += (text.empty() ? "" : " ") + w;
    bool dictation = ex.intent == kNotACommand;
    for (int copy = 0; copy < (dictation ? kDetectorDictationCopies : 1); ++copy)
      lines.push_back((dictation ? dictated : command) + text);
  }
  for (const std::string &text : requests) lines.push_back(command + text);
  std::mt19937 rng(kDetectorShuffleSeed);
  for (size_t i = lines.size(); i > 1; --i) std::swap(lines[i - 1], lines[rng() % i]);
  return lines;
}

// The classifier's training text: each example a line, "__label__<intent>
// word word ...".
std::vector<std::string> ClassifierLines(const std::vector<Example> &examples) {
  std::vector<std::string> lines;
  for (const Example &ex : examples) {
    std::string line = kIntentLabelPrefix + ex.intent;
    for (const std::string &w : ex.words) line += ' ' + w;
    for (int copy = 0; copy < (ex.intent == kNotACommand ? kClassifierDictationCopies : 1); ++copy)
      lines.push_back(line);
  }
  return lines;
}

// The unlabelled requests that a classifier trained on the labelled
// examples gives one intent with at least the given probability, as
// training lines with that intent.
std::vector<std::string> SelfLabelledLines(const fasttext::FastText &classifier,
                                           const std::vector<std::string> &requests, double confidence) {
  std::vector<std::string> lines;
  std::vector<std::pair<fasttext::real, std::string>> best;
  const std::string not_a_command = std::string(kIntentLabelPrefix) + kNotACommand;
  for (const std::string &text : requests) {
    std::istringstream in(text + "\n");
    best.clear();
    classifier.predictLine(in, best, 1, 0.0f);
    if (!best.empty() && best[0].first >= confidence && best[0].second != not_a_command)
      lines.push_back(best[0].second + ' ' + text);
  }
  return lines;
}

}  // namespace

bool TrainModels(const std::vector<Example> &examples, const std::vector<std::string> &requests,
                 const std::string &out_prefix, const TrainingOptions &options, std::string *error) {
  const std::string text_path = out_prefix + ".intents.txt";
  std::vector<std::string> lines = ClassifierLines(examples);
  if (!WriteText(text_path, lines, error)) return false;
  auto start = std::chrono::steady_clock::now();
  auto seconds = [&start] {
    auto now = std::chrono::steady_clock::now();
    double s = std::chrono::duration<double>(now - start).count();
    start = now;
    return s;
  };
  try {
    fasttext::Args args = ClassifierArgs(text_path, out_prefix + ".intents");
    auto classifier = std::make_unique<fasttext::FastText>();
    classifier->train(args);
    fprintf(stderr, "intent classifier trained in %.1f s\n", seconds());
    if (options.self_training_confidence <= 1.0 && !requests.empty()) {
      // A second round over the labelled examples and the unlabelled
      // requests the first model is sure of: they are the same kind of
      // request as the corpora's, in words the labelled ones lack.
      std::vector<std::string> self_labelled =
          SelfLabelledLines(*classifier, requests, options.self_training_confidence);
      lines.insert(lines.end(), self_labelled.begin(), self_labelled.end());
      std::mt19937 rng(kSelfTrainingShuffleSeed);
      for (size_t i = lines.size(); i > 1; --i) std::swap(lines[i - 1], lines[rng() % i]);
      if (!WriteText(text_path, lines, error)) return false;
      classifier = std::make_unique<fasttext::FastText>();
      classifier->train(args);
      fprintf(stderr, "intent classifier trained again with %zu self-labelled requests in %.1f s\n",
              self_labelled.size(), seconds());
    }
    if (options.quantize) {
      fasttext::Args q = args;
      // The 10000 rows of largest norm, product-quantized: a model of under
      // 1 MB at the accuracy of the full one.
      q.qnorm = true;
      q.retrain = false;
      q.cutoff = 10000;
      classifier->quantize(q);
    }
    classifier->saveModel(out_prefix + ".intents.ftz");
    if (options.quantize) fprintf(stderr, "intent classifier quantized in %.1f s\n", seconds());
  } catch (const std::exception &e) {
    *error = std::string("fastText: ") + e.what();
    std::remove(text_path.c_str());
    return false;
  }
  std::remove(text_path.c_str());

  const std::string detector_text = out_prefix + ".dictation.txt";
  if (!WriteText(detector_text, DetectorLines(examples, requests), error)) return false;
  try {
    fasttext::FastText detector;
    detector.train(DetectorArgs(detector_text, out_prefix + ".dictation"));
    detector.saveModel(out_prefix + ".dictation.bin");
    fprintf(stderr, "dictation detector trained in %.1f s\n", seconds());
  } catch (const std::exception &e) {
    *error = std::string("fastText: ") + e.what();
    std::remove(detector_text.c_str());
    return false;
  }
  std::remove(detector_text.c_str());

  std::vector<Example> tagged;
  for (const Example &ex : examples)
    if (ex.intent != kNotACommand) tagged.push_back(ex);
  std::unique_ptr<SlotTagger> tagger = SlotTagger::Train(tagged, kTaggerEpochs, kTaggerSeed);
  fprintf(stderr, "slot tagger trained in %.1f s\n", seconds());
  std::ofstream slots(out_prefix + ".slots", std::ios::binary | std::ios::trunc);
  slots << tagger->Serialize();
  if (!slots.flush()) {
    *error = out_prefix + ".slots: cannot be written";
    return false;
  }
  return true;
}

}  // namespace nlu
}  // namespace velmora
