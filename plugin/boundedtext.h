// Bounded text: every text that the plug-in builds or hands to the host is
// written into a fixed buffer, cut to fit and always NUL-terminated.
#pragma once

#include <cstddef>
#include <string_view>

namespace tolveav {

// Size of the buffers that hold a formatted message, the `servers` value and
// the plug-in folder's paths.
inline constexpr size_t kMessageSize = 1000;
// Size of the buffers that hold the base directory, the settings-file and log
// paths and the `logfile` value.
inline constexpr size_t kPathSize = 260;

// printf-style formatting into buffer: at most size - 1 characters, then a
// NUL. A size of 0 writes nothing at all.
void FormatBounded(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Copies source into buffer: at most size - 1 characters, then a NUL. A size
// of 0 writes nothing at all.
void CopyBounded(char* buffer, size_t size, const char* source);
// The same for a text of known length: at most size - 1 of its bytes, up to
// a NUL byte inside it, then a NUL. Needs no memory of its own.
void CopyBounded(char* buffer, size_t size, std::string_view source);

}  // namespace tolveav
