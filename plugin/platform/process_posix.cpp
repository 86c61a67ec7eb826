// POSIX (Linux) process services: the process list and image paths come
// from /proc, programs start with posix_spawn.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "process.h"

extern char** environ;

namespace tolveav::platform {
namespace {

// Image path buffer of one search, as on Windows.
constexpr size_t kImagePathSize = 520;

// Reads a /proc entry name as a process id; 0 when it is not one.
uint32_t ProcessIdOf(const char* name) {
    uint32_t id = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || id > 400000000u) return 0;
        id = id * 10u + static_cast<uint32_t>(*p - '0');
    }
    return id;
}

// Starts program with no arguments in workingDirectory. The child gets the
// caller's environment, default signal handling and an empty signal mask,
// and none of the caller's descriptors beyond the standard three.
int Spawn(const char* program, const char* workingDirectory, pid_t& child) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return ENOMEM;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return ENOMEM;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    int error = posix_spawn_file_actions_addchdir_np(&actions, workingDirectory);
    if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
    if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &all);
    if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (error == 0) {
        char* argv[] = {const_cast<char*>(program), nullptr};
        error = posix_spawn(&child, program, &actions, &attributes, argv, environ);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

// The services that StartProcess started and that have not been collected
// yet. A child that ends stays a zombie of the host's process until it is
// waited for, also one that ends by itself or at another's hands, so each is
// collected at a later search or start once it has ended. The record is a
// fixed set of atomic slots: no lock and no allocation; a start that finds
// every slot taken is not recorded (its process may then stay a zombie).
constexpr size_t kStartedSlots = 64;
std::atomic<pid_t> g_started[kStartedSlots];

void Remember(pid_t id) {
    for (std::atomic<pid_t>& slot : g_started) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, id)) return;
    }
}

bool Started(pid_t id) {
    for (const std::atomic<pid_t>& slot : g_started) {
        if (slot.load() == id) return true;
    }
    return false;
}

void Forget(pid_t id) {
    for (std::atomic<pid_t>& slot : g_started) {
        pid_t expected = id;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

void CollectEndedStarts() {
    for (std::atomic<pid_t>& slot : g_started) {
        pid_t id = slot.load();
        if (id == 0) continue;
        pid_t result = waitpid(id, nullptr, WNOHANG);
        // ECHILD: collected already, by another call or by the host.
        if (result == id || (result < 0 && errno == ECHILD)) slot.compare_exchange_strong(id, 0);
    }
}

bool ProcessGone(pid_t id) {
    // A service that the plug-in started and that has ended is collected
    // here, so that no zombie is left behind. Any other process, the host's
    // own children among them, is left for its parent to collect: taking its
    // exit status would rob the parent of it.
    if (Started(id) && waitpid(id, nullptr, WNOHANG) == id) {
        Forget(id);
        return true;
    }
    return kill(id, 0) != 0 && errno == ESRCH;
}

// Unreadable (another user's process, or one that has ended) or too long for
// the buffer: no match.
bool ImageMatches(uint32_t id, bool (*matches)(const char* imagePath)) {
    char link[64];
    char image[kImagePathSize];
    snprintf(link, sizeof link, "/proc/%u/exe", id);
    ssize_t length = readlink(link, image, sizeof image);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof image) return false;
    image[length] = '\0';
    return matches(image);
}

// When the process was created, in milliseconds of the boot-time clock: the
// 22nd field of /proc/<id>/stat, in clock ticks since boot. The second field
// is the program's name in parentheses, which may itself hold blanks and
// parentheses, so the fields are counted from the last ')'.
bool StartTimeMs(uint32_t id, uint64_t& startMs) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%u/stat", id);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) return false;
    text[length] = '\0';
    const char* p = strrchr(text, ')');
    if (p == nullptr) return false;
    // The ')' ends field 2; each blank after it begins the next field.
    for (int field = 2; field < 22; ++field) {
        p = strchr(p + 1, ' ');
        if (p == nullptr) return false;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long ticks = strtoull(p + 1, &end, 10);
    long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if (end == p + 1 || errno != 0 || ticksPerSecond <= 0) return false;
    startMs = ticks * 1000ull / static_cast<unsigned long long>(ticksPerSecond);
    return true;
}

}  // namespace

uint32_t FindProcess(bool (*matches)(const char* imagePath)) {
    CollectEndedStarts();
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return 0;
    uint32_t found = 0;
    uint32_t examined = 0;
    while (examined < kMaxProcesses) {
        const struct dirent* entry = readdir(processes);
        if (entry == nullptr) break;
        uint32_t id = ProcessIdOf(entry->d_name);
        if (id == 0) continue;
        ++examined;
        if (ImageMatches(id, matches)) {
            found = id;
            break;
        }
    }
    closedir(processes);
    return found;
}

bool ProcessMatches(uint32_t processId, bool (*matches)(const char* imagePath)) {
    CollectEndedStarts();
    return processId != 0 && ImageMatches(processId, matches);
}

bool ProcessStartOf(uint32_t processId, bool (*matches)(const char* imagePath), ProcessStart& start) {
    uint64_t createdMs = 0;
    struct timespec now;
    if (!ProcessMatches(processId, matches) || !StartTimeMs(processId, createdMs) ||
        clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
        return false;
    }
    uint64_t nowMs = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    start.createdMs = createdMs;
    start.ageMs = nowMs > createdMs ? nowMs - createdMs : 0;
    return true;
}

int32_t StartProcess(const char* program, const char* workingDirectory) {
    CollectEndedStarts();
    pid_t child;
    int error = Spawn(program, workingDirectory, child);
    if (error != 0) return error;
    Remember(child);
    return 0;
}

ProcessToEnd::~ProcessToEnd() {
    if (handle_ >= 0) close(static_cast<int>(handle_));
}

bool ProcessToEnd::Open(uint32_t processId) {
    id_ = processId;
#ifdef SYS_pidfd_open
    // A pidfd keeps naming this process even if its id is reused.
    long fd = syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0);
    if (fd >= 0) {
        handle_ = fd;
        return true;
    }
    if (errno != ENOSYS) return false;
#endif
    return kill(static_cast<pid_t>(processId), 0) == 0;
}

void ProcessToEnd::Terminate() {
#ifdef SYS_pidfd_send_signal
    if (handle_ >= 0) {
        syscall(SYS_pidfd_send_signal, static_cast<int>(handle_), SIGKILL, nullptr, 0);
        return;
    }
#endif
    kill(static_cast<pid_t>(id_), SIGKILL);
}

void ProcessToEnd::WaitForEnd(uint32_t ms) {
    auto id = static_cast<pid_t>(id_);
    if (handle_ >= 0) {
        struct pollfd ended = {static_cast<int>(handle_), POLLIN, 0};
        while (poll(&ended, 1, static_cast<int>(ms)) < 0 && errno == EINTR) {
        }
        ProcessGone(id);
        return;
    }
    for (uint32_t waited = 0; !ProcessGone(id) && waited < ms; waited += 10) SleepMs(10);
}

int32_t RunToEnd(const char* program, const char* workingDirectory, uint32_t& exitCode) {
    pid_t child;
    int error = Spawn(program, workingDirectory, child);
    if (error != 0) return error;
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    // A host that ignores SIGCHLD has its children collected by the system:
    // waitpid waits for the end, then fails with ECHILD, and the exit code is
    // lost. That is a failure, not a success.
    if (waited != child) return errno != 0 ? errno : ECHILD;
    if (WIFEXITED(status)) exitCode = static_cast<uint32_t>(WEXITSTATUS(status));
    else exitCode = 128u + static_cast<uint32_t>(WTERMSIG(status));
    return 0;
}

void DeleteFileAt(const char* path) { unlink(path); }

}  // namespace tolveav::platform
