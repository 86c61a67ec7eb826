// Child processes for the tooling, and what the tests ask about processes:
// started with arguments, a working folder and an output file, waited for
// with or without a limit, killed; ended by id as a host would end them;
// counted. processes_posix.cpp and processes_win32.cpp implement it; the
// build picks one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolveav::sys {

// A child process, killed when the object goes while it still runs.
class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts program with args (without the program itself) in
    // workingDirectory, or in this process's when it is empty; its standard
    // output and error go to outputFile, or stay this process's when it is
    // empty; the sockets of this layer do not pass to it. A start that the
    // system fails on its own (kStartFailureOfItsOwn) is tried again, up to
    // kStartAttempts in all, with a line on standard output each time. False,
    // with error() saying why, when it cannot start or a child is still
    // running.
    bool Start(const std::string& program, const std::vector<std::string>& args,
               const std::string& workingDirectory = "", const std::string& outputFile = "");
    bool IsRunning();
    // The system's id of the child, or 0 when none was started.
    uint32_t Id() const;
    // Waits for the child to end. Its exit code, or -1 when none was started
    // or its end was collected elsewhere; on POSIX a child ended by a signal
    // gives 128 + the signal's number.
    int Wait();
    // The same, waiting at most ms: -1 while it still runs.
    int Wait(uint32_t ms);
    // Ends the child at once and waits for it.
    void Kill();

    const std::string& error() const { return error_; }

    static constexpr int kStartAttempts = 3;

private:
    // Per platform: starts the process (setting child_, and ended_ where the
    // system has one), ends it at once, and releases what this process holds
    // of an earlier child. A failed start sets error_ and gives the system's
    // error code.
    uint32_t Launch(const std::string& program, const std::vector<std::string>& args,
                    const std::string& workingDirectory, const std::string& outputFile);
    void Terminate();
    void Forget();

    static constexpr intptr_t kNone = -1;
    intptr_t child_ = kNone;  // POSIX: the process id; Windows: the process handle
    intptr_t ended_ = kNone;  // POSIX: a descriptor that turns readable at the end
    bool done_ = false;
    int exitCode_ = -1;
    std::string error_;
};

// The error code with which the system now and then fails a process start
// for no cause of the caller's: under Wine about one start in several
// thousand ends before its first thread runs, and CreateProcess reports
// ERROR_INTERNAL_ERROR (1359). 0 where no start fails that way. The same
// start made again at once succeeded after each of the 6 such failures seen
// in 71,896 starts.
extern const uint32_t kStartFailureOfItsOwn;

// The exit code that a parent reads from a child that exits with `code`:
// POSIX keeps its low eight bits, Windows all of it.
int ExitCodeSeenByParent(int code);

// Ends the process with this id at once, as a host that started it would:
// waits at most waitMs for its end and, when it is a child of this process
// (a service that a loaded plug-in started), collects it. False when it
// could not be ended.
bool EndProcess(uint32_t processId, uint32_t waitMs = 2000);

// Child processes of this process that have ended and were never collected
// (POSIX zombies). On Windows a child keeps nothing once its handle is
// closed, which the handle count covers, so this is 0 there.
int UncollectedChildCount();

// The running processes, counted from the system's list; 0 when it cannot
// be read.
uint32_t CountProcesses();

// Whether starting and listing processes costs milliseconds here, as on
// Windows and above all under Wine (where a small loopback scan takes about
// 7 ms, too), rather than the fraction of one that Linux needs. Tests size
// their load by it.
extern const bool kProcessesAreSlow;

// This program's own path; empty when the system does not tell.
std::string SelfPath();

// The full path of a program found in the search path (and, on POSIX, in
// /usr/sbin and /sbin), or empty.
std::string FindProgram(const std::string& name);

// Whether this build can run the Debian programs of the machine that it is
// tested on (clamd and clamdscan): false for the Windows build.
extern const bool kRunsDebianPrograms;

}  // namespace tolveav::sys
