// The one set-up of the neural runtime (libtorch over OpenBLAS) for a
// process that runs models: thread pools sized to the CPUs the process may
// use, so that libtorch's OpenMP pool and OpenBLAS's own pool do not fight
// over them; autograd off; and a warning when the BLAS that serves libtorch
// is not OpenBLAS (the reference BLAS is tens of times slower).
#ifndef VELMORA_NEURAL_TORCH_RUNTIME_H
#define VELMORA_NEURAL_TORCH_RUNTIME_H

#include <string>

namespace velmora {
namespace neural {

struct RuntimeSetup {
  int cpus = 1;           // CPUs the process may run on (sched_getaffinity)
  int threads = 1;        // the budget: cpus, or VELMORA_NEURAL_THREADS
  int torch_threads = 1;  // libtorch intra-op (OpenMP) threads
  int blas_threads = 1;   // OpenBLAS threads (0: the BLAS is not OpenBLAS)
  std::string blas;       // the library that serves sgemm_, e.g. "libopenblas.so.0"
  bool blas_is_openblas = false;
};

// CPUs in the process's affinity mask (at least 1).
int UsableCpuCount();

// The path of the loaded shared object that serves BLAS calls (sgemm_),
// symlinks resolved; empty when none is loaded.
std::string LoadedBlasPath();

// Sets the runtime up for inference on the calling thread; call once before
// the first model runs. The budget is VELMORA_NEURAL_THREADS when set, else
// the usable CPUs, at most 4. The matrix products (OpenBLAS) get
// the budget and libtorch's own pool one thread: measured on 2 CPUs, both
// pools at the CPU count ran 6.5 times slower (their spinning threads take
// each other's CPUs), this split at full speed. VELMORA_NEURAL_TORCH_THREADS
// sets libtorch's pool apart, to measure other splits. Logs the set-up under
// tag.
RuntimeSetup SetUpInference(const char *tag);

// For a trainer that must give the same model on every run (liblinear uses
// the same system BLAS): one BLAS thread, so sums keep their order.
void UseOneBlasThread();
// For a trainer that runs its products on a fixed number of BLAS threads
// (the same number gives the same sums on one machine).
void UseBlasThreads(int count);

}  // namespace neural
}  // namespace velmora

#endif
