// How many descriptors (POSIX) or handles (Windows) this process holds open,
// and how many ended children it has not collected, so that a test can see a
// socket, file or process left behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace tolveav::test {

// The count now, or -1 when the system cannot tell.
int OpenHandleCount();

// Child processes of this process that have ended and were never collected
// (POSIX zombies). On Windows a child keeps nothing once its handle is
// closed, which the handle count covers, so this is 0 there.
int UncollectedChildCount();

// Waits up to waitMs for the count to come back to `expected` (threads and
// child processes may release theirs a moment after a call returns) and gives
// the last count seen.
inline int HandleCountSettledAt(int expected, uint32_t waitMs = 2000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        int count = OpenHandleCount();
        if (count == expected || std::chrono::steady_clock::now() >= deadline) return count;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace tolveav::test
