// The unit tests' own operator new, with a switch that makes every
// allocation on the calling thread fail: to show what code does when memory
// runs out, and that code which must not allocate does not.
#pragma once

namespace tolveav::test {

// While one lives, operator new on this thread throws std::bad_alloc.
class FailingAllocations {
public:
    FailingAllocations();
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;

    // Allocations attempted on this thread since it was made.
    int attempts() const;
};

}  // namespace tolveav::test
