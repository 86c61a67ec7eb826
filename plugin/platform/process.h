// Process services of the platform layer: finding a program among the
// running processes, starting it, ending it, and running a program to its
// end. process_win32.cpp and process_posix.cpp implement them.
#pragma once

#include <cstdint>

namespace tolveav::platform {

// Most processes that one search examines.
inline constexpr uint32_t kMaxProcesses = 10240;

// Looks at the running processes in the system's order (at most
// kMaxProcesses of them) and gives the id of the first whose image path
// `matches` accepts, or 0 when none does or the list cannot be read. A
// process whose image path cannot be read is passed over. Image paths use
// kPathSeparator between folders.
uint32_t FindProcess(bool (*matches)(const char* imagePath));

// Asks the system afresh about one process, with the same rights as
// FindProcess: true when it runs now and `matches` accepts its image path.
// An id that has ended, or that now names another program, gives false.
bool ProcessMatches(uint32_t processId, bool (*matches)(const char* imagePath));

// When a process was created, in milliseconds of a system clock, and how
// long ago that was. With the process's id the creation time names one
// process for good: the system may give the id to another process later,
// never with the same creation time.
struct ProcessStart {
    uint64_t createdMs = 0;
    uint64_t ageMs = 0;
};

// Asks the system afresh about one process, as ProcessMatches does, and
// gives when it was created. False when it does not run now, `matches`
// rejects its image path, or its creation time cannot be read (on Windows
// also when the system clock has been set back since then).
bool ProcessStartOf(uint32_t processId, bool (*matches)(const char* imagePath), ProcessStart& start);

// Starts program without arguments, with workingDirectory as its current
// folder, the caller's environment, no inherited handles and any window
// hidden. Exactly that file is started: the path is never split at blanks.
// Gives 0, or the system's error code of the failed start.
int32_t StartProcess(const char* program, const char* workingDirectory);

// A process opened for termination; closed when the object goes.
class ProcessToEnd {
public:
    ProcessToEnd() = default;
    ~ProcessToEnd();
    ProcessToEnd(const ProcessToEnd&) = delete;
    ProcessToEnd& operator=(const ProcessToEnd&) = delete;

    // False when the process has ended meanwhile or access is refused.
    bool Open(uint32_t processId);
    // Ends the process at once (exit code -1 on Windows, SIGKILL elsewhere);
    // the result is not reported.
    void Terminate();
    // Waits at most ms for the process to be gone.
    void WaitForEnd(uint32_t ms);

private:
    intptr_t handle_ = -1;  // the system's process handle, or -1
    uint32_t id_ = 0;
};

// Starts program as StartProcess does and waits, without a time limit, for
// it to end. Gives 0 with the program's exit code in exitCode (on POSIX 128
// plus the signal's number for a program ended by a signal), or, with
// exitCode untouched, the system's error code of a failed start or of an
// exit code that could not be read (POSIX: ECHILD when the host ignores
// SIGCHLD).
int32_t RunToEnd(const char* program, const char* workingDirectory, uint32_t& exitCode);

// Deletes a file; the result is not reported.
void DeleteFileAt(const char* path);

}  // namespace tolveav::platform
