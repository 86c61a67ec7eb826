// Child processes on POSIX systems (Linux): posix_spawn, with the working
// folder and the output file set by the spawn itself rather than in a forked
// copy of the caller; a pidfd wakes a bounded wait the moment a child ends.
// The process list and the zombies come from /proc.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "sys/processes.h"

extern char** environ;

namespace tolveav::sys {
namespace {

// The spawn's file actions, freed on every path.
class FileActions {
public:
    FileActions() { error_ = posix_spawn_file_actions_init(&actions_); }
    ~FileActions() {
        if (error_ == 0) posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    // 0, or the error number of a failed initialisation.
    int error() const { return error_; }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    int error_ = 0;
};

int ExitCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Calls visit with the name of each entry of /proc that is a process id.
template <typename Visit>
bool ForEachProcessEntry(Visit visit) {
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return false;
    while (const dirent* entry = readdir(processes)) {
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') visit(entry->d_name);
    }
    closedir(processes);
    return true;
}

}  // namespace

const bool kProcessesAreSlow = false;
const bool kRunsDebianPrograms = true;
const uint32_t kStartFailureOfItsOwn = 0;

uint32_t Child::Launch(const std::string& program, const std::vector<std::string>& args,
                       const std::string& workingDirectory, const std::string& outputFile) {
    FileActions actions;
    if (actions.error() != 0) {
        error_ = std::string("posix_spawn_file_actions_init failed: ") + std::strerror(actions.error());
        return static_cast<uint32_t>(actions.error());
    }
    int code = 0;
    if (!workingDirectory.empty()) code = posix_spawn_file_actions_addchdir_np(actions.get(), workingDirectory.c_str());
    if (code == 0 && !outputFile.empty()) {
        code = posix_spawn_file_actions_addopen(actions.get(), 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                                0644);
        if (code == 0) code = posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (code == 0) code = posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
    if (code != 0) {
        error_ = "cannot start " + program + ": " + std::strerror(code);
        return static_cast<uint32_t>(code);
    }
    child_ = pid;
    long fd = syscall(SYS_pidfd_open, pid, 0);
    ended_ = fd >= 0 ? static_cast<intptr_t>(fd) : kNone;
    return 0;
}

uint32_t Child::Id() const { return child_ == kNone ? 0 : static_cast<uint32_t>(child_); }

int Child::Wait() {
    if (child_ == kNone) return -1;
    if (!done_) {
        int status = 0;
        pid_t result;
        do {
            result = waitpid(static_cast<pid_t>(child_), &status, 0);
        } while (result < 0 && errno == EINTR);
        done_ = true;
        exitCode_ = result == static_cast<pid_t>(child_) ? ExitCode(status) : -1;
    }
    return exitCode_;
}

int Child::Wait(uint32_t ms) {
    if (child_ == kNone) return -1;
    auto pid = static_cast<pid_t>(child_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done_) {
        int status = 0;
        pid_t result = waitpid(pid, &status, WNOHANG);
        // ECHILD: collected elsewhere, by a plug-in that ended it, say.
        if (result == pid || (result < 0 && errno != EINTR)) {
            done_ = true;
            exitCode_ = result == pid ? ExitCode(status) : -1;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return -1;
        if (ended_ != kNone) {
            pollfd entry{static_cast<int>(ended_), POLLIN, 0};
            poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return exitCode_;
}

void Child::Terminate() { kill(static_cast<pid_t>(child_), SIGKILL); }

// The pidfd stays open until the next start or the object's end, as the
// process handle does on Windows: what a child holds of this process stays
// the same for the object's life.
void Child::Forget() {
    if (ended_ != kNone) close(static_cast<int>(ended_));
    ended_ = kNone;
    child_ = kNone;
}

int ExitCodeSeenByParent(int code) { return code & 0xFF; }

bool EndProcess(uint32_t processId, uint32_t waitMs) {
    auto id = static_cast<pid_t>(processId);
    if (kill(id, SIGKILL) != 0) return false;
    for (uint32_t waited = 0; waited < waitMs; waited += 5) {
        pid_t result = waitpid(id, nullptr, WNOHANG);
        // ECHILD: not this process's child, or collected already.
        if (result == id || (result < 0 && errno == ECHILD)) return true;
        usleep(5000);
    }
    return true;
}

int UncollectedChildCount() {
    int count = 0;
    bool listed = ForEachProcessEntry([&count](const char* name) {
        FILE* stat = std::fopen((std::string("/proc/") + name + "/stat").c_str(), "r");
        if (stat == nullptr) return;
        char line[512] = "";
        bool read = std::fgets(line, sizeof line, stat) != nullptr;
        std::fclose(stat);
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const char* end = read ? std::strrchr(line, ')') : nullptr;
        char state = 0;
        long parent = 0;
        if (end != nullptr && std::sscanf(end + 1, " %c %ld", &state, &parent) == 2 && state == 'Z' &&
            parent == static_cast<long>(getpid())) {
            ++count;
        }
    });
    return listed ? count : -1;
}

uint32_t CountProcesses() {
    uint32_t count = 0;
    ForEachProcessEntry([&count](const char*) { ++count; });
    return count;
}

std::string SelfPath() {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "";
    return std::string(path, static_cast<size_t>(length));
}

std::string FindProgram(const std::string& name) {
    const char* variable = std::getenv("PATH");
    std::string path = variable != nullptr ? variable : "/usr/bin:/bin";
    path += ":/usr/sbin:/sbin";
    size_t start = 0;
    for (;;) {
        size_t end = path.find(':', start);
        std::string folder = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!folder.empty()) {
            std::string candidate = folder + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (end == std::string::npos) return "";
        start = end + 1;
    }
}

}  // namespace tolveav::sys
