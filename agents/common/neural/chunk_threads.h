// Splits one memory-bound product over a few threads: the calling thread and
// helpers claim its chunks one at a time until none is left. A helper that
// the system has not scheduled simply claims nothing, so the caller never
// waits on a chunk that no thread has started; on a busy CPU the work runs
// at one thread's speed, not slower. Helpers wait a little for the next
// product (a decoder step calls in quick succession) and then sleep on a
// condition variable, so nothing spins between recognitions.
#ifndef VELMORA_NEURAL_CHUNK_THREADS_H
#define VELMORA_NEURAL_CHUNK_THREADS_H

#include <cstddef>

namespace velmora {
namespace neural {

// Threads that RunChunks uses, the caller included (at least 1; 1 until
// set). Call from the thread that runs the products, between them; helpers
// of an earlier count are stopped first.
void SetChunkThreads(int threads);
int ChunkThreads();

// Runs run(context, chunk) once for every chunk < chunks and returns when
// all have run. Chunks may run in any order, on any of the threads, so
// each must write its own part of the output. With one thread, or one
// chunk, everything runs on the caller. Not reentrant: one caller at a time.
void RunChunks(size_t chunks, void (*run)(void *context, size_t chunk), void *context);

}  // namespace neural
}  // namespace velmora

#endif
