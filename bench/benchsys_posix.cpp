// POSIX (Linux) side of the benchmark's system calls.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "benchsys.h"

// Handed to posix_spawn, so each child inherits this process's environment.
extern char** environ;

namespace tolveav::bench::sys {
namespace {

constexpr size_t kMaxPieces = 1024;  // IOV_MAX on Linux

// Port 0 lets bind pick a free port; the port goes into network byte order.
sockaddr_in LoopbackAddress(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Folds a waitpid status into one code: the exit status for a normal exit, 128 plus the signal for
// a killed child (SIGKILL, 9, gives 137), and -1 otherwise.
int ExitCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// A value of /proc/self/status in bytes, e.g. "VmHWM:  1234 kB".
uint64_t StatusValue(const char* key) {
    // The key must start the line and be followed at once by its colon; strtoull skips the blanks
    // and stops at " kB", so "VmHWM:  1234 kB" gives 1234 * 1024 = 1263616. An unreadable file or
    // an absent key gives 0.
    std::ifstream status("/proc/self/status");
    std::string line;
    size_t keyLength = std::strlen(key);
    while (std::getline(status, line)) {
        if (line.compare(0, keyLength, key) == 0 && line.size() > keyLength && line[keyLength] == ':') {
            return std::strtoull(line.c_str() + keyLength + 1, nullptr, 10) * 1024u;
        }
    }
    return 0;
}

}  // namespace

// With SIGPIPE ignored, a write to a closed peer fails with EPIPE, and SendGathered returns false
// instead of the process dying.
bool Startup() { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }

// The handle is reset after closing, so a later Close or the destructor does nothing more.
void Socket::Close() {
    if (handle_ != kNone) close(static_cast<int>(handle_));
    handle_ = kNone;
}

Socket ListenLoopback(uint16_t& port) {
    // SOCK_CLOEXEC keeps the socket out of the children that Child::Start spawns.
    Socket listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid()) return listener;
    int on = 1;
    setsockopt(static_cast<int>(listener.handle()), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof address;
    int fd = static_cast<int>(listener.handle());
    // Binds to port 0, then getsockname reads back the port the system chose; on any failure port
    // is left untouched and the listener's destructor closes the descriptor.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 256) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return Socket();
    }
    port = ntohs(address.sin_port);
    return listener;
}

Socket Accept(const Socket& listener) {
    for (;;) {
        // Retries only when a signal interrupted accept; any other failure gives a Socket holding
        // -1, which valid() reports as false.
        int fd = accept4(static_cast<int>(listener.handle()), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0 || errno != EINTR) return Socket(fd);
    }
}

Socket ConnectLoopback(uint16_t port) {
    Socket connection(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!connection.valid()) return connection;
    int fd = static_cast<int>(connection.handle());
    sockaddr_in address = LoopbackAddress(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Socket();
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return connection;
}

// index and offset point at the first unsent byte; each round fills up to kMaxPieces iovecs from
// there, the first shortened by offset.
bool SendGathered(const Socket& socket, const Piece* pieces, size_t count) {
    int fd = static_cast<int>(socket.handle());
    size_t index = 0;
    size_t offset = 0;
    iovec parts[kMaxPieces];
    while (index < count) {
        size_t used = 0;
        for (size_t i = index; i < count && used < kMaxPieces; ++i) {
            size_t skip = i == index ? offset : 0;
            parts[used].iov_base = const_cast<char*>(static_cast<const char*>(pieces[i].data) + skip);
            parts[used].iov_len = pieces[i].size - skip;
            ++used;
        }
        ssize_t sent = writev(fd, parts, static_cast<int>(used));
        // An interrupted writev repeats the same round; an error or zero bytes ends the send with
        // false.
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        // Moves past what was sent: for pieces of 10 and 5 bytes and 12 bytes sent, the first
        // piece is used up (2 left, index 1), then offset becomes 2, and the next round sends the
        // last 3 bytes.
        size_t left = static_cast<size_t>(sent);
        while (left > 0) {
            size_t inPiece = pieces[index].size - offset;
            if (left < inPiece) {
                offset += left;
                left = 0;
            } else {
                left -= inPiece;
                ++index;
                offset = 0;
            }
        }
        // Skips empty pieces, so a round never hands writev only empty buffers, which would return
        // 0 and read as a break.
        while (index < count && pieces[index].size == offset) {
            ++index;
            offset = 0;
        }
    }
    return true;
}

long Receive(const Socket& socket, void* buffer, size_t size) {
    for (;;) {
        ssize_t got = recv(static_cast<int>(socket.handle()), buffer, size, 0);
        if (got >= 0 || errno != EINTR) return static_cast<long>(got);
    }
}

void ShutdownSend(const Socket& socket) { shutdown(static_cast<int>(socket.handle()), SHUT_WR); }

// A child still running is killed and reaped when the object goes.
Child::~Child() { Kill(); }

bool Child::Start(const std::string& program, const std::vector<std::string>& args,
                  const std::string& workingDirectory, const std::string& outputFile) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        error_ = "posix_spawn_file_actions_init failed";
        return false;
    }
    int code = 0;
    // The actions run in the child in this order: change directory, open outputFile as descriptor
    // 1, copy it onto 2; so both streams share one file, and a relative outputFile resolves
    // against workingDirectory.
    if (!workingDirectory.empty()) code = posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    if (code == 0 && !outputFile.empty()) {
        code = posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (code == 0) code = posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, hence strerror(code); a
    // failure in an earlier step skips the spawn.
    if (code == 0) code = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (code != 0) {
        error_ = "cannot start " + program + ": " + std::strerror(code);
        return false;
    }
    child_ = pid;
    done_ = false;
    exitCode_ = -1;
#ifdef SYS_pidfd_open
    // A pidfd wakes the wait the moment the child ends, which keeps the
    // timing of short children exact.
    long fd = syscall(SYS_pidfd_open, pid, 0);
    // Without a pidfd, ended_ stays -1 and Wait falls back to polling every 200 microseconds.
    ended_ = fd >= 0 ? static_cast<intptr_t>(fd) : -1;
#endif
    return true;
}

// The exit code is kept in exitCode_ once reaped, because waitpid cannot reap the same child
// twice; later calls return it at once.
int Child::Wait(uint32_t ms) {
    if (child_ < 0) return -1;
    if (done_) return exitCode_;
    auto pid = static_cast<pid_t>(child_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        pid_t waited = waitpid(pid, &status, WNOHANG);
        if (waited == pid) {
            done_ = true;
            exitCode_ = ExitCode(status);
            if (ended_ >= 0) close(static_cast<int>(ended_));
            ended_ = -1;
            return exitCode_;
        }
        // Other errors, such as ECHILD, return -1 and leave done_ unset.
        if (waited < 0 && errno != EINTR) return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Wait(0) checks once and returns here, which is what Running relies on.
        if (left.count() <= 0) return -1;
        if (ended_ >= 0) {
            pollfd entry{static_cast<int>(ended_), POLLIN, 0};
            // Sleeps until the pidfd turns readable, at most one second per slice, then reaps at
            // the top of the loop.
            poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
}

bool Child::Running() {
    Wait(0);
    return child_ >= 0 && !done_;
}

// SIGKILL cannot be caught; the wait reaps the child so it does not linger as a zombie.
void Child::Kill() {
    if (child_ < 0 || done_) return;
    kill(static_cast<pid_t>(child_), SIGKILL);
    Wait(10000);
}

std::string SelfPath() {
    char path[4096];
    // readlink writes no terminator, so one byte stays free for it; a failure or an empty result
    // gives "".
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "";
    path[length] = '\0';
    return path;
}

std::string FindProgram(const std::string& name) {
    const char* variable = getenv("PATH");
    // Without PATH it falls back to /usr/bin:/bin; the sbin folders are always searched last, and
    // the first executable match wins.
    std::string path = variable != nullptr ? variable : "/usr/bin:/bin";
    path += ":/usr/sbin:/sbin";
    size_t start = 0;
    for (;;) {
        size_t end = path.find(':', start);
        // Empty entries, as between the colons of "/a::/b", are skipped.
        std::string folder = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!folder.empty()) {
            std::string candidate = folder + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (end == std::string::npos) return "";
        start = end + 1;
    }
}

uint64_t ResidentBytes() { return StatusValue("VmRSS"); }
uint64_t PeakResidentBytes() { return StatusValue("VmHWM"); }

uint32_t CountProcesses() {
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return 0;
    uint32_t count = 0;
    while (const dirent* entry = readdir(processes)) {
        // Counts only entries whose name starts with 1 to 9, the folders named by process id;
        // "self" and the like are skipped.
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9') ++count;
    }
    closedir(processes);
    return count;
}

std::string MachineDescription() {
    std::string model = "unknown processor";
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.compare(0, 10, "model name") == 0) {
            size_t colon = line.find(':');
            // Only the first "model name" line is read; its value starts at the first non-blank
            // after the colon.
            if (colon != std::string::npos) model = line.substr(line.find_first_not_of(" \t", colon + 1));
            break;
        }
    }
    utsname names{};
    uname(&names);
    cpu_set_t usable;
    CPU_ZERO(&usable);
    // Counts the processors this process may run on, from its affinity mask; 0 when the call
    // fails.
    int processors = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 0;
    char text[512];
    std::snprintf(text, sizeof text, "nproc %d, %s, %s %s", processors, model.c_str(), names.sysname,
                  names.release);
    return text;
}

}  // namespace tolveav::bench::sys
