// What a child process does the same way on every system: one child at a
// time, and killed when the object goes.
#include "sys/processes.h"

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
    if (!Launch(program, args, workingDirectory, outputFile)) return false;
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
