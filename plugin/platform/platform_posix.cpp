// POSIX implementation of the platform layer.
#include <time.h>
#include <unistd.h>

#include "inireader.h"
#include "platform.h"

namespace tolveav::platform {

bool FileExists(const char* path) { return access(path, F_OK) == 0; }

uint32_t ReadProfileString(const char* section, const char* key, const char* fallback,
                           char* buffer, uint32_t size, const char* path) {
    std::optional<std::string> value = FindIniValue(path, section, key);
    return CopyIniValue(value ? *value : std::string(fallback), buffer, size);
}

int32_t ReadProfileInt(const char* section, const char* key, int32_t fallback, const char* path) {
    return ReadIniInt(path, section, key, fallback);
}

bool CurrentLocalTime(LocalTime& out) {
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) return false;
    out = LocalTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                    local.tm_hour,        local.tm_min,     local.tm_sec};
    return true;
}

}  // namespace tolveav::platform
