// This process and the system on Windows: the process's handle count (from
// the system's handle table where Wine does not answer the plain call) and
// the thread runtime's handle made once, GetProcessMemoryInfo, LoadLibrary.
#include <windows.h>
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "sys/system.h"

namespace tolveav::sys {
namespace {

// The layout of SystemHandleInformation (class 16), which the SDK headers
// leave out.
struct HandleEntry {
    ULONG processId;
    BYTE objectType;
    BYTE flags;
    USHORT handle;
    PVOID object;
    ACCESS_MASK access;
};
struct HandleTable {
    ULONG count;
    HandleEntry entries[1];
};
using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
constexpr ULONG kSystemHandleInformation = 16;
constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004L);

int CountInSystemTable() {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll == nullptr) return -1;
    auto query = reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySystemInformation")));
    if (query == nullptr) return -1;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ULONG length = 0;
        LONG status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &length);
        if (status == kInfoLengthMismatch && buffer.size() < (64u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status != 0) return -1;
        break;
    }
    const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
    // The table's process ids are 16 bits wide.
    ULONG self = GetCurrentProcessId() & 0xFFFFu;
    int count = 0;
    for (ULONG i = 0; i < table->count; ++i) {
        if ((table->entries[i].processId & 0xFFFFu) == self) ++count;
    }
    return count;
}

bool MemoryCounters(PROCESS_MEMORY_COUNTERS& counters) {
    return GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters) != 0;
}

}  // namespace

bool RenameReplacing(const std::string& from, const std::string& to) {
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool CanAppendTo(const std::string& path) {
    HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

// Holding a file open without sharing is the one way, also for an
// administrator, to keep every other opener from writing to it.
UnwritableFile::UnwritableFile(const std::string& path) : path_(path) {
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) held_ = reinterpret_cast<intptr_t>(file);
}

UnwritableFile::~UnwritableFile() {
    if (held_ != -1) CloseHandle(reinterpret_cast<HANDLE>(held_));
}

// Wine reaches the Linux device through drive Z:.
const char kFullDevice[] = "Z:/dev/full";
// msvcrt reports at the close the writes that failed in its buffer.
const bool kCloseReportsFailedWrites = true;
const char kTextLineEnd[] = "\r\n";

bool SharedLibrary::Open(const std::string& path, std::string& error) {
    Close();
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) error = "LoadLibrary " + path + " failed, error " + std::to_string(GetLastError());
    handle_ = reinterpret_cast<void*>(module);
    return handle_ != nullptr;
}

void SharedLibrary::Close() {
    if (handle_ != nullptr) FreeLibrary(reinterpret_cast<HMODULE>(handle_));
    handle_ = nullptr;
}

void* SharedLibrary::Resolve(const char* name) const {
    if (handle_ == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
}

// The mail server resolves the names that exports.def gives with the
// decoration of the 32-bit build; the 64-bit test build keeps those names.
const bool kDecoratedExportNames = true;

// Wine answers GetProcessHandleCount with 0.
int OpenHandleCount() {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) return static_cast<int>(count);
    return CountInSystemTable();
}

// Bursts of threads that each start and join threads of their own, until
// the count has risen: one burst did in every run measured under Wine, and
// later bursts added nothing. A second bounds it, should a runtime keep
// nothing.
void SettleThreadRuntime() {
    int before = OpenHandleCount();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (OpenHandleCount() <= before && std::chrono::steady_clock::now() < deadline) {
        std::vector<std::thread> starters;
        for (int i = 0; i < 16; ++i) {
            starters.emplace_back([] {
                for (int j = 0; j < 8; ++j) std::thread([] {}).join();
            });
        }
        for (std::thread& starter : starters) starter.join();
    }
}

uint64_t ResidentBytes() {
    PROCESS_MEMORY_COUNTERS counters;
    return MemoryCounters(counters) ? counters.WorkingSetSize : 0;
}

uint64_t PeakResidentBytes() {
    PROCESS_MEMORY_COUNTERS counters;
    return MemoryCounters(counters) ? counters.PeakWorkingSetSize : 0;
}

std::string MachineDescription() {
    SYSTEM_INFO info;
    GetNativeSystemInfo(&info);
    char text[256];
    std::snprintf(text, sizeof text, "%lu processors, Windows (or Wine) %lu.%lu",
                  static_cast<unsigned long>(info.dwNumberOfProcessors),
                  static_cast<unsigned long>(LOBYTE(LOWORD(GetVersion()))),
                  static_cast<unsigned long>(HIBYTE(LOWORD(GetVersion()))));
    return text;
}

}  // namespace tolveav::sys
