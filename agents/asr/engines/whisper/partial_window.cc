#include "partial_window.h"

#include <vector>

#include "log_mel.h"

namespace velmora {
namespace whisper {

namespace {

constexpr size_t kStep = kSampleRate / 100;  // 10 ms

}  // namespace

size_t PartialWindowCut(const float *samples, size_t begin, size_t end, const PartialWindowBounds &bounds) {
  if (end <= begin || end - begin <= bounds.max_samples) return 0;
  const size_t span_steps = bounds.quiet_span / kStep > 0 ? bounds.quiet_span / kStep : 1;
  const size_t first = begin + bounds.min_commit;  // earliest start of the stretch
  if (bounds.min_rest > end - begin || first + span_steps * kStep > end - bounds.min_rest) return 0;
  const size_t last = end - bounds.min_rest - span_steps * kStep;  // latest start
  // The energy of every 10 ms step from first on, then a running sum over
  // span_steps of them.
  const size_t steps = (last - first) / kStep + span_steps;
  std::vector<double> energy(steps, 0.0);
  for (size_t s = 0; s < steps; ++s) {
    const float *x = samples + first + s * kStep;
    double sum = 0.0;
    for (size_t i = 0; i < kStep; ++i) sum += static_cast<double>(x[i]) * x[i];
    energy[s] = sum;
  }
  double running = 0.0;
  for (size_t s = 0; s < span_steps; ++s) running += energy[s];
  double quietest = running;
  size_t best = 0;
  for (size_t s = 1; s + span_steps <= steps; ++s) {
    running += energy[s + span_steps - 1] - energy[s - 1];
    // Ties go to the later stretch: more of the window is committed.
    if (running <= quietest) {
      quietest = running;
      best = s;
    }
  }
  return first + best * kStep + span_steps * kStep / 2;
}

}  // namespace whisper
}  // namespace velmora
