// The runtime's set-up: the thread budget reaches both pools, the override
// is honoured and checked, and autograd is off for the calling thread.
#include "torch_runtime.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>

#include <gtest/gtest.h>
#include <torch/torch.h>

namespace {

using velmora::neural::RuntimeSetup;
using velmora::neural::SetUpInference;

int OpenBlasThreads() {
  auto get = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
  return get ? get() : 0;
}

TEST(TorchRuntimeTest, SizesBothPoolsFromTheBudget) {
  struct Case {
    const char *override_value;  // null: unset
    int expected_threads;        // 0: the usable CPUs
  } cases[] = {{nullptr, 0}, {"2", 2}, {"1", 1}, {"zero", 0}, {"-3", 0}, {"2x", 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.override_value ? c.override_value : "(unset)");
    if (c.override_value)
      setenv("VELMORA_NEURAL_THREADS", c.override_value, 1);
    else
      unsetenv("VELMORA_NEURAL_THREADS");
    RuntimeSetup setup = SetUpInference("TEST");
    EXPECT_EQ(setup.cpus, velmora::neural::UsableCpuCount());
    EXPECT_EQ(setup.threads, c.expected_threads ? c.expected_threads : std::min(setup.cpus, 4));
    EXPECT_EQ(torch::get_num_threads(), setup.torch_threads);
    if (setup.blas_is_openblas) {
      EXPECT_EQ(setup.torch_threads, 1);
      EXPECT_EQ(setup.blas_threads, setup.threads);
      EXPECT_EQ(OpenBlasThreads(), setup.threads);
    } else {
      EXPECT_EQ(setup.torch_threads, setup.threads);
    }
    EXPECT_FALSE(torch::GradMode::is_enabled());
  }
  unsetenv("VELMORA_NEURAL_THREADS");
  velmora::neural::UseOneBlasThread();
  if (OpenBlasThreads()) {
    EXPECT_EQ(OpenBlasThreads(), 1);
  }
}

TEST(TorchRuntimeTest, NamesTheBlasThatServesMatrixProducts) {
  // libtorch is linked, and with it a BLAS that provides sgemm_.
  std::string blas = velmora::neural::LoadedBlasPath();
  EXPECT_FALSE(blas.empty());
  RuntimeSetup setup = SetUpInference("TEST");
  EXPECT_EQ(setup.blas, blas);
  EXPECT_EQ(setup.blas_is_openblas, blas.find("openblas") != std::string::npos);
}

}  // namespace
