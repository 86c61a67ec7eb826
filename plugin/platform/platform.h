// The operating-system services that the plug-in uses, behind one neutral
// interface. platform_win32.cpp and platform_posix.cpp implement it; the build
// picks one. Nothing above this layer asks which system it runs on. The TCP
// client has a header of its own, tcpclient.h.
#pragma once

#include <cstdint>

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace tolveav::platform {

#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// A lock for short stretches of code. It is ready from the library's load
// without any code run and holds no resource of the system, so that loading
// and unloading the plug-in leaves nothing behind in the host: an SRW lock
// on Windows (a C runtime's mutex may keep an event handle for good once it
// has been contended), a mutex elsewhere. lock() and unlock() are spelled
// for std::lock_guard.
class Lock {
public:
    constexpr Lock() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    void lock();
    void unlock();

private:
#if defined(_WIN32)
    void* srw_ = nullptr;  // an SRWLOCK: one pointer, zero while free
#else
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
#endif
};

// True when a file or folder exists at the path (existence only, no access test).
bool FileExists(const char* path);

// Profile (INI) reading with the rules of the Win32 profile functions: the
// value of `key` in `[section]` of the file, or `fallback` when the file,
// the section or the key is missing. The text is cut to size - 1 characters
// and always NUL-terminated (size 0 writes nothing); the result is its length.
uint32_t ReadProfileString(const char* section, const char* key, const char* fallback,
                           char* buffer, uint32_t size, const char* path);
// The integer of the value's leading decimal digits with their sign, or
// `fallback` when the key is missing or its value empty.
int32_t ReadProfileInt(const char* section, const char* key, int32_t fallback, const char* path);

// Milliseconds since an arbitrary start, as an unsigned 32-bit count that
// wraps about every 49.7 days; differences taken modulo 2^32 stay right
// across the wrap.
uint32_t TickCountMs();
// Suspends the calling thread.
void SleepMs(uint32_t ms);

// Local broken-down time, as the log writes it.
struct LocalTime {
    int year;    // in full, e.g. 2021
    int month;   // 1..12
    int day;     // 1..31
    int hour;    // 0..23
    int minute;  // 0..59
    int second;  // 0..60
};
// The current local time; false when the clock cannot be converted.
bool CurrentLocalTime(LocalTime& out);

}  // namespace tolveav::platform
