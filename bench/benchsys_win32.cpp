// Win32 side of the benchmark's system calls.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "benchsys.h"

namespace tolveav::bench::sys {
namespace {

// The same cap on buffers per send as on the POSIX side.
constexpr size_t kMaxPieces = 1024;

// INVALID_SOCKET, all bits set, becomes -1 as intptr_t, so kNone stands for it.
SOCKET ToSocket(Handle handle) { return static_cast<SOCKET>(handle); }

sockaddr_in LoopbackAddress(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// One argument of a command line, quoted by the rules that the C runtime
// uses to split it again.
std::string Quote(const std::string& argument) {
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

}  // namespace

// Requests Winsock 2.2, which every socket call here needs first.
bool Startup() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void Socket::Close() {
    if (handle_ != kNone) closesocket(ToSocket(handle_));
    handle_ = kNone;
}

Socket ListenLoopback(uint16_t& port) {
    SOCKET handle = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (handle == INVALID_SOCKET) return Socket();
    Socket listener(static_cast<Handle>(handle));
    sockaddr_in address = LoopbackAddress(0);
    int length = sizeof address;
    // On failure the listener's destructor closes the socket; port is left untouched.
    if (bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(handle, 256) != 0 ||
        getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return Socket();
    }
    port = ntohs(address.sin_port);
    return listener;
}

Socket Accept(const Socket& listener) {
    // Unlike the POSIX side, no retry loop; a failure gives an empty Socket.
    SOCKET handle = accept(ToSocket(listener.handle()), nullptr, nullptr);
    return handle == INVALID_SOCKET ? Socket() : Socket(static_cast<Handle>(handle));
}

Socket ConnectLoopback(uint16_t port) {
    SOCKET handle = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (handle == INVALID_SOCKET) return Socket();
    Socket connection(static_cast<Handle>(handle));
    sockaddr_in address = LoopbackAddress(port);
    if (connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return Socket();
    BOOL on = TRUE;
    setsockopt(handle, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return connection;
}

bool SendGathered(const Socket& socket, const Piece* pieces, size_t count) {
    size_t index = 0;
    size_t offset = 0;
    WSABUF parts[kMaxPieces];
    while (index < count) {
        DWORD used = 0;
        for (size_t i = index; i < count && used < kMaxPieces; ++i) {
            size_t skip = i == index ? offset : 0;
            parts[used].buf = const_cast<char*>(static_cast<const char*>(pieces[i].data) + skip);
            parts[used].len = static_cast<ULONG>(pieces[i].size - skip);
            ++used;
        }
        DWORD sent = 0;
        // A blocking WSASend without overlap; an error or zero bytes sent ends the send with
        // false, and the bookkeeping below matches the POSIX side.
        if (WSASend(ToSocket(socket.handle()), parts, used, &sent, 0, nullptr, nullptr) != 0 || sent == 0) {
            return false;
        }
        size_t left = sent;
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
        while (index < count && pieces[index].size == offset) {
            ++index;
            offset = 0;
        }
    }
    return true;
}

long Receive(const Socket& socket, void* buffer, size_t size) {
    // recv takes an int length, so one call asks for at most 1 GiB (2^30 bytes).
    int chunk = static_cast<int>(std::min<size_t>(size, 1u << 30));
    return recv(ToSocket(socket.handle()), static_cast<char*>(buffer), chunk, 0);
}

void ShutdownSend(const Socket& socket) { shutdown(ToSocket(socket.handle()), SD_SEND); }

Child::~Child() { Kill(); }

bool Child::Start(const std::string& program, const std::vector<std::string>& args,
                  const std::string& workingDirectory, const std::string& outputFile) {
    // The module path goes to CreateProcessA separately, but the command line still starts with
    // it, so the child's argv[0] is the program.
    std::string commandLine = Quote(program);
    for (const std::string& arg : args) commandLine += " " + Quote(arg);
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    HANDLE output = INVALID_HANDLE_VALUE;
    if (!outputFile.empty()) {
        // The file handle is made inheritable and serves as both standard output and error;
        // handles are inherited only when an output file was given.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        output = CreateFileA(outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (output == INVALID_HANDLE_VALUE) {
            error_ = "cannot create " + outputFile;
            return false;
        }
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = output;
        startup.hStdError = output;
    }
    PROCESS_INFORMATION info;
    ZeroMemory(&info, sizeof info);
    BOOL created = CreateProcessA(program.c_str(), &commandLine[0], nullptr, nullptr,
                                  output != INVALID_HANDLE_VALUE, 0, nullptr,
                                  workingDirectory.empty() ? nullptr : workingDirectory.c_str(), &startup, &info);
    // The error is read at once, before CloseHandle can change it.
    DWORD code = GetLastError();
    // The child holds its own copy of the inherited handle, so the parent's is closed whether or
    // not the start worked.
    if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
    if (!created) {
        error_ = "cannot start " + program + ": error " + std::to_string(code);
        return false;
    }
    // Only the process handle is kept; Kill closes it.
    CloseHandle(info.hThread);
    child_ = reinterpret_cast<intptr_t>(info.hProcess);
    done_ = false;
    exitCode_ = -1;
    return true;
}

int Child::Wait(uint32_t ms) {
    if (child_ == -1) return -1;
    if (done_) return exitCode_;
    HANDLE process = reinterpret_cast<HANDLE>(child_);
    // A timeout or a failed wait gives -1 and leaves done_ unset.
    if (WaitForSingleObject(process, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    exitCode_ = GetExitCodeProcess(process, &code) ? static_cast<int>(code) : -1;
    done_ = true;
    return exitCode_;
}

bool Child::Running() {
    Wait(0);
    return child_ != -1 && !done_;
}

// Closes the handle and resets child_ even for an ended child, so Wait afterwards returns -1
// rather than the kept exit code.
void Child::Kill() {
    if (child_ == -1) return;
    HANDLE process = reinterpret_cast<HANDLE>(child_);
    if (!done_) {
        // The killed process exits with code 1, which Wait then reports.
        TerminateProcess(process, 1);
        Wait(10000);
    }
    CloseHandle(process);
    child_ = -1;
}

std::string SelfPath() {
    char path[MAX_PATH + 1];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    // GetModuleFileNameA returns the buffer size when it truncates, so a length that reaches it
    // means the path did not fit.
    if (length == 0 || length >= sizeof path) return "";
    return std::string(path, length);
}

// The reference client and its service are Debian programs; the Windows
// build has none.
std::string FindProgram(const std::string&) { return ""; }

uint64_t ResidentBytes() {
    PROCESS_MEMORY_COUNTERS counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return counters.WorkingSetSize;
}

uint64_t PeakResidentBytes() {
    PROCESS_MEMORY_COUNTERS counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return counters.PeakWorkingSetSize;
}

uint32_t CountProcesses() {
    // Room for 10240 ids, 40 KiB, kept static off the stack; the count is the bytes EnumProcesses
    // wrote divided by the size of an id.
    static DWORD ids[10240];
    DWORD bytes = 0;
    if (!EnumProcesses(ids, sizeof ids, &bytes)) return 0;
    return bytes / sizeof(DWORD);
}

std::string MachineDescription() {
    SYSTEM_INFO info;
    GetNativeSystemInfo(&info);
    char text[256];
    // The low byte of GetVersion's low word is the major version, the high byte the minor.
    std::snprintf(text, sizeof text, "%lu processors, Windows (or Wine) %lu.%lu",
                  static_cast<unsigned long>(info.dwNumberOfProcessors),
                  static_cast<unsigned long>(LOBYTE(LOWORD(GetVersion()))),
                  static_cast<unsigned long>(HIBYTE(LOWORD(GetVersion()))));
    return text;
}

}  // namespace tolveav::bench::sys
