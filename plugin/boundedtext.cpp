#include "boundedtext.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace tolveav {

void FormatBounded(char* buffer, size_t size, const char* format, ...) {
    if (size == 0) return;
    va_list args;
    va_start(args, format);
    // C99 vsnprintf: cuts at size - 1 and terminates; the mingw build gets the
    // conforming implementation, not msvcrt's _vsnprintf.
    int written = vsnprintf(buffer, size, format, args);
    va_end(args);
    if (written < 0) buffer[0] = '\0';
}

void CopyBounded(char* buffer, size_t size, const char* source) {
    if (size == 0) return;
    size_t length = strnlen(source, size - 1);
    memcpy(buffer, source, length);
    buffer[length] = '\0';
}

void CopyBounded(char* buffer, size_t size, std::string_view source) {
    if (size == 0) return;
    size_t length = source.size() < size - 1 ? source.size() : size - 1;
    // The text ends at a NUL byte inside it, as a C string would.
    const void* nul = memchr(source.data(), '\0', length);
    if (nul != nullptr) length = static_cast<size_t>(static_cast<const char*>(nul) - source.data());
    memcpy(buffer, source.data(), length);
    buffer[length] = '\0';
}

}  // namespace tolveav
