#include "scanlog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "boundedtext.h"

namespace tolveav::scanlog {
namespace {

// The log stream. A host may close the plug-in, or initialise it anew,
// while scans on other threads still write lines, so every line is written
// under the lock, and the stream is replaced or taken for closing under it:
// no stream is closed while a line is being written to it. Without a log
// open, a line is dropped by the atomic test alone, without the lock.
platform::Lock g_lock;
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
    FILE* previous;
    {
        std::lock_guard<platform::Lock> lock(g_lock);
        previous = g_logFile.exchange(opened);
    }
    if (previous != nullptr) fclose(previous);
}

int CloseLog() {
    FILE* file;
    {
        std::lock_guard<platform::Lock> lock(g_lock);
        file = g_logFile.exchange(nullptr);
    }
    if (file == nullptr) return 0;
    return fclose(file) == 0 ? 0 : -1;
}

bool IsLogOpen() { return g_logFile.load() != nullptr; }

void WriteLogLine(const char* message) {
    if (g_logFile.load() == nullptr) return;
    platform::LocalTime now{};
    if (!g_clock.load()(now)) now = platform::LocalTime{1970, 1, 1, 0, 0, 0};
    std::lock_guard<platform::Lock> lock(g_lock);
    FILE* file = g_logFile.load();
    if (file == nullptr) return;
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
