// The retry and restart cycle around a scan's connection: connection passes
// over the server list for a period, the restart of the local AV service
// when a period ends without a connection (unless the service started so
// recently that it may still be loading), and the bound that ends every
// call: three starts of the service, whoever made them.
#pragma once

#include <atomic>
#include <cstdint>

#include "avservice.h"
#include "platform/tcpclient.h"
#include "settings.h"

namespace tolveav {

// One restart of the AV service at a time in the process. Concurrent scans
// that cannot connect would otherwise each restart it: one call's stop ends
// the service that another has just started, and one call's End check meets
// another's new service and gives up. A call that needs a restart while
// another runs one waits for that one instead; a call whose need arose
// before a restart finished makes its passes again instead of restarting.
class RestartGate {
public:
    // Counts the restarts that have ended, well or not. A call notes it each
    // time it looks at the service or begins a pass.
    uint32_t Generation() const { return generation_.load(); }
    bool Busy() const { return busy_.load(); }

    enum class Entry {
        kRestart,  // this call restarts the service, and must call End()
        kBusy,     // another call is restarting it now
        kDone,     // a restart has ended since the generation the call noted
    };
    Entry TryBegin(uint32_t notedGeneration);
    void End();

private:
    std::atomic<bool> busy_{false};
    std::atomic<uint32_t> generation_{0};
};

// What the retry and restart cycle needs from the system. The plug-in uses
// the real clock, connections and process services; tests substitute their
// own to walk the cycle without waiting.
class CycleServices {
public:
    virtual ~CycleServices() = default;
    virtual uint32_t TickCount() = 0;
    virtual void Sleep(uint32_t ms) = 0;
    // One connection pass over the server list (see ConnectionPass).
    virtual bool Pass(platform::TcpClient& client) = 0;
    // Non-zero while a service process runs: a fresh look each call.
    virtual uint32_t FindServiceProcess() = 0;
    // The running service process, with when it was created: a fresh look
    // each call; false when none runs or its creation time cannot be told.
    virtual bool LookAtService(ServiceProcess& service) = 0;
    virtual void StopServiceProcess() = 0;
    virtual void StartServiceProcess() = 0;
    // The process's one gate for restarts.
    virtual RestartGate& Restarts() = 0;
};

// The system's services, starting the service from baseDirectory's plug-in
// folder and passing over servers.
class SystemCycleServices : public CycleServices {
public:
    SystemCycleServices(const char* baseDirectory, const ServerList& servers)
        : baseDirectory_(baseDirectory), servers_(servers) {}
    uint32_t TickCount() override;
    void Sleep(uint32_t ms) override;
    bool Pass(platform::TcpClient& client) override;
    uint32_t FindServiceProcess() override;
    bool LookAtService(ServiceProcess& service) override;
    void StopServiceProcess() override;
    void StartServiceProcess() override;
    RestartGate& Restarts() override;

private:
    const char* baseDirectory_;
    const ServerList& servers_;
};

// Every call ends. Once its first period has run out, a call counts the
// service's starts, whoever made them: its own restart, another call's, or
// something else's (a service process not seen before). After this many it
// restarts the service no more: it goes on with its passes for the rest of
// the last start's `startwait`, then gives up with the permanent error.
// With `autorestart` or `detectserver` off, where the plug-in starts
// nothing, each period after the first counts as a start. And no call runs
// longer than kMaxCallMs.
inline constexpr int kMaxRestartsPerCall = 3;
inline constexpr uint32_t kMaxCallMs = 60u * 60u * 1000u;
// Pause after a restart that stopped nothing (`autorestart` or
// `detectserver` off), so that the cycle never spins.
inline constexpr uint32_t kRestartPauseMs = 100;
// One step of a wait for the service, and the pause between two passes of a
// period: a pass that reaches nothing is not followed at once by another,
// which would spin a core and write a log line for every refused attempt.
inline constexpr uint32_t kWaitStepMs = 100;

// One connection pass: tries every entry of the list in order, 1000 ms each,
// and stops at the first that connects. A pass that connects nowhere logs the
// client's last error and returns false.
bool ConnectionPass(platform::TcpClient& client, const ServerList& servers);

// The retry and restart cycle: obtains the scan's connection (true), or
// gives up with the permanent-error line logged (false).
bool ObtainConnection(platform::TcpClient& client, const ScannerSettings& settings,
                      CycleServices& services);

}  // namespace tolveav
