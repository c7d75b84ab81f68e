// Out-of-memory on purpose, to try the agent's out-of-memory paths: while a
// FailingAllocations lives, operator new throws std::bad_alloc on the thread
// that made it, for every allocation after the first `allowed` ones. Other
// threads allocate as ever.
//
// This header replaces the program's global operator new and delete (with
// malloc and free, which the sanitizers still watch): include it in exactly
// one source file of a test program.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace varnik_test {

struct AllocationBudget {
    long allowed = -1;  // -1: no limit
    long failed = 0;
};
inline thread_local AllocationBudget t_allocation_budget;

class FailingAllocations {
public:
    explicit FailingAllocations(long allowed) { t_allocation_budget = {allowed, 0}; }
    ~FailingAllocations() { t_allocation_budget.allowed = -1; }
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
    // Allocations refused so far.
    long failed() const { return t_allocation_budget.failed; }
};

}  // namespace varnik_test

// The replacements pair malloc with free by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    varnik_test::AllocationBudget& budget = varnik_test::t_allocation_budget;
    if (budget.allowed == 0) {
        ++budget.failed;
        throw std::bad_alloc();
    }
    if (budget.allowed > 0) --budget.allowed;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
