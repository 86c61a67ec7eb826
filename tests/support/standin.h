// The project's stand-in AV service (tolveav.exe) and updater (tolveavu.exe)
// for tests: where they are, and a service started on a free loopback port.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sys/processes.h"
#include "testsupport.h"

namespace tolveav::test {

// The folder holding tolveav.exe and tolveavu.exe, from the command line's
// --standin-dir=PATH.
void SetStandinDir(const std::string& path);
const std::string& StandinDir();
std::string StandinServicePath();
std::string StandinUpdaterPath();

// The standard EICAR test string, put together at run time so that no
// source or program of the project holds it whole.
std::string EicarTestString();
// The harmless marker that the stand-in reports as Tolveav.Test.Signature.
inline constexpr char kTestSignature[] = "TOLVEAV-TEST-SIGNATURE";

// A running tolveav.exe on a port of the system's choosing, killed when the
// object goes.
class StandinService {
public:
    StandinService() = default;
    ~StandinService() { Stop(); }
    StandinService(const StandinService&) = delete;
    StandinService& operator=(const StandinService&) = delete;

    // Starts the service with port=0 and a port file, then the given
    // key=value settings (later ones win), in workingDirectory when one is
    // given; waits up to waitMs for it to listen. False, with error() saying
    // why, when it does not.
    bool Start(const std::vector<std::string>& settings = {}, const std::string& workingDirectory = "",
               uint32_t waitMs = 10000);
    void Stop();
    bool IsRunning() { return process_.IsRunning(); }

    uint16_t port() const { return port_; }
    const std::string& error() const { return error_; }

private:
    TempDir dir_;
    sys::Child process_;
    uint16_t port_ = 0;
    std::string error_;
};

}  // namespace tolveav::test
