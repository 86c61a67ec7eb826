// The exported scanner plug-in interface and the process-wide state that
// initialisation writes and every other call reads.
#include "exports.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "avclient/cycle.h"
#include "avclient/scan.h"
#include "avclient/versionquery.h"
#include "avservice.h"
#include "boundedtext.h"
#include "messages.h"
#include "platform/platform.h"
#include "scanlog.h"
#include "settings.h"

namespace {

using namespace tolveav;

// What initialisation puts in force: the base folder, the settings and the
// server list, never changed once published. A host may initialise the
// plug-in anew while calls run on other threads, so each call takes the
// state in force as it begins and keeps it, whole, to its end; a later
// initialisation publishes a new one beside it, and the last call to hold
// the old one frees it.
struct State {
    char baseDirectory[kPathSize] = "";  // BaseDirectory
    ScannerSettings settings;
    ServerList servers;
};

class StateInForce {
public:
    std::shared_ptr<const State> Get() {
        std::lock_guard<platform::Lock> lock(lock_);
        if (state_ != nullptr) return state_;
        // Before the first initialisation, the built-in state: shared
        // without an owner, so that nothing is allocated.
        return std::shared_ptr<const State>(std::shared_ptr<const State>(), &builtIn_);
    }
    void Publish(std::shared_ptr<const State> state) {
        std::lock_guard<platform::Lock> lock(lock_);
        state_.swap(state);
    }  // The state replaced is released here, outside the lock.

private:
    platform::Lock lock_;
    std::shared_ptr<const State> state_;
    const State builtIn_{};
};

StateInForce g_state;
// One initialisation or close at a time, each whole.
platform::Lock g_lifecycle;

}  // namespace

extern "C" {

int32_t TOLVEAV_CALL InitializeScanner(int32_t version, char* shortName, char* displayName,
                                       int32_t* outValue, const char* baseDirectory) {
    CopyBounded(shortName, kShortNameSize, msg::kShortName);
    CopyBounded(displayName, kDisplayNameSize, msg::kDisplayName);
    *outValue = 0;
    std::lock_guard<platform::Lock> lifecycle(g_lifecycle);

    std::shared_ptr<const State> current = g_state.Get();
    char base[kPathSize];
    CopyBounded(base, sizeof base, baseDirectory);
    ScannerSettings settings = current->settings;
    char logfile[kPathSize];
    LoadScannerSettings(base, settings, logfile);
    try {
        auto next = std::make_shared<State>();
        memcpy(next->baseDirectory, base, sizeof base);
        next->settings = settings;
        next->servers = current->servers;
        try {
            BuildServerList(settings.servers, next->servers);
        } catch (const std::bad_alloc&) {
            // Out of memory: keep the entries appended so far and go on.
        }
        g_state.Publish(std::move(next));
    } catch (const std::bad_alloc&) {
        // Out of memory: the state in force stays; this call goes on with
        // what it has read.
    }
    scanlog::OpenLog(logfile, base);

    if (version != kInterfaceVersion) {
        scanlog::WriteLogLinef(msg::kApiVersionMismatch, version, kInterfaceVersion);
        return 1;
    }
    // The service is started here only when the plug-in may look for it.
    if (settings.autostart && settings.detectserver && LookForServiceProcess() == 0) {
        return StartServiceProcess(base);
    }
    return 0;
}

int32_t TOLVEAV_CALL CloseScanner() {
    std::lock_guard<platform::Lock> lifecycle(g_lifecycle);
    return scanlog::CloseLog();
}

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
        std::shared_ptr<const State> state = g_state.Get();
        SystemCycleServices services(state->baseDirectory, state->servers);
        return ScanItem(state->settings, *request, result, errorCode, services);
    } catch (const std::bad_alloc&) {
        // Out of memory mid-scan: the item is not judged.
        *errorCode = kErrorCommunicate;
        return 0;
    }
}

int32_t TOLVEAV_CALL DoUpdate(uint32_t, uint32_t, uint32_t, uint32_t) { return 1; }

int32_t TOLVEAV_CALL DoSimpleUpdate(char* title, char* message) {
    std::shared_ptr<const State> state = g_state.Get();
    return RunUpdate(state->baseDirectory, title, message);
}

int32_t TOLVEAV_CALL UnloadScanner() { return 1; }

int32_t TOLVEAV_CALL ReloadScanner() { return 1; }

int32_t TOLVEAV_CALL ProcessWindowsMessage(uint32_t, uint32_t, uint32_t) { return 0; }

void TOLVEAV_CALL GetVersionDetails(char* buffer, int32_t size) {
    try {
        std::shared_ptr<const State> state = g_state.Get();
        QueryVersion(state->servers, buffer, size);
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
