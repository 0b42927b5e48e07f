// velmora-nlu-train: trains the intent classifier, dictation detector and
// slot tagger of one locale.
//
//   velmora-nlu-train --locale L --out-dir DIR --corpus FILE [--corpus FILE...]
//                     [--phrasings FILE] [--examples FILE...] [--dictation FILE...]
//                     [--requests FILE] [--keep-aside] [--cross-validate K] [--self-training P]
//                     [--encoder MODEL [--encoder-revision R]] [--embedding-scale S]
//                     [--fine-tune [--encoder-layers L] [--fine-tune-layers K] [--fine-tune-epochs E]
//                      [--fine-tune-rate R] [--fine-tune-head-rate R] [--intent-encoder-weight W]
//                      [--tag-head-weight V]
//                      [--validate K [--threshold T] [--dictation-threshold U]]]
//
// Writes DIR/L.intents, DIR/L.slots and DIR/L.dictation.bin, the models a
// locale file DIR/L.json with "model": "trained" names.
// --keep-aside leaves out the kept-aside part of every corpus after the
// first (for the final measurement). --cross-validate K instead trains K
// models, each without one fold of the training set, and prints the figures
// on the left-out folds at several confidence and dictation thresholds.
// --encoder names the sentence encoder (a hub repo in the local cache, or a
// folder) whose vectors the intent classifier weighs beside the words,
// --embedding-scale their weight. With --fine-tune the top K of the
// encoder's first L layers (default: all; those above are not run) are
// instead fine-tuned with an intent head and a slot tag head (DIR/L.encoder;
// the tag head's log probabilities weigh V beside the slot tagger's scores)
// and the classifier keeps to the words; --validate K trains on all folds of
// K but the first and prints the figures on that one after the last epoch,
// at several weights of the encoder's two answers, at thresholds T and U.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "evaluation.h"
#include "intent_encoder.h"
#include "intent_engine.h"
#include "model_training.h"
#include "sentence_vectors.h"
#include "trained_model.h"
#include "training_set.h"

namespace {

using namespace velmora::nlu;

int Usage() {
  fprintf(stderr,
          "usage: velmora-nlu-train --locale L --out-dir DIR --corpus FILE [--corpus FILE...]\n"
          "                         [--phrasings FILE] [--examples FILE...] [--dictation FILE...]\n"
          "                         [--requests FILE] [--keep-aside]\n"
          "                         [--cross-validate K] [--self-training P]\n"
          "                         [--encoder MODEL [--encoder-revision R]] [--embedding-scale S]\n"
          "                         [--fine-tune [--encoder-layers L] [--fine-tune-layers K] [--fine-tune-epochs E]\n"
          "                          [--fine-tune-rate R] [--fine-tune-head-rate R] [--intent-encoder-weight W]\n"
          "                          [--tag-head-weight V]\n"
          "                          [--validate K [--threshold T] [--dictation-threshold U]]]\n");
  return 2;
}

// Binary mode keeps the model bytes unchanged, and the length comes from fread, so zero bytes in a
// model do no harm.
bool ReadAll(const std::string &path, std::string *out) {
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[65536];
  size_t got;
  out->clear();
  while ((got = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, got);
  fclose(f);
  return true;
}

// One fold of the training set: the examples of the other folds to train
// on, and the left-out requests (those of the corpora apart too) and
// dictated sentences to measure on.
struct Fold {
  std::vector<Example> train, requests, corpus_requests;
  std::vector<std::string> dictated;
};

Fold SplitFold(const TrainingSet &set, const std::vector<int> &fold_of_each, int fold) {
  Fold f;
  for (size_t i = 0; i < set.examples.size(); ++i) {
    const Example &ex = set.examples[i];
    if (fold_of_each[i] != fold) {
      f.train.push_back(ex);
    } else if (ex.intent == kNotACommand) {
      std::string text;
      for (const std::string &w : ex.words) text += (text.empty() ? "" : " ") + w;
      f.dictated.push_back(text);
    } else {
      f.requests.push_back(ex);
      if (i < set.corpus_examples) f.corpus_requests.push_back(ex);
    }
  }
  return f;
}

int CrossValidate(const TrainingSet &set, int folds, const std::string &dir, const std::string &locale,
                  const TrainingOptions &options) {
  const std::vector<double> thresholds = {0.1, 0.15, 0.2, 0.25, 0.3, 0.35};
  const std::vector<double> dictation_thresholds = {0.05, 0.1, 0.2, 0.3, 1.0};
  const std::vector<int> fold_of_each = FoldsByText(set.examples, folds);
  // Figures over all left-out examples, and over the corpus requests alone
  // (the sampled device sentences are near copies of each other).
  std::map<std::pair<double, double>, Scores> total, corpus_total;
  for (int fold = 0; fold < folds; ++fold) {
    const Fold split = SplitFold(set, fold_of_each, fold);
    const std::vector<Example> &train = split.train;
    const std::vector<Example> &requests = split.requests;
    const std::vector<Example> &corpus_requests = split.corpus_requests;
    const std::vector<std::string> &dictated = split.dictated;
    std::string error, intents, slots, detector;
    const std::string prefix = dir + "/cv";
    if (!TrainModels(train, set.requests, prefix, options, &error) || !ReadAll(prefix + ".intents", &intents) ||
        !ReadAll(prefix + ".slots", &slots) || !ReadAll(prefix + ".dictation.bin", &detector)) {
      fprintf(stderr, "fold %d: %s\n", fold, error.c_str());
      return 1;
    }
    for (double u : dictation_thresholds) {
      const std::string json = R"({"locale":")" + locale + R"(","model":"trained","dictation_threshold":)" +
                               std::to_string(u) + "}";
      auto model = LocaleModel::ParseTrained(
          json, locale,
          [&](const std::string &name, std::string *bytes, std::string *) {
            *bytes = name == locale + ".intents" ? intents : name == locale + ".slots" ? slots : detector;
            return true;
          },
          &error);
      if (!model) {
        fprintf(stderr, "fold %d: %s\n", fold, error.c_str());
        return 1;
      }
      // One answer a text for all the intent thresholds.
      std::map<std::string, std::optional<Match>> answers;
      auto best = [&](const std::string &utt) {
        auto it = answers.find(utt);
        if (it == answers.end()) it = answers.emplace(utt, model->Best(utt)).first;
        return it->second;
      };
      for (double t : thresholds) {
        auto understand = [&](const std::string &utt) -> std::optional<Match> {
          std::optional<Match> m = best(utt);
          if (m && m->confidence < t) return std::nullopt;
          return m;
        };
        Scores s = Evaluate(understand, requests, dictated);
        total[{t, u}].Add(s);
        corpus_total[{t, u}].Add(Evaluate(understand, corpus_requests, {}));
        printf("fold %d threshold %.2f dictation threshold %.2f: %s\n", fold, t, u, s.Summary().c_str());
      }
    }
    fflush(stdout);
  }
  for (const auto &[tu, s] : total)
    printf("%d-fold cross-validation, threshold %.2f dictation threshold %.2f: %s; corpus requests alone: %s\n", folds,
           tu.first, tu.second, s.Summary().c_str(), corpus_total[tu].Summary().c_str());
  unlink((dir + "/cv.intents").c_str());
  unlink((dir + "/cv.slots").c_str());
  unlink((dir + "/cv.dictation.bin").c_str());
  return 0;
}

// The fine-tuned encoder's answers, one computation a text, weighed as
// asked: one epoch's file measured at several weights.
class WeighedIntents : public IntentEncoder {
 public:
  WeighedIntents(std::shared_ptr<const IntentEncoder> inner, double weight, double tag_weight,
                 std::shared_ptr<std::map<std::string, Reading>> memo)
      : inner_(std::move(inner)), weight_(weight), tag_weight_(tag_weight), memo_(std::move(memo)) {}
  const std::vector<std::string> &classes() const override { return inner_->classes(); }
  double weight() const override { return weight_; }
  const std::vector<std::string> &tags() const override { return inner_->tags(); }
  double tag_weight() const override { return tag_weight_; }
  Reading Read(const std::string &text) const override {
    auto it = memo_->find(text);
    if (it == memo_->end()) it = memo_->emplace(text, inner_->Read(text)).first;
    return it->second;
  }

 private:
  std::shared_ptr<const IntentEncoder> inner_;
  double weight_, tag_weight_;
  std::shared_ptr<std::map<std::string, Reading>> memo_;
};

// The fine-tuning's settings measured on one fold of the training set (the
// same folds as CrossValidate's): the models trained on the other folds,
// the left-out requests and dictated sentences answered after each epoch,
// with the encoder's weight from 0 (the words alone) to 1.
int ValidateFineTuning(const TrainingSet &set, int folds, const std::string &dir, const std::string &locale,
                       TrainingOptions options, double threshold, double dictation_threshold) {
  const Fold split = SplitFold(set, FoldsByText(set.examples, folds), 0);
  const std::vector<Example> &train = split.train;
  const std::vector<Example> &requests = split.requests;
  const std::vector<Example> &corpus_requests = split.corpus_requests;
  const std::vector<std::string> &dictated = split.dictated;
  fprintf(stderr, "validation: %zu training examples, %zu requests (%zu from the corpora), %zu dictated\n",
          train.size(), requests.size(), corpus_requests.size(), dictated.size());
  const std::string prefix = dir + "/validation";
  std::string error;
  int failed = 0;
  options.after_epoch = [&](int epoch, const std::string &encoder_bytes) {
    if (epoch < options.intent_encoder_settings.epochs) return;
    std::string intents, slots, detector;
    if (!ReadAll(prefix + ".intents", &intents) || !ReadAll(prefix + ".slots", &slots) ||
        !ReadAll(prefix + ".dictation.bin", &detector)) {
      failed = 1;
      return;
    }
    std::unique_ptr<const IntentEncoder> loaded = LoadIntentEncoder(encoder_bytes, locale + ".encoder", &error);
    if (!loaded) {
      fprintf(stderr, "epoch %d: %s\n", epoch, error.c_str());
      failed = 1;
      return;
    }
    std::shared_ptr<const IntentEncoder> tuned(std::move(loaded));
    auto memo = std::make_shared<std::map<std::string, IntentEncoder::Reading>>();
    // The intents' weight with the tagger alone, then the tag head's
    // weight beside the tagger at the shipped intents' weight (1000: the
    // head alone, the tagger's scores breaking ties).
    const double w_shipped = options.intent_encoder_settings.weight;
    const std::vector<std::pair<double, double>> weights = {
        {0.0, 0.0},       {0.5, 0.0},       {0.6, 0.0},       {0.75, 0.0},       {w_shipped, 0.5},
        {w_shipped, 1.0}, {w_shipped, 2.0}, {w_shipped, 4.0}, {w_shipped, 8.0},  {w_shipped, 16.0},
        {w_shipped, 1000.0}};
    for (const auto &weight_pair : weights) {
      const double w = weight_pair.first, tw = weight_pair.second;
      char json[256];
      snprintf(json, sizeof json,
               R"({"locale":"%s","model":"trained","threshold":%.3f,"dictation_threshold":%.3f,)"
               R"("intent_encoder":"%s.encoder"})",
               locale.c_str(), threshold, dictation_threshold, locale.c_str());
      auto model = LocaleModel::ParseTrained(
          json, locale,
          [&](const std::string &name, std::string *bytes, std::string *) {
            *bytes = name == locale + ".intents" ? intents
                     : name == locale + ".slots" ? slots
                     : name == locale + ".dictation.bin" ? detector
                                                          : encoder_bytes;
            return true;
          },
          &error, [&](std::string, const std::string &, std::string *) {
            return std::make_unique<WeighedIntents>(tuned, w, tw, memo);
          });
      if (!model) {
        fprintf(stderr, "epoch %d: %s\n", epoch, error.c_str());
        failed = 1;
        return;
      }
      // One answer a text for the higher confidence thresholds too.
      std::map<std::string, std::optional<Match>> answers;
      for (double t : {threshold, threshold + 0.1, threshold + 0.2, threshold + 0.3}) {
        auto understand = [&](const std::string &utt) -> std::optional<Match> {
          auto it = answers.find(utt);
          if (it == answers.end()) it = answers.emplace(utt, model->Best(utt)).first;
          if (it->second && it->second->confidence < t) return std::nullopt;
          return it->second;
        };
        printf("validation: epoch %d weight %.2f tag weight %.2f threshold %.2f: %s; corpus requests alone: %s\n",
               epoch, w, tw, t,
               Evaluate(understand, requests, dictated).Summary().c_str(),
               Evaluate(understand, corpus_requests, {}).Summary().c_str());
        fflush(stdout);
      }
    }
  };
  if (!TrainModels(train, set.requests, prefix, options, &error)) {
    fprintf(stderr, "velmora-nlu-train: %s\n", error.c_str());
    return 1;
  }
  for (const char *ext : {".intents", ".slots", ".dictation.bin", ".encoder"}) unlink((prefix + ext).c_str());
  return failed;
}

}  // namespace

int main(int argc, char **argv) {
  TrainingSources sources;
  TrainingOptions options;
  std::string locale, out_dir, encoder_name, encoder_revision = "main";
  int folds = 0, validation_folds = 0;
  bool fine_tune = false;
  double threshold = 0.2, dictation_threshold = 0.1;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--locale" && has_value) {
      locale = argv[++i];
    } else if (arg == "--out-dir" && has_value) {
      out_dir = argv[++i];
    } else if (arg == "--corpus" && has_value) {
      sources.corpora.push_back(argv[++i]);
    } else if (arg == "--phrasings" && has_value) {
      sources.phrasings = argv[++i];
    } else if (arg == "--dictation" && has_value) {
      sources.dictation.push_back(argv[++i]);
    } else if (arg == "--examples" && has_value) {
      sources.examples.push_back(argv[++i]);
    } else if (arg == "--requests" && has_value) {
      sources.requests = argv[++i];
    } else if (arg == "--self-training" && has_value) {
      options.self_training_confidence = atof(argv[++i]);
    } else if (arg == "--encoder" && has_value) {
      encoder_name = argv[++i];
    } else if (arg == "--encoder-revision" && has_value) {
      encoder_revision = argv[++i];
    } else if (arg == "--embedding-scale" && has_value) {
      options.embedding_scale = atof(argv[++i]);
    } else if (arg == "--fine-tune") {
      fine_tune = true;
    } else if (arg == "--encoder-layers" && has_value) {
      options.intent_encoder_settings.layers = static_cast<size_t>(atoi(argv[++i]));
    } else if (arg == "--fine-tune-layers" && has_value) {
      options.intent_encoder_settings.tuned_layers = static_cast<size_t>(atoi(argv[++i]));
    } else if (arg == "--fine-tune-epochs" && has_value) {
      options.intent_encoder_settings.epochs = atoi(argv[++i]);
    } else if (arg == "--fine-tune-rate" && has_value) {
      options.intent_encoder_settings.learning_rate = atof(argv[++i]);
    } else if (arg == "--fine-tune-head-rate" && has_value) {
      options.intent_encoder_settings.head_learning_rate = atof(argv[++i]);
    } else if (arg == "--intent-encoder-weight" && has_value) {
      options.intent_encoder_settings.weight = atof(argv[++i]);
    } else if (arg == "--tag-head-weight" && has_value) {
      options.intent_encoder_settings.tag_weight = atof(argv[++i]);
    } else if (arg == "--validate" && has_value) {
      validation_folds = atoi(argv[++i]);
      if (validation_folds < 2) return Usage();
    } else if (arg == "--threshold" && has_value) {
      threshold = atof(argv[++i]);
    } else if (arg == "--dictation-threshold" && has_value) {
      dictation_threshold = atof(argv[++i]);
    } else if (arg == "--keep-aside") {
      sources.further_corpora = CorpusPart::kTrainingPart;
    } else if (arg == "--cross-validate" && has_value) {
      folds = atoi(argv[++i]);
      if (folds < 2) return Usage();
    } else {
      return Usage();
    }
  }
  if (out_dir.empty() || sources.corpora.empty() || locale.empty()) return Usage();
  // The locale names the files written: a path or another shape is refused.
  if (!IsLocaleName(locale)) {
    fprintf(stderr, "velmora-nlu-train: \"%s\" is not a locale name (as en-US)\n", locale.c_str());
    return 2;
  }

  TrainingSet set;
  std::string error;
  if (!encoder_name.empty() && fine_tune) {
    // The encoder's top layers are fine-tuned beside the classifier, which
    // keeps to the words.
    SetUpSentenceVectors("velmora-nlu-train");
    options.intent_encoder = encoder_name;
    options.intent_encoder_revision = encoder_revision;
    fprintf(stderr, "velmora-nlu-train: fine-tuning the top %zu layers of %s (%s)\n",
            options.intent_encoder_settings.tuned_layers, encoder_name.c_str(), encoder_revision.c_str());
  } else if (!encoder_name.empty()) {
    // One thread unless VELMORA_NEURAL_THREADS says otherwise: the batches
    // are small, and spinning BLAS threads on a busy machine cost far more
    // than they give.
    setenv("VELMORA_NEURAL_THREADS", "1", /*overwrite=*/0);
    SetUpSentenceVectors("velmora-nlu-train");
    options.encoder = LoadSentenceVectors(encoder_name, encoder_revision, &error);
    if (!options.encoder) {
      fprintf(stderr, "velmora-nlu-train: %s\n", error.c_str());
      return 1;
    }
    fprintf(stderr, "velmora-nlu-train: sentence encoder %s, snapshot %s\n", encoder_name.c_str(),
            options.encoder->snapshot().c_str());
  }
  if (!LoadTrainingSet(sources, &set, &error)) {
    fprintf(stderr, "velmora-nlu-train: %s\n", error.c_str());
    return 1;
  }
  fprintf(stderr, "velmora-nlu-train: %zu examples, %zu unlabelled requests\n", set.examples.size(),
          set.requests.size());
  if (options.encoder) {
    auto start = std::chrono::steady_clock::now();
    AddEmbeddings(set.examples, set.requests, options);
    fprintf(stderr, "velmora-nlu-train: %zu sentence vectors in %.1f s\n", options.embeddings->size(),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (validation_folds) {
    if (options.intent_encoder.empty()) return Usage();
    return ValidateFineTuning(set, validation_folds, out_dir, locale, options, threshold, dictation_threshold);
  }
  if (folds) return CrossValidate(set, folds, out_dir, locale, options);
  if (!TrainModels(set.examples, set.requests, out_dir + "/" + locale, options, &error)) {
    fprintf(stderr, "velmora-nlu-train: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
