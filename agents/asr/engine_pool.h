// A small pool of idle engines, so that a recognition does not pay for
// loading its model each time.
#ifndef VELMORA_AGENTS_ASR_ENGINE_POOL_H
#define VELMORA_AGENTS_ASR_ENGINE_POOL_H

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "engine.h"
#include "model_spec.h"

namespace velmora {
namespace asr {

class EnginePool {
 public:
  explicit EnginePool(size_t max_idle = 2) : max_idle_(max_idle) {}
  // An idle engine for this model and these options, its adaptation
  // forgotten, or a new one.
  std::unique_ptr<Engine> Take(const ModelSpec &model, const UtteranceOptions &options, std::string *error);
  // Keeps an engine for reuse (the oldest idle one goes when full).
  void Give(std::unique_ptr<Engine> engine);
  size_t idle() const { return idle_.size(); }

 private:
  size_t max_idle_;
  std::deque<std::unique_ptr<Engine>> idle_;
};

}  // namespace asr
}  // namespace velmora

#endif
