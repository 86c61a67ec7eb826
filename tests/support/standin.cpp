/*
 * Holds the folder of the service and updater executables in one global string, and starts the
 * service on a port the system picks. Start puts port=0 and a port file in the object's own
 * TempDir ahead of the caller's settings, then checks every 10 ms until the file holds a port, the
 * child ends, or waitMs runs out. Stop kills the child and clears the port.
 */
#include "standin.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tolveav::test {

namespace {

std::string g_standinDir;

}  // namespace

void SetStandinDir(const std::string& path) { g_standinDir = path; }
const std::string& StandinDir() { return g_standinDir; }
std::string StandinServicePath() { return g_standinDir + "/tolveav.exe"; }
std::string StandinUpdaterPath() { return g_standinDir + "/tolveavu.exe"; }

std::string EicarTestString() {
    std::string text = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-";
    text += "STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    return text;
}

bool StandinService::Start(const std::vector<std::string>& settings, const std::string& workingDirectory,
                           uint32_t waitMs) {
    // Stopping first means a second Start replaces a running child instead of failing on it.
    Stop();
    if (g_standinDir.empty()) {
        error_ = "run with --standin-dir=PATH";
        return false;
    }
    std::string portFile = dir_.file("port");
    // The file is removed first, so a port written by an earlier start is not read as this one's.
    std::remove(portFile.c_str());
    std::vector<std::string> args{"port=0", "portfile=" + portFile};
    args.insert(args.end(), settings.begin(), settings.end());
    if (!process_.Start(StandinServicePath(), args, workingDirectory)) {
        error_ = process_.error();
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        // The service renames the finished file into place, so what exists is whole.
        std::string text = ReadFile(portFile);
        if (!text.empty()) {
            // strtoul reads the leading digits, so text with no number gives 0, which is refused
            // like port 0; anything over 65535 cannot be a port.
            unsigned long value = std::strtoul(text.c_str(), nullptr, 10);
            if (value == 0 || value > 65535) {
                error_ = "bad port file: " + text;
                Stop();
                return false;
            }
            port_ = static_cast<uint16_t>(value);
            return true;
        }
        if (!process_.IsRunning()) {
            // The child has already ended here, so no Stop is needed and Wait returns its exit
            // code.
            error_ = "tolveav.exe ended with " + std::to_string(process_.Wait()) + " before listening";
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            error_ = "tolveav.exe did not listen within " + std::to_string(waitMs) + " ms";
            Stop();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void StandinService::Stop() {
    process_.Kill();
    port_ = 0;
}

}  // namespace tolveav::test
