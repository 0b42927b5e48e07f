/*
 * Lends engines by moving ownership: Take removes a matching engine from the deque or has one
 * created, and Give puts it back.
 */
#include "engine_pool.h"

#include "engine_registry.h"

namespace velmora {
namespace asr {

std::unique_ptr<Engine> EnginePool::Take(const ModelSpec &model, const UtteranceOptions &options, std::string *error) {
  const std::string key = PoolKey(model, options);
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if ((*it)->pool_key() == key) {
      std::unique_ptr<Engine> engine = std::move(*it);
      idle_.erase(it);
      engine->ResetAdaptation();
      return engine;
    }
  }
  return CreateEngine(model, options, error);
}

void EnginePool::Give(std::unique_ptr<Engine> engine) {
  if (!engine || max_idle_ == 0) return;
  // An utterance left open is closed before the engine is stored, and its final text is dropped.
  if (engine->in_utterance()) engine->EndUtterance();
  idle_.push_back(std::move(engine));
  while (idle_.size() > max_idle_) idle_.pop_front();
}

}  // namespace asr
}  // namespace velmora
