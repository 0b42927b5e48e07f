#include "chunk_threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmora {
namespace neural {

namespace {

using Clock = std::chrono::steady_clock;

// How long a helper keeps looking for the next product before it sleeps:
// longer than the gaps between the products of one decoder step (norms,
// attention, the choice of the next token), far shorter than the time
// between two recognitions.
// Chunks of one product that the helpers share; more run on the caller.
constexpr size_t kMaxChunks = 0xffff;

constexpr auto kHelperSpin = std::chrono::microseconds(200);

void Relax() {
#if defined(__x86_64__)
  _mm_pause();
#endif
}

// One product at a time. The job's generation, its chunk count and the next
// chunk to claim share one word, so that a claim made for an earlier
// product (by a helper that was late to see it end) can never take a chunk
// of the next one; the job's other fields are read only after a claim
// succeeds, while the caller still waits for that chunk.
class ChunkPool {
 public:
  explicit ChunkPool(int helpers) {
    for (int i = 0; i < helpers; ++i) helpers_.emplace_back([this] { HelperLoop(); });
  }

  ~ChunkPool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_.store(true);
    }
    wake_.notify_all();
    for (std::thread &t : helpers_) t.join();
  }

  void Run(size_t chunks, void (*run)(void *, size_t), void *context) {
    run_ = run;
    context_ = context;
    done_.store(0, std::memory_order_relaxed);
    uint64_t generation = ++generation_ & 0xffffffffu;
    if (generation == 0) generation = ++generation_ & 0xffffffffu;  // 0: the helpers' stop
    state_.store(generation << 32 | static_cast<uint64_t>(chunks) << 16, std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_seq_cst) > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      wake_.notify_all();
    }
    size_t ran = 0;
    uint32_t chunk;
    while (Claim(generation, &chunk)) {
      run(context, chunk);
      ++ran;
    }
    done_.fetch_add(ran, std::memory_order_acq_rel);
    // Only chunks a helper has already started are left: short waits.
    for (unsigned spins = 0; done_.load(std::memory_order_acquire) < chunks; ++spins) {
      if (spins < 1024)
        Relax();
      else
        std::this_thread::yield();
    }
  }

 private:
  bool Claim(uint64_t generation, uint32_t *chunk) {
    uint64_t state = state_.load(std::memory_order_acquire);
    for (;;) {
      if ((state >> 32) != generation) return false;
      const uint32_t next = state & 0xffffu, chunks = (state >> 16) & 0xffffu;
      if (next >= chunks) return false;
      if (state_.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
        *chunk = next;
        return true;
      }
    }
  }

  void HelperLoop() {
    uint64_t seen = 0;
    for (;;) {
      uint64_t generation = WaitForJob(seen);
      if (generation == 0) return;
      seen = generation;
      uint32_t chunk;
      while (Claim(generation, &chunk)) {
        run_(context_, chunk);
        done_.fetch_add(1, std::memory_order_acq_rel);
      }
    }
  }

  // The generation of a product newer than seen, or 0 when stopping.
  uint64_t WaitForJob(uint64_t seen) {
    const auto until = Clock::now() + kHelperSpin;
    for (unsigned spins = 0;; ++spins) {
      if (stop_.load(std::memory_order_acquire)) return 0;
      const uint64_t generation = state_.load(std::memory_order_acquire) >> 32;
      if (generation != seen) return generation;
      Relax();
      if ((spins & 63) == 63 && Clock::now() > until) break;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    sleeping_.fetch_add(1, std::memory_order_seq_cst);
    uint64_t generation = 0;
    wake_.wait(lock, [&] {
      generation = state_.load(std::memory_order_seq_cst) >> 32;
      return stop_.load() || generation != seen;
    });
    sleeping_.fetch_sub(1, std::memory_order_seq_cst);
    return stop_.load() ? 0 : generation;
  }

  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sleeping_{0};
  std::atomic<uint64_t> state_{0};  // generation << 32 | chunks << 16 | next chunk
  std::atomic<size_t> done_{0};
  uint64_t generation_ = 0;  // the caller's alone
  void (*run_)(void *, size_t) = nullptr;
  void *context_ = nullptr;
};

int chunk_threads = 1;
std::unique_ptr<ChunkPool> pool;

}  // namespace

void SetChunkThreads(int threads) {
  threads = threads < 1 ? 1 : threads;
  if (threads == chunk_threads) return;
  pool.reset();
  chunk_threads = threads;
}

int ChunkThreads() { return chunk_threads; }

void RunChunks(size_t chunks, void (*run)(void *context, size_t chunk), void *context) {
  if (chunk_threads <= 1 || chunks <= 1 || chunks > kMaxChunks) {
    for (size_t c = 0; c < chunks; ++c) run(context, c);
    return;
  }
  if (!pool) pool.reset(new ChunkPool(chunk_threads - 1));
  pool->Run(chunks, run, context);
}

}  // namespace neural
}  // namespace velmora
