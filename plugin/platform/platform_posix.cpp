// POSIX implementation of the platform layer.
#include <errno.h>
#include <time.h>
#include <unistd.h>

#include "inireader.h"
#include "platform.h"

namespace tolveav::platform {

bool FileExists(const char* path) { return access(path, F_OK) == 0; }

uint32_t ReadProfileString(const char* section, const char* key, const char* fallback,
                           char* buffer, uint32_t size, const char* path) {
    std::optional<std::string> value = FindIniValue(path, section, key);
    // The fallback goes through CopyIniValue too, so a pair of enclosing quotes is dropped from it
    // and it is cut to size the same way.
    return CopyIniValue(value ? *value : std::string(fallback), buffer, size);
}

int32_t ReadProfileInt(const char* section, const char* key, int32_t fallback, const char* path) {
    return ReadIniInt(path, section, key, fallback);
}

void Lock::lock() { pthread_mutex_lock(&mutex_); }

void Lock::unlock() { pthread_mutex_unlock(&mutex_); }

uint32_t TickCountMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The monotonic clock in milliseconds, cut to its low 32 bits, so the count wraps to 0 after
    // 4294967296 ms.
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

void SleepMs(uint32_t ms) {
    struct timespec delay{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time still owed into delay when a signal interrupts it, so the loop
    // sleeps only the rest; 1500 ms becomes 1 s and 500000000 ns.
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

bool CurrentLocalTime(LocalTime& out) {
    time_t now = time(nullptr);
    struct tm local;
    // localtime_r fills this local struct rather than shared storage; tm_year counts from 1900 and
    // tm_mon from 0.
    if (localtime_r(&now, &local) == nullptr) return false;
    out = LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                    local.tm_hour,        local.tm_min,     local.tm_sec};
    return true;
}

}  // namespace tolveav::platform
