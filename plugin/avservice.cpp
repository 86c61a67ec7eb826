#include "avservice.h"

#include <atomic>
#include <cstring>

#include "hostinterface.h"
#include "messages.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "scanlog.h"

namespace tolveav {
namespace {

using platform::kPathSeparator;
using scanlog::WriteLogLine;

// Set while the update program runs; taken with one atomic exchange so that
// two calls arriving together cannot both start it.
std::atomic<bool> g_updateInProgress{false};

// The service process that the last look or walk found, or 0.
std::atomic<uint32_t> g_lastFound{0};

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

void FormProgramPath(const char (&folder)[kMessageSize], const char* name,
                     char (&path)[kMessageSize]) {
    FormatBounded(path, sizeof path, "%s%c%s", folder, kPathSeparator, name);
}

}  // namespace

bool IsServiceImage(const char* imagePath) {
    const char* last = strrchr(imagePath, kPathSeparator);
    if (last == nullptr) return false;
    const char* name = last + 1;
    size_t i = 0;
    for (; kServiceImageName[i] != '\0'; ++i) {
        if (LowerAscii(name[i]) != kServiceImageName[i]) return false;
    }
    return name[i] == '\0';
}

void FormPluginFolder(const char* baseDirectory, char (&folder)[kMessageSize]) {
    FormatBounded(folder, sizeof folder, "%s%cplugins%ctolveav", baseDirectory, kPathSeparator,
                  kPathSeparator);
}

uint32_t FindServiceProcess() {
    uint32_t found = platform::FindProcess(&IsServiceImage);
    g_lastFound.store(found);
    return found;
}

uint32_t LookForServiceProcess() {
    uint32_t last = g_lastFound.load();
    if (last != 0 && platform::ProcessMatches(last, &IsServiceImage)) return last;
    return FindServiceProcess();
}

bool LookAtServiceProcess(ServiceProcess& service) {
    service.id = g_lastFound.load();
    if (service.id != 0 && platform::ProcessStartOf(service.id, &IsServiceImage, service.start)) return true;
    service.id = FindServiceProcess();
    return service.id != 0 && platform::ProcessStartOf(service.id, &IsServiceImage, service.start);
}

void RememberServiceProcessForTesting(uint32_t processId) { g_lastFound.store(processId); }

int32_t StartServiceProcess(const char* baseDirectory) {
    char folder[kMessageSize];
    char program[kMessageSize];
    FormPluginFolder(baseDirectory, folder);
    FormProgramPath(folder, kServiceImageName, program);
    WriteLogLine(msg::kStarting);
    int32_t error = platform::StartProcess(program, folder);
    if (error != 0) scanlog::WriteLogLinef(msg::kErrorStarting, error);
    return error;
}

void StopServiceProcess() {
    WriteLogLine(msg::kStopping);
    uint32_t id = FindServiceProcess();
    if (id == 0) {
        WriteLogLine(msg::kCouldNotFind);
        return;
    }
    {
        platform::ProcessToEnd process;
        if (!process.Open(id)) return;
        WriteLogLine(msg::kTerminated);
        process.Terminate();
        process.WaitForEnd(kStopWaitMs);
    }
    WriteLogLine(msg::kEnded);
}

int32_t RunUpdate(const char* baseDirectory, char* title, char* message, UpdateServices& services) {
    if (g_updateInProgress.exchange(true)) return 1;
    // Cleared when the whole run is over, its clean-up after a failure
    // included: a run that began before the mirror file was deleted would
    // lose the file of its own run.
    struct ClearWhenDone {
        ~ClearWhenDone() { g_updateInProgress.store(false); }
    } clearWhenDone;

    char folder[kMessageSize];
    char program[kMessageSize];
    FormPluginFolder(baseDirectory, folder);
    FormProgramPath(folder, kUpdateProgramName, program);
    uint32_t status = 0;
    int32_t error = services.RunToEnd(program, folder, status);
    if (error != 0) status = static_cast<uint32_t>(error);
    if (status == 0) return 1;

    // A failed update may have left a bad mirror list behind: drop it so
    // that the next run starts afresh.
    char mirrors[kMessageSize];
    FormatBounded(mirrors, sizeof mirrors, "%s%cdb%cmirrors.dat", folder, kPathSeparator,
                  kPathSeparator);
    services.DeleteFileAt(mirrors);
    CopyBounded(title, kUpdateTitleSize, msg::kUpdateFailedTitle);
    FormatBounded(message, kUpdateMessageSize, msg::kUpdateFailedMessage,
                  static_cast<unsigned long>(status));
    return 0;
}

int32_t RunUpdate(const char* baseDirectory, char* title, char* message) {
    struct System : UpdateServices {
        int32_t RunToEnd(const char* program, const char* workingDirectory, uint32_t& exitCode) override {
            return platform::RunToEnd(program, workingDirectory, exitCode);
        }
        void DeleteFileAt(const char* path) override { platform::DeleteFileAt(path); }
    } system;
    return RunUpdate(baseDirectory, title, message, system);
}

}  // namespace tolveav
