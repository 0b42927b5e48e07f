// The chunks of a split product: each runs exactly once whatever the thread
// count, products follow each other without a helper taking a chunk of the
// wrong one, and the counts can change between products.
#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_threads.h"

namespace {

using velmora::neural::RunChunks;
using velmora::neural::SetChunkThreads;

struct Tally {
  std::vector<std::atomic<int>> runs;
  explicit Tally(size_t chunks) : runs(chunks) {}
};

void Count(void *context, size_t chunk) {
  auto *tally = static_cast<Tally *>(context);
  tally->runs[chunk].fetch_add(1);
}

TEST(ChunkThreads, EveryChunkRunsOnceForEveryProduct) {
  for (int threads : {1, 2, 4, 3, 1}) {
    SetChunkThreads(threads);
    for (size_t chunks : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{1000}, size_t{70000}}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << chunks << " chunks");
      // Many products in quick succession, each with its own tally: a late
      // helper that ran a chunk of an earlier product here would show.
      int faults = 0;
      for (int product = 0; product < 200; ++product) {
        Tally tally(chunks);
        RunChunks(chunks, Count, &tally);
        for (size_t c = 0; c < chunks; ++c)
          if (tally.runs[c].load() != 1 && ++faults <= 3)
            ADD_FAILURE() << "product " << product << ": chunk " << c << " ran " << tally.runs[c].load() << " times";
        if (chunks > 2000) break;  // the large case once is enough
      }
      EXPECT_EQ(faults, 0);
    }
  }
  SetChunkThreads(1);
}

}  // namespace
