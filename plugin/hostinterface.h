// What the host and the plug-in share besides the functions: the records
// that the host passes, the sizes of its buffers, the scan error codes and
// the interface version. Every module may include it.
#pragma once

#include <cstdint>

namespace tolveav {

// The item to scan, owned by the host.
struct ScanRequest {
    char name[256];             // NUL-terminated
    uint32_t size;              // bytes at data
    const unsigned char* data;  // never written
};

// Written only when a threat is found.
struct ScanResult {
    int32_t reserved;  // never read or written
    int32_t infected;  // set to 1 on a find
    char* details;     // host buffer of at least kDetailsSize bytes
};

// The details buffer: the item's name in bytes 0-255, the threat's name in
// bytes 256-305, each NUL-terminated.
inline constexpr int kDetailsNameSize = 256;
inline constexpr int kDetailsThreatOffset = 256;
inline constexpr int kDetailsThreatSize = 50;
inline constexpr int kDetailsSize = kDetailsThreatOffset + kDetailsThreatSize;

inline constexpr int32_t kInterfaceVersion = 1;
inline constexpr int kShortNameSize = 32;
inline constexpr int kDisplayNameSize = 256;
inline constexpr int kUpdateTitleSize = 255;
inline constexpr int kUpdateMessageSize = 4000;

// Scan error codes.
inline constexpr int32_t kErrorConnect = 1001;      // no AV service reached; fatal
inline constexpr int32_t kErrorCommunicate = 1002;  // sending to or reading from it failed
inline constexpr int32_t kErrorReply = 1003;        // the reply matched no expected form

}  // namespace tolveav
