// The scanner plug-in interface, version 1: the records that the host passes
// and the thirteen functions that it calls. Hosts include this header too.
#pragma once

#include <cstdint>

#include "platform/api.h"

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

extern "C" {

int32_t TOLVEAV_CALL InitializeScanner(int32_t version, char* shortName, char* displayName,
                                       int32_t* outValue, const char* baseDirectory);
int32_t TOLVEAV_CALL CloseScanner();
int32_t TOLVEAV_CALL InitializeInstance(uint32_t unused);
void TOLVEAV_CALL CloseInstance(uint32_t unused);
int32_t TOLVEAV_CALL IsFatalError(uint32_t code);
void TOLVEAV_CALL GetErrorText(uint32_t code, char* buffer, int32_t size);
int32_t TOLVEAV_CALL ScanFile(uint32_t unused1, const tolveav::ScanRequest* request,
                              tolveav::ScanResult* result, int32_t* errorCode, uint32_t unused5,
                              uint32_t unused6);
int32_t TOLVEAV_CALL DoUpdate(uint32_t unused1, uint32_t unused2, uint32_t unused3,
                              uint32_t unused4);
int32_t TOLVEAV_CALL DoSimpleUpdate(char* title, char* message);
int32_t TOLVEAV_CALL UnloadScanner();
int32_t TOLVEAV_CALL ReloadScanner();
int32_t TOLVEAV_CALL ProcessWindowsMessage(uint32_t unused1, uint32_t unused2, uint32_t unused3);
void TOLVEAV_CALL GetVersionDetails(char* buffer, int32_t size);

}  // extern "C"
