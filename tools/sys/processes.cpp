// What a child process does the same way on every system: one child at a
// time, killed when the object goes, and a start that the system failed on
// its own made again.
#include "sys/processes.h"

#include <cstdio>

namespace tolveav::sys {

Child::~Child() {
    Kill();
    Forget();
}

bool Child::Start(const std::string& program, const std::vector<std::string>& args,
                  const std::string& workingDirectory, const std::string& outputFile) {
    if (IsRunning()) {
        error_ = "a child is still running";
        return false;
    }
    Forget();
    for (int attempt = 1;; ++attempt) {
        uint32_t code = Launch(program, args, workingDirectory, outputFile);
        if (code == 0) break;
        if (code != kStartFailureOfItsOwn || attempt == kStartAttempts) return false;
        std::printf("[ retried  ] %s, a failure of the system's own: starting it again (attempt %d of %d)\n",
                    error_.c_str(), attempt + 1, kStartAttempts);
        std::fflush(stdout);
    }
    done_ = false;
    exitCode_ = -1;
    return true;
}

bool Child::IsRunning() {
    Wait(0);
    return child_ != kNone && !done_;
}

void Child::Kill() {
    if (IsRunning()) Terminate();
    Wait();
}

}  // namespace tolveav::sys
