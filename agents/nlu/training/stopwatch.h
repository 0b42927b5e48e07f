// The seconds each step of a training took, for its progress lines.
#ifndef VELMORA_AGENTS_NLU_TRAINING_STOPWATCH_H
#define VELMORA_AGENTS_NLU_TRAINING_STOPWATCH_H

#include <chrono>

namespace velmora {
namespace nlu {

class Stopwatch {
 public:
  // The seconds since the last lap (or since the stopwatch was made).
  double Lap() {
    const auto now = std::chrono::steady_clock::now();
    const double s = std::chrono::duration<double>(now - start_).count();
    start_ = now;
    return s;
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace nlu
}  // namespace velmora

#endif
