// The exported scanner plug-in interface and the process-wide state that
// initialisation writes and every other call reads.
#include "exports.h"

#include <atomic>
#include <cstring>
#include <new>

#include "avclient/cycle.h"
#include "avclient/scan.h"
#include "avclient/versionquery.h"
#include "avservice.h"
#include "boundedtext.h"
#include "messages.h"
#include "scanlog.h"
#include "settings.h"

namespace {

using namespace tolveav;

// Written by InitializeScanner only; the host calls it before anything else
// and never while other calls run, so readers take no lock.
char g_baseDirectory[kPathSize];  // BaseDirectory
ScannerSettings g_settings;
ServerList g_serverList;

}  // namespace

extern "C" {

int32_t TOLVEAV_CALL InitializeScanner(int32_t version, char* shortName, char* displayName,
                                       int32_t* outValue, const char* baseDirectory) {
    CopyBounded(shortName, kShortNameSize, msg::kShortName);
    CopyBounded(displayName, kDisplayNameSize, msg::kDisplayName);
    *outValue = 0;
    CopyBounded(g_baseDirectory, sizeof g_baseDirectory, baseDirectory);

    char logfile[kPathSize];
    LoadScannerSettings(g_baseDirectory, g_settings, logfile);
    try {
        BuildServerList(g_settings.servers, g_serverList);
    } catch (const std::bad_alloc&) {
        // Out of memory: keep the entries appended so far and go on.
    }
    scanlog::OpenLog(logfile, g_baseDirectory);

    if (version != kInterfaceVersion) {
        scanlog::WriteLogLinef(msg::kApiVersionMismatch, version, kInterfaceVersion);
        return 1;
    }
    // The service is started here only when the plug-in may look for it.
    if (g_settings.autostart && g_settings.detectserver && LookForServiceProcess() == 0) {
        return StartServiceProcess(g_baseDirectory);
    }
    return 0;
}

int32_t TOLVEAV_CALL CloseScanner() { return scanlog::CloseLog(); }

int32_t TOLVEAV_CALL InitializeInstance(uint32_t) { return 0; }

void TOLVEAV_CALL CloseInstance(uint32_t) {}

int32_t TOLVEAV_CALL IsFatalError(uint32_t code) { return code == kErrorConnect ? 1 : 0; }

void TOLVEAV_CALL GetErrorText(uint32_t code, char* buffer, int32_t size) {
    // A negative size is no size: nothing is written.
    if (size <= 0) return;
    if (code == kErrorConnect) {
        CopyBounded(buffer, static_cast<size_t>(size), msg::kErrorConnecting);
    } else if (code == kErrorCommunicate) {
        CopyBounded(buffer, static_cast<size_t>(size), msg::kErrorCommunicating);
    } else {
        FormatBounded(buffer, static_cast<size_t>(size), msg::kErrorCode,
                      static_cast<unsigned long>(code));
    }
}

int32_t TOLVEAV_CALL ScanFile(uint32_t, const ScanRequest* request, ScanResult* result,
                              int32_t* errorCode, uint32_t, uint32_t) {
    scanlog::WriteLogLinef(msg::kScanFile, request->name,
                           static_cast<unsigned long>(request->size));
    if (request->size == 0) return 1;
    try {
        SystemCycleServices services(g_baseDirectory, g_serverList);
        return ScanItem(g_settings, *request, result, errorCode, services);
    } catch (const std::bad_alloc&) {
        // Out of memory mid-scan: the item is not judged.
        *errorCode = kErrorCommunicate;
        return 0;
    }
}

int32_t TOLVEAV_CALL DoUpdate(uint32_t, uint32_t, uint32_t, uint32_t) { return 1; }

int32_t TOLVEAV_CALL DoSimpleUpdate(char* title, char* message) {
    return RunUpdate(g_baseDirectory, title, message);
}

int32_t TOLVEAV_CALL UnloadScanner() { return 1; }

int32_t TOLVEAV_CALL ReloadScanner() { return 1; }

int32_t TOLVEAV_CALL ProcessWindowsMessage(uint32_t, uint32_t, uint32_t) { return 0; }

void TOLVEAV_CALL GetVersionDetails(char* buffer, int32_t size) {
    try {
        QueryVersion(g_serverList, buffer, size);
    } catch (const std::bad_alloc&) {
        // Out of memory: the host's buffer keeps what it held.
    }
}

}  // extern "C"

TOLVEAV_EXPORT_AS(InitializeScanner, INITIALIZESCANNER)
TOLVEAV_EXPORT_AS(CloseScanner, CLOSESCANNER)
TOLVEAV_EXPORT_AS(InitializeInstance, INITIALIZEINSTANCE)
TOLVEAV_EXPORT_AS(CloseInstance, CLOSEINSTANCE)
TOLVEAV_EXPORT_AS(IsFatalError, ISFATALERROR)
TOLVEAV_EXPORT_AS(GetErrorText, GETERRORTEXT)
TOLVEAV_EXPORT_AS(ScanFile, SCANFILE)
TOLVEAV_EXPORT_AS(DoUpdate, DOUPDATE)
TOLVEAV_EXPORT_AS(DoSimpleUpdate, DOSIMPLEUPDATE)
TOLVEAV_EXPORT_AS(UnloadScanner, UNLOADSCANNER)
TOLVEAV_EXPORT_AS(ReloadScanner, RELOADSCANNER)
TOLVEAV_EXPORT_AS(ProcessWindowsMessage, PROCESSWINDOWSMESSAGE)
TOLVEAV_EXPORT_AS(GetVersionDetails, GETVERSIONDETAILS)
