// Child processes on Windows: CreateProcessA with a command line quoted the
// way the C runtime splits it again, and no inherited handles.
#include <windows.h>

#include "process.h"

namespace tolveav::test {

namespace {

// child_ holds the process handle as an integer, with -1 meaning none.
HANDLE Raw(intptr_t child) { return reinterpret_cast<HANDLE>(child); }

// One argument as the C runtime's parser reads it back: quoted when it holds
// blanks or quotes or is empty, backslashes doubled only before a quote.
void AppendQuoted(std::string& line, const std::string& arg) {
    // An argument is passed bare only when it needs no quoting; an empty one must be quoted or the
    // parser drops it.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        line += arg;
        return;
    }
    line += '"';
    // Backslashes are counted and written once the next character is known, so a"b becomes "a\"b".
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') line.append(backslashes * 2 + 1, '\\');
        else line.append(backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    // Trailing backslashes are doubled because the closing quote follows them, so `a b\` becomes
    // `"a b\\"`.
    line.append(backslashes * 2, '\\');
    line += '"';
}

}  // namespace

Process::~Process() {
    Kill();
    // The handle stays open after Kill so Wait can read the exit code, and is closed only here.
    if (child_ != -1) CloseHandle(Raw(child_));
}

bool Process::Start(const std::string& program, const std::vector<std::string>& args,
                    const std::string& workingDirectory) {
    if (IsRunning()) {
        error_ = "a child is still running";
        return false;
    }
    // A finished child's handle is closed before the new start replaces it.
    if (child_ != -1) {
        CloseHandle(Raw(child_));
        child_ = -1;
    }
    std::string line;
    AppendQuoted(line, program);
    for (const auto& arg : args) {
        line += ' ';
        AppendQuoted(line, arg);
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // Handles are not inherited (FALSE), and the command line is passed as a writable buffer, as
    // CreateProcessA requires.
    if (!CreateProcessA(program.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr,
                        workingDirectory.empty() ? nullptr : workingDirectory.c_str(), &startup, &info)) {
        error_ = "CreateProcess " + program + " failed, error " + std::to_string(GetLastError());
        return false;
    }
    // Only the process handle is kept; the thread handle is not used.
    CloseHandle(info.hThread);
    child_ = reinterpret_cast<intptr_t>(info.hProcess);
    ended_ = false;
    exitCode_ = -1;
    return true;
}

uint32_t Process::Id() const { return child_ == -1 ? 0 : GetProcessId(Raw(child_)); }

bool Process::IsRunning() {
    if (child_ == -1 || ended_) return false;
    // A zero-timeout wait that does not time out means the child has ended, and Wait then only
    // collects its code.
    if (WaitForSingleObject(Raw(child_), 0) == WAIT_TIMEOUT) return true;
    Wait();
    return false;
}

void Process::Kill() {
    // A child ended by Kill reports exit code 1.
    if (IsRunning()) TerminateProcess(Raw(child_), 1);
    Wait();
}

int Process::Wait() {
    if (child_ == -1) return -1;
    if (!ended_) {
        WaitForSingleObject(Raw(child_), INFINITE);
        DWORD code = 0;
        exitCode_ = GetExitCodeProcess(Raw(child_), &code) ? static_cast<int>(code) : -1;
        ended_ = true;
    }
    return exitCode_;
}

bool EndProcess(uint32_t processId, uint32_t waitMs) {
    // The result is whether TerminateProcess succeeded; the wait of up to waitMs only gives the
    // process time to end, and its outcome is ignored.
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, processId);
    if (process == nullptr) return false;
    bool ended = TerminateProcess(process, 1) != 0;
    WaitForSingleObject(process, waitMs);
    CloseHandle(process);
    return ended;
}

}  // namespace tolveav::test
