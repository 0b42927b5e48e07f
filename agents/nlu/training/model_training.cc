#include "model_training.h"

#include <fasttext/fasttext.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>

#include "dictation_detector.h"
#include "linear_training.h"
#include "text_normalizer.h"
#include "torch_runtime.h"
#include "trained_model.h"
#include "slot_tagger.h"
#include "stopwatch.h"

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

// The weight of the intent classifier's training errors against its
// regularisation (cross-validation: 5, 20, 60 and 150 gave 82.7%, 84.1%,
// 84.4% and 84.4% of the corpus requests right).
constexpr double kClassifierCost = 60.0;

// The dictation detector: fastText, commands against dictation, over words
// and word pairs only: character n-grams let it learn the spelling of the
// corpora's topics, words and their order generalise better to new dictated
// text (cross-validation: fewer dictated sentences taken for commands at the
// same accuracy). Small, as two classes need few dimensions.
fasttext::Args DetectorArgs(const std::string &input, const std::string &output) {
  fasttext::Args args;
  args.input = input;
  args.output = output;
  args.model = fasttext::model_name::sup;
  args.loss = fasttext::loss_name::softmax;
  args.label = kFastTextLabelPrefix;
  args.minCount = 1;
  args.dim = 16;
  args.lr = 0.5;
  args.epoch = 30;
  args.wordNgrams = 2;
  args.minn = 0;
  args.maxn = 0;
  args.bucket = 50000;
  args.thread = 1;
  args.seed = 1;
  args.verbose = 0;
  return args;
}

bool WriteFile(const std::string &path, const std::string &bytes, std::string *error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) {
    *error = path + ": cannot be written";
    return false;
  }
  return true;
}

bool WriteText(const std::string &path, const std::vector<std::string> &lines, std::string *error) {
  std::string text;
  for (const std::string &line : lines) text.append(line).append(1, '\n');
  return WriteFile(path, text, error);
}

// The detector's examples, every request and device sentence a command,
// in an order shuffled with a fixed seed (the classes would otherwise come
// in blocks, which one pass of training over the file would learn).
std::vector<std::string> DetectorLines(const std::vector<Example> &examples, const std::vector<std::string> &requests) {
  const std::string command = std::string(kFastTextLabelPrefix) + kCommand + ' ';
  const std::string dictated = std::string(kFastTextLabelPrefix) + kNotACommand + ' ';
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

std::string Joined(const std::vector<std::string> &words) {
  std::string text;
  for (const std::string &w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// Computes the sentence vectors of the texts not yet in the table, in the
// order of their length and then their text (a batch pads its texts to its
// longest: the same texts give the same batches).
void AddVectors(const SentenceVectors &encoder, const std::vector<std::string> &texts,
                std::map<std::string, std::vector<float>> *table) {
  std::vector<std::string> missing;
  for (const std::string &t : texts)
    if (!table->count(t)) missing.push_back(t);
  std::sort(missing.begin(), missing.end(), [](const std::string &a, const std::string &b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  std::vector<std::vector<float>> vectors = encoder.Encode(missing);
  for (size_t i = 0; i < missing.size(); ++i) table->emplace(missing[i], std::move(vectors[i]));
}

const std::vector<float> *EmbeddingOf(const TrainingOptions &options, const std::vector<std::string> &words) {
  if (!options.encoder) return nullptr;
  auto it = options.embeddings->find(Joined(words));
  return it == options.embeddings->end() ? nullptr : &it->second;
}

// The classifier's examples; dictated text is "not a command".
std::vector<LabelledText> ClassifierExamples(const std::vector<Example> &examples, const TrainingOptions &options) {
  std::vector<LabelledText> out;
  for (const Example &ex : examples)
    for (int copy = 0; copy < (ex.intent == kNotACommand ? kClassifierDictationCopies : 1); ++copy)
      out.push_back({ex.intent, ex.words, EmbeddingOf(options, ex.words)});
  return out;
}

// The unlabelled requests that a classifier trained on the labelled
// examples gives one intent with at least the given probability, labelled
// with that intent.
std::vector<LabelledText> SelfLabelled(const LinearClassifier &classifier, const std::vector<std::string> &requests,
                                       const TrainingOptions &options) {
  std::vector<LabelledText> out;
  for (const std::string &text : requests) {
    std::vector<std::string> words = SplitSpaces(text);
    const std::vector<float> *embedding = EmbeddingOf(options, words);
    std::vector<LinearClassifier::Guess> best =
        classifier.Predict(words, 1, embedding ? *embedding : std::vector<float>());
    if (!best.empty() && best[0].probability >= options.self_training_confidence && best[0].intent != kNotACommand)
      out.push_back({best[0].intent, std::move(words), embedding});
  }
  return out;
}

}  // namespace

void AddEmbeddings(const std::vector<Example> &examples, const std::vector<std::string> &requests,
                   const TrainingOptions &options) {
  if (!options.encoder) return;
  std::vector<std::string> texts;
  for (const Example &ex : examples) texts.push_back(Joined(ex.words));
  for (const std::string &text : requests) texts.push_back(Joined(SplitSpaces(text)));
  AddVectors(*options.encoder, texts, options.embeddings.get());
}

bool TrainModels(const std::vector<Example> &examples, const std::vector<std::string> &requests,
                 const std::string &out_prefix, const TrainingOptions &options, std::string *error) {
  Stopwatch stopwatch;
  EmbeddingFeatures embedding;
  if (options.encoder) {
    const size_t known = options.embeddings->size();
    AddEmbeddings(examples, requests, options);
    if (options.embeddings->size() > known)
      fprintf(stderr, "%zu sentence vectors computed in %.1f s\n", options.embeddings->size() - known, stopwatch.Lap());
    embedding.encoder = {options.encoder->name(), options.encoder->snapshot(), options.encoder->dimension()};
    embedding.scale = options.embedding_scale;
  }
  // liblinear's sums through the system BLAS keep their order with one
  // thread: the same examples give the same bytes.
  neural::UseOneBlasThread();
  std::vector<LabelledText> labelled = ClassifierExamples(examples, options);
  std::unique_ptr<LinearClassifier> classifier = TrainLinearClassifier(labelled, kClassifierCost, error, embedding);
  if (!classifier) return false;
  fprintf(stderr, "intent classifier trained in %.1f s\n", stopwatch.Lap());
  if (options.self_training_confidence <= 1.0 && !requests.empty()) {
    // A second round over the labelled examples and the unlabelled
    // requests the first model is sure of: they are the same kind of
    // request as the corpora's, in words the labelled ones lack.
    std::vector<LabelledText> self_labelled = SelfLabelled(*classifier, requests, options);
    labelled.insert(labelled.end(), self_labelled.begin(), self_labelled.end());
    classifier = TrainLinearClassifier(labelled, kClassifierCost, error, embedding);
    if (!classifier) return false;
    fprintf(stderr, "intent classifier trained again with %zu self-labelled requests in %.1f s\n",
            self_labelled.size(), stopwatch.Lap());
  }
  if (!WriteFile(out_prefix + ".intents", classifier->Serialize(), error)) return false;

  const std::string detector_text = out_prefix + ".dictation.txt";
  if (!WriteText(detector_text, DetectorLines(examples, requests), error)) return false;
  try {
    fasttext::FastText detector;
    detector.train(DetectorArgs(detector_text, out_prefix + ".dictation"));
    detector.saveModel(out_prefix + ".dictation.bin");
    fprintf(stderr, "dictation detector trained in %.1f s\n", stopwatch.Lap());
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
  fprintf(stderr, "slot tagger trained in %.1f s\n", stopwatch.Lap());
  if (!WriteFile(out_prefix + ".slots", tagger->Serialize(), error)) return false;
  if (options.intent_encoder.empty()) return true;
  // The encoder learns the classifier's classes from the same labelled
  // examples (dictated text as "not a command"), and their slot tags.
  std::vector<IntentText> texts;
  for (const Example &ex : examples)
    for (int copy = 0; copy < (ex.intent == kNotACommand ? kClassifierDictationCopies : 1); ++copy)
      texts.push_back({Joined(ex.words), ex.intent, ex.tags});
  std::string bytes;
  if (!TrainIntentEncoder(options.intent_encoder, options.intent_encoder_revision, texts,
                          options.intent_encoder_settings, &bytes, error, options.after_epoch))
    return false;
  fprintf(stderr, "intent encoder trained in %.1f s\n", stopwatch.Lap());
  return WriteFile(out_prefix + ".encoder", bytes, error);
}

}  // namespace nlu
}  // namespace velmora
