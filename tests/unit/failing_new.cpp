// Replaces the global operator new and delete of the unit-test program.
#include "failing_new.h"

#include <cstdlib>
#include <new>

namespace {

// Thread-local, so switching failure on for one thread leaves allocations on every other thread
// working.
thread_local bool t_failing = false;
thread_local int t_attempts = 0;

// While failing, the attempt is counted and bad_alloc thrown before malloc is reached. Otherwise a
// zero size is raised to 1, so a malloc(0) that returns null is not mistaken for running out of
// memory.
void* Allocate(std::size_t size) {
    if (t_failing) {
        ++t_attempts;
        throw std::bad_alloc();
    }
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
// Every new above gets its block from malloc, so each delete form, sized or not, hands it to free
// and ignores the size.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace tolveav::test {

// The count is reset before failure is switched on, so attempts() counts only allocations made
// while this object lives.
FailingAllocations::FailingAllocations() {
    t_attempts = 0;
    t_failing = true;
}

FailingAllocations::~FailingAllocations() { t_failing = false; }

int FailingAllocations::attempts() const { return t_attempts; }

}  // namespace tolveav::test
