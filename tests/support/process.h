// A child process for tests: started with arguments and a working folder,
// waited for, or killed. The object kills a child still running when it goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolveav::test {

class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts program with args (without the program itself) in
    // workingDirectory, or in this process's when it is empty. False, with
    // error() saying why, when it cannot start or one is already running.
    bool Start(const std::string& program, const std::vector<std::string>& args,
               const std::string& workingDirectory = "");
    bool IsRunning();
    // The system's id of the child, or 0 when none was started.
    uint32_t Id() const;
    // Ends the child at once and waits for it.
    void Kill();
    // Waits for the child to end; its exit code, or -1 when none was started.
    // On POSIX, a child ended by a signal gives 128 + the signal's number.
    int Wait();

    const std::string& error() const { return error_; }

private:
    intptr_t child_ = -1;  // POSIX: the process id; Windows: the process handle
    bool ended_ = false;
    int exitCode_ = -1;
    std::string error_;
};

// Ends the process with this id at once, as a host that started it would:
// waits at most waitMs for its end and, when it is a child of this process
// (a service that a loaded plug-in started), collects it. False when it
// could not be ended.
bool EndProcess(uint32_t processId, uint32_t waitMs = 2000);

}  // namespace tolveav::test
