// The stream-scan client: a scan's connection to the AV service, the
// "zINSTREAM" exchange and the judgement of the reply; and the version query.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exports.h"
#include "platform/tcpclient.h"
#include "settings.h"

namespace tolveav {

// The plug-in's own version, shown in the version text.
inline constexpr char kPluginVersion[] = "1.0.12";

// Limits of the exchange with the AV service.
inline constexpr uint32_t kScanConnectTimeoutMs = 1000;
inline constexpr uint32_t kVersionConnectTimeoutMs = 20000;
inline constexpr uint32_t kIdleLimitMs = 20000;
inline constexpr uint32_t kCloseWaitMs = 200;
// Longest reply read from the service; a longer one without its closing NUL
// byte counts as a failed read, so that a misbehaving service cannot make
// the plug-in's memory grow.
inline constexpr size_t kMaxReplyLength = 64 * 1024;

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
    void StopServiceProcess() override;
    void StartServiceProcess() override;
    RestartGate& Restarts() override;

private:
    const char* baseDirectory_;
    const ServerList& servers_;
};

// Every call ends: the cycle gives up with the permanent error when a period
// ends after this many restarts (periods that a restart began), or when this
// long has passed since the call began, whichever comes first.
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

// How a reply is judged.
enum class Verdict {
    kClean,       // result 1, nothing written
    kFound,       // result 1, ScanResult filled with the threat
    kUnexpected,  // result 0, error 1003
};
struct Judgement {
    Verdict verdict;
    std::string_view threat;  // for kFound: the threat's name (may be empty)
};
Judgement JudgeReply(std::string_view reply);

// Records a find for the host: the item's name (at most 255 characters, read
// no further) and the threat's name (at most 49) written into the details
// buffer, each with its NUL, then infected set to 1; no other byte is
// written. Needs no memory, so it cannot stop halfway.
void WriteFind(const ScanRequest& request, std::string_view threat, ScanResult* result) noexcept;

// Streams the item over a connected client and judges the reply; returns
// the scan's result and writes the records as the host expects.
int32_t StreamExchange(platform::TcpClient& client, bool encrypt, const ScanRequest& request,
                       ScanResult* result, int32_t* errorCode);

// The whole of ScanFile after its entry line and the empty-item answer.
int32_t ScanItem(const ScannerSettings& settings, const ScanRequest& request, ScanResult* result,
                 int32_t* errorCode, CycleServices& services);

// Splits a version reply at "/", where double quotes protect a stretch and a
// backslash protects the next character; both stay in the parts. An empty
// reply gives no parts.
std::vector<std::string> SplitVersionReply(std::string_view reply);

// The engine line of the version text for a reply that was read.
std::string EngineText(std::string_view reply);

// Asks the first server for its version and writes the two-line version
// text into the host's buffer, cut to size - 1 bytes so that its last byte
// is never written. A size below 2 writes nothing.
void QueryVersion(const ServerList& servers, char* buffer, int32_t size);

// The version text's last step: the plug-in's version and the engine line,
// written into the host's buffer as QueryVersion describes.
void WriteVersionText(const char* engine, char* buffer, int32_t size);

}  // namespace tolveav
