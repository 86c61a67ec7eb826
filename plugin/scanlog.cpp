#include "scanlog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "boundedtext.h"

namespace tolveav::scanlog {
namespace {

// The log stream. The host opens and closes the log outside its scans, so
// the pointer needs no lock; it is atomic so that readers on other threads
// see a whole value.
std::atomic<FILE*> g_logFile{nullptr};
std::atomic<Clock> g_clock{&platform::CurrentLocalTime};

}  // namespace

void OpenLog(const char* logfileValue, const char* baseDirectory) {
    char defaultPath[kPathSize];
    const char* path = logfileValue;
    if (logfileValue[0] == '\0') {
        FormatBounded(defaultPath, sizeof defaultPath, "%s%ctolveav.log", baseDirectory,
                      platform::kPathSeparator);
        // Without a `logfile` value the log exists only where an administrator
        // has created the file.
        if (!platform::FileExists(defaultPath)) return;
        path = defaultPath;
    }
    // Text mode: on Windows every line feed is stored as CR LF.
    FILE* opened = fopen(path, "at");
    FILE* previous = g_logFile.exchange(opened);
    if (previous != nullptr) fclose(previous);
}

int CloseLog() {
    FILE* file = g_logFile.exchange(nullptr);
    if (file == nullptr) return 0;
    return fclose(file) == 0 ? 0 : -1;
}

bool IsLogOpen() { return g_logFile.load() != nullptr; }

void WriteLogLine(const char* message) {
    FILE* file = g_logFile.load();
    if (file == nullptr) return;
    platform::LocalTime now{};
    if (!g_clock.load()(now)) now = platform::LocalTime{1970, 1, 1, 0, 0, 0};
    // One formatted write, so that the stream's own lock keeps lines of
    // concurrent scans whole.
    fprintf(file, "%d/%d/%d %d:%02d:%02d: %s\n", now.year, now.month, now.day, now.hour,
            now.minute, now.second, message);
    fflush(file);
}

void WriteLogLinef(const char* format, ...) {
    if (g_logFile.load() == nullptr) return;
    char message[kMessageSize];
    va_list args;
    va_start(args, format);
    int written = vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (written < 0) message[0] = '\0';
    WriteLogLine(message);
}

void SetClockForTesting(Clock clock) {
    g_clock.store(clock != nullptr ? clock : &platform::CurrentLocalTime);
}

}  // namespace tolveav::scanlog
