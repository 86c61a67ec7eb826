// Supervision of the local AV service process (found by its image name,
// started from the plug-in folder, stopped by termination) and the run of
// its update program.
#pragma once

#include <cstdint>

#include "boundedtext.h"
#include "platform/process.h"

namespace tolveav {

// The file name by which the service is found among the running processes.
inline constexpr char kServiceImageName[] = "tolveav.exe";
inline constexpr char kUpdateProgramName[] = "tolveavu.exe";
// How long a stop waits for the terminated service to be gone.
inline constexpr uint32_t kStopWaitMs = 1000;

// True when the last component of imagePath is tolveav.exe, in any letter case.
bool IsServiceImage(const char* imagePath);

// "<base>\plugins\tolveav": the folder of the service and its update program.
void FormPluginFolder(const char* baseDirectory, char (&folder)[kMessageSize]);

// The id of the first running service process in the system's order, or 0:
// a walk through the whole list of processes.
uint32_t FindServiceProcess();

// Whether a service process runs now: the id of one, or 0. It first asks
// the system afresh about the process that the last look or walk found,
// opened with the same rights and its image name checked again, so that an
// id now reused by another program does not pass; only when that one is gone
// does it walk the list. The remembered id is a hint for where to ask, never
// an answer: with the service running, a look costs one process's query
// instead of one for every process listed before it.
uint32_t LookForServiceProcess();

// One service process as a look found it: its id, and when it was created
// and how long ago, in milliseconds. Id and creation time together name one
// process for good.
struct ServiceProcess {
    uint32_t id = 0;
    platform::ProcessStart start;
    bool SameAs(const ServiceProcess& other) const {
        return id == other.id && start.createdMs == other.start.createdMs;
    }
};

// The service process that runs now, as LookForServiceProcess finds it;
// false when none runs or the system cannot tell when it was created.
bool LookAtServiceProcess(ServiceProcess& service);

// Sets the remembered id, as if a look had found that process.
void RememberServiceProcessForTesting(uint32_t processId);

// Starts the service from the plug-in folder without waiting for it: 0, or
// the system's error code of the failed start.
int32_t StartServiceProcess(const char* baseDirectory);

// Terminates the first service process that a search finds.
void StopServiceProcess();

// What the update run needs from the system. The plug-in uses the platform's
// calls; tests substitute their own.
class UpdateServices {
public:
    virtual ~UpdateServices() = default;
    // As platform::RunToEnd.
    virtual int32_t RunToEnd(const char* program, const char* workingDirectory, uint32_t& exitCode) = 0;
    virtual void DeleteFileAt(const char* path) = 0;
};

// Runs the update program and waits for it. 1 when it ended with exit code 0,
// or when a run is already under way (nothing is run then); otherwise 0, with
// the mirror file deleted and the failure told in title (255 bytes) and
// message (4000 bytes): the exit code, or the system's error code of a
// failed start or of an exit code that could not be read. A run counts as
// under way until all of that is done.
int32_t RunUpdate(const char* baseDirectory, char* title, char* message);
int32_t RunUpdate(const char* baseDirectory, char* title, char* message, UpdateServices& services);

}  // namespace tolveav
