// Windows: GetProcessHandleCount. Wine answers that call with 0, so there the
// system's handle table (NtQuerySystemInformation, SystemHandleInformation)
// is counted for this process instead.
#include <windows.h>

#include <vector>

#include "handlecount.h"

namespace tolveav::test {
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

}  // namespace

int OpenHandleCount() {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) return static_cast<int>(count);
    return CountInSystemTable();
}

int UncollectedChildCount() { return 0; }

}  // namespace tolveav::test
