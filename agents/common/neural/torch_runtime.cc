/*
 * Picks a thread budget for the process and splits it between the BLAS library and libtorch.
 * SetUpInference() counts the usable CPUs, finds which loaded library provides the matrix
 * products, sizes both pools and turns gradients off. The OpenBLAS setter is looked up by name at
 * run time, so the code also runs over a BLAS that lacks it. A later UseBlasThreads() replaces the
 * BLAS count chosen here.
 */
#include "torch_runtime.h"

#include <dlfcn.h>
#include <link.h>
#include <sched.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <dlog.h>
#include <torch/torch.h>

#include "half_kernels.h"

namespace velmora {
namespace neural {

namespace {

constexpr int kMaxDefaultThreads = 4;

using SetThreadsFn = void (*)(int);

SetThreadsFn OpenBlasSetThreads() {
  return reinterpret_cast<SetThreadsFn>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
}

std::string BaseName(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct BlasSearch {
  const void *symbol;
  std::string path;
};

// Called by dl_iterate_phdr for one loaded object at a time; a non-zero return ends the walk. The
// object sought is the one with a loaded segment spanning the symbol's address, start included and
// end excluded.
int FindObjectOf(struct dl_phdr_info *info, size_t, void *data) {
  auto *search = static_cast<BlasSearch *>(data);
  const auto address = reinterpret_cast<ElfW(Addr)>(search->symbol);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    ElfW(Addr) start = info->dlpi_addr + ph.p_vaddr;
    if (address >= start && address < start + ph.p_memsz) {
      search->path = info->dlpi_name ? info->dlpi_name : "";
      return 1;
    }
  }
  return 0;
}

}  // namespace

int UsableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? count : 1;
}

std::string LoadedBlasPath() {
  BlasSearch search{dlsym(RTLD_DEFAULT, "sgemm_"), ""};
  if (!search.symbol) return "";
  dl_iterate_phdr(FindObjectOf, &search);
  if (search.path.empty()) return "";
  char resolved[PATH_MAX];
  return realpath(search.path.c_str(), resolved) ? std::string(resolved) : search.path;
}

// With 8 usable CPUs and no variables set, the budget is 4: OpenBLAS gets 4 threads and libtorch
// 1. If no loaded library offers the OpenBLAS setter, blas_threads is 0 and libtorch gets the 4.
RuntimeSetup SetUpInference(const char *tag) {
  RuntimeSetup setup;
  setup.cpus = UsableCpuCount();
  // Past a few threads the products of these models' sizes gain little,
  // and the pool's threads only take CPUs from the rest of the device.
  setup.threads = std::min(setup.cpus, kMaxDefaultThreads);
  if (const char *text = getenv("VELMORA_NEURAL_THREADS")) {
    char *end = nullptr;
    long wanted = strtol(text, &end, 10);
    // Accepts only a whole number: an empty string leaves end at text, and "4x" leaves it at the
    // x. A value in range may exceed both the CPU count and the default cap.
    if (end != text && *end == '\0' && wanted >= 1 && wanted <= 1024)
      setup.threads = static_cast<int>(wanted);
    else
      dlog_print(DLOG_WARN, tag, "VELMORA_NEURAL_THREADS=\"%s\" is not a thread count; using %d", text,
                 setup.threads);
  }
  setup.blas = LoadedBlasPath();
  SetThreadsFn set_blas_threads = OpenBlasSetThreads();
  setup.blas_is_openblas = set_blas_threads && BaseName(setup.blas).find("openblas") != std::string::npos;
  // A path ending in openblas-pthread/libblas.so.3 has no "openblas" in its base name, so the
  // folders are searched too.
  if (!setup.blas_is_openblas) {
    // Debian's libblas.so.3 alternative can point into an OpenBLAS folder.
    setup.blas_is_openblas = set_blas_threads && setup.blas.find("/openblas") != std::string::npos;
  }
  if (set_blas_threads) {
    setup.blas_threads = setup.threads;
    set_blas_threads(setup.blas_threads);
  } else {
    setup.blas_threads = 0;
  }
  if (!setup.blas_is_openblas)
    dlog_print(DLOG_WARN, tag,
               "the BLAS in use is %s, not OpenBLAS: the models run many times slower (install "
               "libopenblas0 and select it with update-alternatives)",
               setup.blas.empty() ? "unknown" : setup.blas.c_str());
  // With OpenBLAS doing the products, libtorch's pool stays at one thread;
  // without it libtorch's own kernels are the better use of the CPUs.
  setup.torch_threads = setup.blas_is_openblas ? 1 : setup.threads;
  // For measuring other splits; not for production use.
  if (const char *text = getenv("VELMORA_NEURAL_TORCH_THREADS")) {
    int wanted = atoi(text);
    if (wanted >= 1 && wanted <= 1024) setup.torch_threads = wanted;
  }
  torch::set_num_threads(setup.torch_threads);
  static bool interop_set = false;
  // libtorch takes this setting once per process and throws on a second call; the flag lets
  // SetUpInference() run again without that. It is set first, so a failed try is not repeated.
  if (!interop_set) {
    interop_set = true;
    try {
      torch::set_num_interop_threads(1);
    } catch (const std::exception &) {
      // Already started by an earlier parallel call: keep its size.
    }
  }
  // Grad mode belongs to the calling thread; other threads keep their own setting.
  torch::autograd::GradMode::set_enabled(false);
  dlog_print(DLOG_INFO, tag,
             "neural runtime: %d usable CPUs, %d libtorch threads, %d BLAS threads (%s), %s half-precision kernels",
             setup.cpus, setup.torch_threads, setup.blas_threads, setup.blas.c_str(), HalfKernelName());
  return setup;
}

void UseOneBlasThread() { UseBlasThreads(1); }

// Does nothing when no loaded library exports the setter.
void UseBlasThreads(int count) {
  if (SetThreadsFn set_blas_threads = OpenBlasSetThreads()) set_blas_threads(count);
}

}  // namespace neural
}  // namespace velmora
