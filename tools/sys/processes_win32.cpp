// Child processes on Windows: CreateProcessA with a command line quoted the
// way the C runtime splits it again, inheriting nothing but the output file
// when one is asked for; the process list from EnumProcesses.
#include <windows.h>
#include <psapi.h>

#include "sys/processes.h"

namespace tolveav::sys {
namespace {

HANDLE Raw(intptr_t child) { return reinterpret_cast<HANDLE>(child); }

// One argument as the C runtime's parser reads it back: quoted when it holds
// blanks or quotes or is empty, backslashes doubled only before a quote.
void AppendQuoted(std::string& line, const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        line += arg;
        return;
    }
    line += '"';
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
}

}  // namespace

// Under Wine above all.
const bool kProcessesAreSlow = true;
// The Windows build runs under Wine, beside Linux programs it cannot drive.
const bool kRunsDebianPrograms = false;
const uint32_t kStartFailureOfItsOwn = ERROR_INTERNAL_ERROR;

uint32_t Child::Launch(const std::string& program, const std::vector<std::string>& args,
                       const std::string& workingDirectory, const std::string& outputFile) {
    std::string line;
    AppendQuoted(line, program);
    for (const std::string& arg : args) {
        line += ' ';
        AppendQuoted(line, arg);
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    HANDLE output = INVALID_HANDLE_VALUE;
    if (!outputFile.empty()) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        output = CreateFileA(outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (output == INVALID_HANDLE_VALUE) {
            DWORD code = GetLastError();
            error_ = "cannot create " + outputFile + ": error " + std::to_string(code);
            return code != 0 ? code : ERROR_GEN_FAILURE;
        }
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = output;
        startup.hStdError = output;
    }
    PROCESS_INFORMATION info{};
    BOOL created = CreateProcessA(program.c_str(), &line[0], nullptr, nullptr, output != INVALID_HANDLE_VALUE, 0,
                                  nullptr, workingDirectory.empty() ? nullptr : workingDirectory.c_str(), &startup,
                                  &info);
    // A failure always has a code: 0 stands for a start.
    DWORD code = created ? 0 : GetLastError();
    if (!created && code == 0) code = ERROR_GEN_FAILURE;
    if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
    if (!created) {
        error_ = "cannot start " + program + ": error " + std::to_string(code);
        return code;
    }
    CloseHandle(info.hThread);
    child_ = reinterpret_cast<intptr_t>(info.hProcess);
    return 0;
}

uint32_t Child::Id() const { return child_ == kNone ? 0 : GetProcessId(Raw(child_)); }

int Child::Wait() { return Wait(INFINITE); }

int Child::Wait(uint32_t ms) {
    if (child_ == kNone) return -1;
    if (!done_) {
        if (WaitForSingleObject(Raw(child_), ms) != WAIT_OBJECT_0) return -1;
        DWORD code = 0;
        exitCode_ = GetExitCodeProcess(Raw(child_), &code) ? static_cast<int>(code) : -1;
        done_ = true;
    }
    return exitCode_;
}

void Child::Terminate() { TerminateProcess(Raw(child_), 1); }

// The handle stays open until the next start or the object's end, so that
// the child's id names no other process meanwhile.
void Child::Forget() {
    if (child_ != kNone) CloseHandle(Raw(child_));
    child_ = kNone;
}

int ExitCodeSeenByParent(int code) { return code; }

bool EndProcess(uint32_t processId, uint32_t waitMs) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, processId);
    if (process == nullptr) return false;
    bool ended = TerminateProcess(process, 1) != 0;
    WaitForSingleObject(process, waitMs);
    CloseHandle(process);
    return ended;
}

int UncollectedChildCount() { return 0; }

uint32_t CountProcesses() {
    static DWORD ids[10240];
    DWORD bytes = 0;
    if (!EnumProcesses(ids, sizeof ids, &bytes)) return 0;
    return bytes / sizeof(DWORD);
}

std::string SelfPath() {
    char path[MAX_PATH + 1];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    if (length == 0 || length >= sizeof path) return "";
    return std::string(path, length);
}

std::string FindProgram(const std::string& name) {
    char path[MAX_PATH + 1];
    DWORD length = SearchPathA(nullptr, name.c_str(), ".exe", sizeof path, path, nullptr);
    if (length == 0 || length >= sizeof path) return "";
    return std::string(path, length);
}

}  // namespace tolveav::sys
