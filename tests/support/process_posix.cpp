// Child processes on POSIX: posix_spawn, with the working folder set by the
// spawn itself rather than by a chdir in a forked copy of the test.
#include "process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The child gets this process's environment unchanged, through posix_spawn's last argument.
extern char** environ;

namespace tolveav::test {

namespace {

// Frees the spawn's file actions on every path.
class FileActions {
public:
    // ok_ records whether init succeeded, so the destructor destroys only actions that were
    // initialised.
    FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

// Turns a wait status into a shell-style code: a normal exit gives its status, and death by a
// signal gives 128 plus the signal, so SIGKILL (9) gives 137. Any other status gives -1.
int ExitCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

// Kill also waits, so the child is reaped before the object goes.
Process::~Process() { Kill(); }

bool Process::Start(const std::string& program, const std::vector<std::string>& args,
                    const std::string& workingDirectory) {
    // Refused while a child runs, so its pid is not overwritten before it is reaped.
    if (IsRunning()) {
        error_ = "a child is still running";
        return false;
    }
    FileActions actions;
    if (!actions.ok()) {
        error_ = "posix_spawn_file_actions_init failed";
        return false;
    }
    if (!workingDirectory.empty()) {
        // The chdir happens in the child before the program runs, and the error number comes back
        // as the return value rather than in errno.
        int code = posix_spawn_file_actions_addchdir_np(actions.get(), workingDirectory.c_str());
        if (code != 0) {
            error_ = std::string("addchdir: ") + strerror(code);
            return false;
        }
    }
    // argv points into program and args, which outlive the spawn; argv[0] is the program path and
    // the list ends with nullptr.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn, not posix_spawnp, so program is not searched on PATH; on failure the error
    // number is returned.
    int code = posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
    if (code != 0) {
        error_ = "posix_spawn " + program + ": " + strerror(code);
        return false;
    }
    // Clearing ended_ and exitCode_ keeps a previous child's result from showing for this one.
    child_ = pid;
    ended_ = false;
    exitCode_ = -1;
    return true;
}

uint32_t Process::Id() const { return child_ < 0 ? 0 : static_cast<uint32_t>(child_); }

bool Process::IsRunning() {
    if (child_ < 0 || ended_) return false;
    int status = 0;
    pid_t result = waitpid(static_cast<pid_t>(child_), &status, WNOHANG);
    if (result == 0) return true;
    // Only a reap of this pid records a code; any other result, such as ECHILD, still marks the
    // child ended with exitCode_ left at -1.
    if (result == static_cast<pid_t>(child_)) exitCode_ = ExitCode(status);
    ended_ = true;
    return false;
}

void Process::Kill() {
    // The signal is sent only while the child runs; Wait then reaps it, or returns the stored code
    // at once.
    if (IsRunning()) kill(static_cast<pid_t>(child_), SIGKILL);
    Wait();
}

int Process::Wait() {
    if (child_ < 0) return -1;
    if (!ended_) {
        int status = 0;
        pid_t result;
        // The wait is retried on EINTR, so a signal arriving during it is not taken as the child's
        // end.
        do {
            result = waitpid(static_cast<pid_t>(child_), &status, 0);
        } while (result < 0 && errno == EINTR);
        exitCode_ = result == static_cast<pid_t>(child_) ? ExitCode(status) : -1;
        ended_ = true;
    }
    return exitCode_;
}

bool EndProcess(uint32_t processId, uint32_t waitMs) {
    auto id = static_cast<pid_t>(processId);
    // Works on any pid, not only a Process's child, and returns false only when the signal cannot
    // be sent.
    if (kill(id, SIGKILL) != 0) return false;
    // Polls every 5 ms for up to waitMs and returns true even when time runs out, since the signal
    // went out.
    for (uint32_t waited = 0; waited < waitMs; waited += 5) {
        pid_t result = waitpid(id, nullptr, WNOHANG);
        // ECHILD: not this process's child, or collected already.
        if (result == id || (result < 0 && errno == ECHILD)) return true;
        usleep(5000);
    }
    return true;
}

}  // namespace tolveav::test
