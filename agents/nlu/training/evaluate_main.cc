// velmora-nlu-evaluate: the figures of the NLU data of a folder, through the
// same path as the agent's answers (threshold included).
//
//   velmora-nlu-evaluate --data-dir DIR [--locale L]
//                        [--corpus FILE [--kept-aside]] [--dictation FILE]
//                        [--min-intent-accuracy X] [--min-slot-f1 X]
//                        [--max-false-commands X]
//
// --locale defaults to the folder's only locale.
// Prints intent accuracy and slot F1 on the corpus (or only its kept-aside
// part) and the share of the dictated sentences answered as commands; exits
// 1 when a given bound is not met.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "evaluation.h"
#include "intent_engine.h"
#include "sentence_vectors.h"
#include "training_set.h"

using namespace velmora::nlu;

int main(int argc, char **argv) {
  setenv("VELMORA_NEURAL_THREADS", "1", /*overwrite=*/0);  // as the agent runs its sentence encoder
  velmora::nlu::SetUpSentenceVectors("velmora-nlu-evaluate");
  std::string dir, locale, corpus, dictation;
  bool aside = false;
  double min_accuracy = -1, min_f1 = -1, max_false = 2;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool v = i + 1 < argc;
    if (arg == "--data-dir" && v)
      dir = argv[++i];
    else if (arg == "--locale" && v)
      locale = argv[++i];
    else if (arg == "--corpus" && v)
      corpus = argv[++i];
    else if (arg == "--kept-aside")
      aside = true;
    else if (arg == "--dictation" && v)
      dictation = argv[++i];
    else if (arg == "--min-intent-accuracy" && v)
      min_accuracy = atof(argv[++i]);
    else if (arg == "--min-slot-f1" && v)
      min_f1 = atof(argv[++i]);
    else if (arg == "--max-false-commands" && v)
      max_false = atof(argv[++i]);
    else {
      fprintf(stderr, "velmora-nlu-evaluate: unknown argument \"%s\"\n", argv[i]);
      return 2;
    }
  }
  DataSet data;
  std::string error;
  if (DataSet::LoadFolder(dir, &data, &error) != FolderStatus::kLoaded) {
    fprintf(stderr, "velmora-nlu-evaluate: no NLU data in \"%s\" %s\n", dir.c_str(), error.c_str());
    return 1;
  }
  if (locale.empty() && data.Locales().size() != 1) {
    fprintf(stderr, "velmora-nlu-evaluate: \"%s\" has %zu locales: name one with --locale\n", dir.c_str(),
            data.Locales().size());
    return 2;
  }
  if (locale.empty()) locale = data.Locales().front();
  if (!data.HasLocale(locale)) {
    fprintf(stderr, "velmora-nlu-evaluate: no %s data in \"%s\"\n", locale.c_str(), dir.c_str());
    return 1;
  }
  std::vector<Example> requests;
  std::vector<std::string> dictated;
  if ((!corpus.empty() &&
       !LoadCorpusPart(corpus, aside ? CorpusPart::kKeptAside : CorpusPart::kAll, &requests, &error)) ||
      (!dictation.empty() && !ReadLines(dictation, &dictated, &error))) {
    fprintf(stderr, "velmora-nlu-evaluate: %s\n", error.c_str());
    return 1;
  }
  Scores s = Evaluate([&](const std::string &utt) { return data.Understand(locale, utt); }, requests, dictated);
  printf("%s\n", s.Summary().c_str());
  bool ok = true;
  if (!requests.empty() && s.IntentAccuracy() < min_accuracy) ok = false;
  if (!requests.empty() && s.SlotF1() < min_f1) ok = false;
  if (!dictated.empty() && s.FalseCommandRate() > max_false) ok = false;
  if (!ok) printf("below the bounds given\n");
  return ok ? 0 : 1;
}
