// Win32 implementation of the platform layer, and the library's entry point.
#include <io.h>
#include <time.h>
#include <windows.h>

#include "platform.h"

namespace tolveav::platform {

bool FileExists(const char* path) { return _access(path, 0) == 0; }

uint32_t ReadProfileString(const char* section, const char* key, const char* fallback,
                           char* buffer, uint32_t size, const char* path) {
    if (size == 0) return 0;
    return GetPrivateProfileStringA(section, key, fallback, buffer, size, path);
}

int32_t ReadProfileInt(const char* section, const char* key, int32_t fallback, const char* path) {
    return static_cast<int32_t>(GetPrivateProfileIntA(section, key, fallback, path));
}

static_assert(sizeof(SRWLOCK) == sizeof(void*), "an SRW lock is one pointer");

void Lock::lock() { AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&srw_)); }

void Lock::unlock() { ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&srw_)); }

uint32_t TickCountMs() { return GetTickCount(); }

void SleepMs(uint32_t ms) { Sleep(ms); }

bool CurrentLocalTime(LocalTime& out) {
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_s(&local, &now) != 0) return false;
    out = LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                    local.tm_hour,        local.tm_min,     local.tm_sec};
    return true;
}

}  // namespace tolveav::platform

// Windows calls this at every load and unload; the plug-in needs nothing then,
// and loading never fails on its account.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
