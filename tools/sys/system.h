// This process and the system it runs on, for the tooling: files, loading a
// shared library, open handles and memory, the machine, and the facts that
// differ between platforms, as data. system_posix.cpp and system_win32.cpp
// implement it; the build picks one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace tolveav::sys {

// --- Files

// Renames from to to, replacing a file already at to.
bool RenameReplacing(const std::string& from, const std::string& to);

// Whether the path opens for appending, devices included (std::filesystem
// does not see Wine's).
bool CanAppendTo(const std::string& path);

// A file that no process may append to, not even an administrator's, while
// the object lives: on Windows a file made at the path asked for and held
// open without write sharing; elsewhere a file of the system's that refuses
// every write, wherever the path asked for points.
class UnwritableFile {
public:
    explicit UnwritableFile(const std::string& path);
    ~UnwritableFile();
    UnwritableFile(const UnwritableFile&) = delete;
    UnwritableFile& operator=(const UnwritableFile&) = delete;

    // Where the file is.
    const std::string& path() const { return path_; }

private:
    std::string path_;
    [[maybe_unused]] intptr_t held_ = -1;  // Windows: the handle that holds the file
};

// A device on which every write fails (Linux's /dev/full; under Wine the
// same device through drive Z:, which real Windows lacks).
extern const char kFullDevice[];

// Whether the C runtime reports a write that failed in its buffer when the
// file is closed: msvcrt does; glibc drops the buffer and closes cleanly.
extern const bool kCloseReportsFailedWrites;

// What a text-mode stream of the C runtime writes for a line feed.
extern const char kTextLineEnd[];

// --- Shared libraries

// A loaded shared library, unloaded when the object goes.
class SharedLibrary {
public:
    SharedLibrary() = default;
    ~SharedLibrary() { Close(); }
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // False, with error saying why, when the library does not load.
    bool Open(const std::string& path, std::string& error);
    void Close();
    bool loaded() const { return handle_ != nullptr; }
    // The exported name's address, or nullptr.
    void* Resolve(const char* name) const;

private:
    void* handle_ = nullptr;
};

// Whether a host resolves the plug-in's functions by their decorated
// stdcall names (_ScanFile@24), as the Windows mail server does, rather than
// by their upper-case names (SCANFILE).
extern const bool kDecoratedExportNames;

// --- This process and the machine

// How many descriptors (POSIX) or handles (Windows) this process holds open,
// so that a test can see a socket, file or process left behind; -1 when the
// system cannot tell.
int OpenHandleCount();

// Brings about, before anything counts this process's handles, what its
// thread runtime makes once and keeps for good, so that no count rises by it
// later. On Windows the C++ runtime's threads (winpthreads) make an event
// for their process-wide lock the first time two threads collide on it,
// which starts and ends of threads bring about sooner or later: so the test
// that first runs threads at such a moment saw one handle more after than
// before. Elsewhere there is nothing to do.
void SettleThreadRuntime();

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

// Resident memory of this process now and at its peak, in bytes; 0 when the
// system does not tell.
uint64_t ResidentBytes();
uint64_t PeakResidentBytes();

// One line: processor count, processor model where known, system release.
std::string MachineDescription();

}  // namespace tolveav::sys
