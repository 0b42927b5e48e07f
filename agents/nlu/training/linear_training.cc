/*
 * Turns labelled texts into a linear classifier: labels and features get indices, examples become
 * sparse liblinear rows, and the solved weights are copied into a LinearClassifier. One numbering
 * ties these steps together: word features first, then the sentence vector's dimensions, then the
 * bias. liblinear's own model is freed once its weights are copied out.
 */
#include "linear_training.h"

#include <linear.h>

#include <map>

namespace velmora {
namespace nlu {

namespace {

// Relative to the size of the gradient at the start: a larger value ends the solver sooner,
// further from the optimum.
constexpr double kStoppingTolerance = 0.01;

void Quiet(const char *) {}

}  // namespace

std::unique_ptr<LinearClassifier> TrainLinearClassifier(const std::vector<LabelledText> &examples, double cost,
                                                        std::string *error, const EmbeddingFeatures &embedding) {
  // The map sorts the labels, so class numbers follow the names and not the order of the examples.
  std::map<std::string, int> class_index;
  for (const LabelledText &ex : examples) class_index.emplace(ex.label, 0);
  std::vector<std::string> classes;
  for (auto &[name, index] : class_index) {
    index = static_cast<int>(classes.size());
    classes.push_back(name);
  }
  // For two classes liblinear fits a single weight vector instead of one per class.
  if (classes.size() < 3) {
    *error = "the intent classifier needs at least three classes";
    return nullptr;
  }
  std::vector<std::vector<std::string>> texts;
  for (const LabelledText &ex : examples) texts.push_back(ex.words);
  LinearClassifier::Features features = LinearClassifier::Features::Collect(texts);
  const size_t dims = embedding.encoder.dimension;
  const size_t rows_of_weights = features.size() + dims;
  // With 1000 word features and 384 dimensions, the words take indices 1 to 1000, the vector 1001
  // to 1384 and the bias 1385.
  const int bias_index = static_cast<int>(rows_of_weights) + 1;
  for (const LabelledText &ex : examples)
    if (dims > 0 && (!ex.embedding || ex.embedding->size() != dims)) {
      *error = "an example has no sentence vector of the encoder's size";
      return nullptr;
    }

  // liblinear's rows: 1-based feature indices, the bias feature last, then
  // an index of -1.
  std::vector<std::vector<feature_node>> rows;
  std::vector<feature_node *> x;
  std::vector<double> y;
  for (const LabelledText &ex : examples) {
    std::vector<feature_node> row;
    for (const auto &[feature, value] : features.Of(ex.words)) row.push_back({feature + 1, value});
    for (size_t d = 0; d < dims; ++d)
      row.push_back({static_cast<int>(features.size() + d) + 1, embedding.scale * (*ex.embedding)[d]});
    row.push_back({bias_index, 1.0});
    row.push_back({-1, 0.0});
    rows.push_back(std::move(row));
    y.push_back(class_index[ex.label]);
  }
  // x borrows the rows' buffers, so rows must stay alive and unchanged until training ends.
  for (std::vector<feature_node> &row : rows) x.push_back(row.data());
  problem prob{};
  prob.l = static_cast<int>(rows.size());
  prob.n = bias_index;
  prob.y = y.data();
  prob.x = x.data();
  prob.bias = 1.0;
  parameter param{};
  param.solver_type = L2R_LR;
  param.eps = kStoppingTolerance;
  param.C = cost;
  set_print_string_function(Quiet);
  if (const char *why = check_parameter(&prob, &param)) {
    *error = std::string("liblinear: ") + why;
    return nullptr;
  }
  model *trained = train(&prob, &param);
  const size_t n = classes.size();
  std::vector<float> biases(n), weights(rows_of_weights * n);
  for (int j = 0; j < trained->nr_class; ++j) {
    // liblinear numbers the classes by first appearance in y, so j need not be our class number;
    // label[j] gives that back.
    const size_t c = static_cast<size_t>(trained->label[j]);
    biases[c] = static_cast<float>(get_decfun_bias(trained, j));
    // The vector's scale is folded into its weights: the agent multiplies
    // the unit-length vector itself.
    for (size_t f = 0; f < rows_of_weights; ++f)
      weights[f * n + c] = static_cast<float>(get_decfun_coef(trained, static_cast<int>(f) + 1, j) *
                                              (f < features.size() ? 1.0 : embedding.scale));
  }
  free_and_destroy_model(&trained);
  return std::make_unique<LinearClassifier>(std::move(classes), std::move(features), std::move(biases), weights,
                                            embedding.encoder);
}

}  // namespace nlu
}  // namespace velmora
