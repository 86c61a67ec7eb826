// The scanner plug-in interface, version 1: the thirteen functions that the
// host calls. Hosts include this header too.
#pragma once

#include <cstdint>

#include "hostinterface.h"
#include "platform/api.h"

extern "C" {

// Names are copied and *outValue zeroed before anything else. Returns 1 when version is not 1,
// after logging it; the start's error code when the service had to be started; otherwise 0.
int32_t TOLVEAV_CALL InitializeScanner(int32_t version, char* shortName, char* displayName,
                                       int32_t* outValue, const char* baseDirectory);
int32_t TOLVEAV_CALL CloseScanner();
int32_t TOLVEAV_CALL InitializeInstance(uint32_t unused);
void TOLVEAV_CALL CloseInstance(uint32_t unused);
// Only 1001, meaning no service was reached, counts as fatal.
int32_t TOLVEAV_CALL IsFatalError(uint32_t code);
// Sizes of 0 or below write nothing; codes other than 1001 and 1002 read as "Error <code>".
void TOLVEAV_CALL GetErrorText(uint32_t code, char* buffer, int32_t size);
// An item of size 0 returns 1 without being sent anywhere.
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
