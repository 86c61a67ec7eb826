// Win32 process services.
#include <windows.h>
#include <psapi.h>

#include <cstdio>

#include "platform.h"
#include "process.h"

namespace tolveav::platform {
namespace {

constexpr DWORD kImagePathSize = 520;

// Creates program's process hidden, in workingDirectory, inheriting nothing.
// The program is named as the application, and the command line holds it in
// quotes, so a path with blanks can never start another file.
DWORD Create(const char* program, const char* workingDirectory, PROCESS_INFORMATION& info) {
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    char commandLine[1100];
    snprintf(commandLine, sizeof commandLine, "\"%s\"", program);
    ZeroMemory(&info, sizeof info);
    if (!CreateProcessA(program, commandLine, nullptr, nullptr, FALSE, 0, nullptr, workingDirectory,
                        &startup, &info)) {
        return GetLastError();
    }
    return 0;
}

// A process opened with query rights alone; closed when the object goes.
class QueriedProcess {
public:
    explicit QueriedProcess(DWORD id) : handle_(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, id)) {}
    ~QueriedProcess() {
        if (handle_ != nullptr) CloseHandle(handle_);
    }
    QueriedProcess(const QueriedProcess&) = delete;
    QueriedProcess& operator=(const QueriedProcess&) = delete;

    // A process that cannot be opened (it has ended, or access is refused)
    // or whose image path cannot be read does not match. Nor does one that
    // has ended but whose process object lives on while some program still
    // holds a handle to it: it can still be opened by its id, and its image
    // path read.
    bool Matches(bool (*matches)(const char* imagePath)) {
        if (handle_ == nullptr) return false;
        DWORD exitCode = 0;
        if (!GetExitCodeProcess(handle_, &exitCode) || exitCode != STILL_ACTIVE) return false;
        char image[kImagePathSize];
        DWORD length = GetProcessImageFileNameA(handle_, image, kImagePathSize);
        return length > 0 && matches(image);
    }

    // Its creation time and the milliseconds since then, by the system
    // clock; false when that clock has been set back since.
    bool Start(ProcessStart& start) {
        FILETIME created, exited, kernel, user, now;
        if (!GetProcessTimes(handle_, &created, &exited, &kernel, &user)) return false;
        GetSystemTimeAsFileTime(&now);
        uint64_t createdTicks = Ticks(created);
        uint64_t nowTicks = Ticks(now);
        if (nowTicks < createdTicks) return false;
        start.createdMs = createdTicks / 10000u;
        start.ageMs = (nowTicks - createdTicks) / 10000u;
        return true;
    }

private:
    // A FILETIME counts 100 ns steps.
    static uint64_t Ticks(const FILETIME& time) {
        return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    }

    HANDLE handle_;
};

bool ImageMatches(DWORD id, bool (*matches)(const char* imagePath)) {
    return QueriedProcess(id).Matches(matches);
}

}  // namespace

uint32_t FindProcess(bool (*matches)(const char* imagePath)) {
    DWORD ids[kMaxProcesses];
    DWORD bytes = 0;
    if (!EnumProcesses(ids, sizeof ids, &bytes)) return 0;
    DWORD count = bytes / sizeof(DWORD);
    for (DWORD i = 0; i < count; ++i) {
        if (ids[i] != 0 && ImageMatches(ids[i], matches)) return ids[i];
    }
    return 0;
}

bool ProcessMatches(uint32_t processId, bool (*matches)(const char* imagePath)) {
    return processId != 0 && ImageMatches(processId, matches);
}

bool ProcessStartOf(uint32_t processId, bool (*matches)(const char* imagePath), ProcessStart& start) {
    if (processId == 0) return false;
    QueriedProcess process(processId);
    return process.Matches(matches) && process.Start(start);
}

int32_t StartProcess(const char* program, const char* workingDirectory) {
    PROCESS_INFORMATION info;
    DWORD error = Create(program, workingDirectory, info);
    if (error != 0) return static_cast<int32_t>(error);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    return 0;
}

ProcessToEnd::~ProcessToEnd() {
    if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool ProcessToEnd::Open(uint32_t processId) {
    id_ = processId;
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, processId);
    if (process == nullptr) return false;
    handle_ = reinterpret_cast<intptr_t>(process);
    return true;
}

void ProcessToEnd::Terminate() {
    if (handle_ != -1) TerminateProcess(reinterpret_cast<HANDLE>(handle_), static_cast<UINT>(-1));
}

void ProcessToEnd::WaitForEnd(uint32_t ms) {
    if (handle_ != -1) WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), ms);
}

int32_t RunToEnd(const char* program, const char* workingDirectory, uint32_t& exitCode) {
    PROCESS_INFORMATION info;
    DWORD error = Create(program, workingDirectory, info);
    if (error != 0) return static_cast<int32_t>(error);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code;
    DWORD readError = 0;
    if (GetExitCodeProcess(info.hProcess, &code)) {
        exitCode = code;
    } else {
        // An exit code that cannot be read is a failure, not a success.
        readError = GetLastError();
        if (readError == 0) readError = ERROR_GEN_FAILURE;
    }
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    return static_cast<int32_t>(readError);
}

void DeleteFileAt(const char* path) { DeleteFileA(path); }

}  // namespace tolveav::platform
