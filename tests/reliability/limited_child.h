// Runs the current test again in a child process of the test program whose
// memory is limited, so that a peer's claimed size that the code believed
// would fail the test instead of only costing memory.
//
// Normal build: RLIMIT_AS of the child's address space at the start of the
// test plus kHeadroomMiB. Sanitizer build (RLIMIT_AS cannot be used: the
// sanitizer reserves terabytes of shadow memory): the sanitizer allocator
// refuses any single allocation over kHeadroomMiB (max_allocation_size_mb,
// with allocator_may_return_null=1).
#ifndef VELMORA_TESTS_RELIABILITY_LIMITED_CHILD_H
#define VELMORA_TESTS_RELIABILITY_LIMITED_CHILD_H

#include <cstddef>

namespace reltest {

constexpr size_t kHeadroomMiB = 12;

// True inside the limited child (the limit is then in force).
bool InLimitedChild();
// In the parent: runs the current test in a limited child and expects it to
// pass. In the child: applies the limit and checks that an allocation beyond
// it fails.
void EnterLimitedChild();

}  // namespace reltest

#endif
