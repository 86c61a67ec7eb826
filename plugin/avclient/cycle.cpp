#include "avclient/cycle.h"

#include <optional>

#include "avclient/limits.h"
#include "avservice.h"
#include "messages.h"
#include "platform/platform.h"
#include "scanlog.h"

namespace tolveav {

using platform::TcpClient;
using scanlog::WriteLogLine;
using scanlog::WriteLogLinef;

bool ConnectionPass(TcpClient& client, const ServerList& servers) {
    for (const ServerEntry& entry : servers) {
        if (client.Connect(entry.host.c_str(), entry.port, kScanConnectTimeoutMs)) return true;
    }
    WriteLogLinef(msg::kCouldNotConnect, client.LastError());
    return false;
}

RestartGate::Entry RestartGate::TryBegin(uint32_t notedGeneration) {
    if (busy_.exchange(true)) return Entry::kBusy;
    if (generation_.load() != notedGeneration) {
        busy_.store(false);
        return Entry::kDone;
    }
    return Entry::kRestart;
}

uint32_t RestartGate::End() {
    uint32_t generation = generation_.fetch_add(1) + 1;
    busy_.store(false);
    return generation;
}

namespace {

// The process's one gate: every copy of the cycle in this loaded library
// shares it.
RestartGate g_restarts;

}  // namespace

uint32_t SystemCycleServices::TickCount() { return platform::TickCountMs(); }
void SystemCycleServices::Sleep(uint32_t ms) { platform::SleepMs(ms); }
bool SystemCycleServices::Pass(TcpClient& client) { return ConnectionPass(client, servers_); }
uint32_t SystemCycleServices::FindServiceProcess() { return LookForServiceProcess(); }
bool SystemCycleServices::ServiceAgeMs(uint64_t& ageMs) { return ServiceProcessAge(ageMs); }
void SystemCycleServices::StopServiceProcess() { tolveav::StopServiceProcess(); }
void SystemCycleServices::StartServiceProcess() { tolveav::StartServiceProcess(baseDirectory_); }
RestartGate& SystemCycleServices::Restarts() { return g_restarts; }

namespace {

// One call's walk through the cycle. Periods are measured in whole seconds
// from a tick reading, with unsigned 32-bit arithmetic that stays right
// across the tick counter's wrap.
class Cycle {
public:
    Cycle(TcpClient& client, const ScannerSettings& settings, CycleServices& services)
        : client_(client), settings_(settings), services_(services), gate_(services.Restarts()) {}
    ~Cycle() { EndRestart(); }
    Cycle(const Cycle&) = delete;
    Cycle& operator=(const Cycle&) = delete;

    bool Run() {
        enum class State {
            kProcessCheck, kPass, kPeriodCheck, kRestartBegin, kOtherRestartWait,
            kEndWait, kEndCheck, kStartWait, kStartCheck,
        };
        callStart_ = services_.TickCount();
        periodStart_ = callStart_;
        periodLimit_ = static_cast<uint32_t>(settings_.connectwait);
        State state = State::kProcessCheck;
        for (;;) {
            switch (state) {
                case State::kProcessCheck:
                    noted_ = gate_.Generation();
                    if (SeenRunning()) {
                        state = State::kPass;
                    } else {
                        WriteLogLine(msg::kDaemonNotRunning);
                        state = State::kRestartBegin;
                    }
                    break;
                case State::kPass:
                    noted_ = gate_.Generation();
                    if (services_.Pass(client_)) return true;
                    state = State::kPeriodCheck;
                    break;
                case State::kPeriodCheck: {
                    uint32_t now = services_.TickCount();
                    if (PastBound(now)) return GiveUp();
                    if ((now - periodStart_) / 1000u <= periodLimit_ || HeldByStartUpWindow()) {
                        services_.Sleep(kWaitStepMs);
                        state = State::kPass;
                    } else {
                        state = State::kRestartBegin;
                    }
                    break;
                }
                case State::kRestartBegin: {
                    uint32_t now = services_.TickCount();
                    if (restarts_ == kMaxRestartsPerCall || PastBound(now)) return GiveUp();
                    ++restarts_;
                    ownGeneration_.reset();
                    heldGeneration_.reset();
                    periodStart_ = now;
                    periodLimit_ = static_cast<uint32_t>(settings_.startwait);
                    // Without `detectserver` the plug-in could see neither the
                    // service end nor when to start it again: it stops no
                    // service that it would not start again.
                    if (!settings_.autorestart || !settings_.detectserver) {
                        services_.Sleep(kRestartPauseMs);
                        state = State::kProcessCheck;
                        break;
                    }
                    switch (gate_.TryBegin(noted_)) {
                        case RestartGate::Entry::kRestart:
                            restarting_ = true;
                            WriteLogLine(msg::kRestarting);
                            services_.StopServiceProcess();
                            state = State::kEndWait;
                            break;
                        case RestartGate::Entry::kBusy:
                            state = State::kOtherRestartWait;
                            break;
                        case RestartGate::Entry::kDone:
                            state = State::kProcessCheck;
                            break;
                    }
                    break;
                }
                case State::kOtherRestartWait:
                    // Another call restarts the service: this one stops and
                    // starts nothing, and looks again once that restart has
                    // ended, whichever way. The other call's waits are bounded
                    // by `startwait`; this one's by the call's own bound.
                    if (!gate_.Busy()) {
                        state = State::kProcessCheck;
                        break;
                    }
                    WriteLogLine(msg::kWaitingForStart);
                    services_.Sleep(kWaitStepMs);
                    if (PastBound(services_.TickCount())) return GiveUp();
                    break;
                case State::kEndWait:
                    if (!SeenRunning()) {
                        state = State::kEndCheck;
                    } else if (WaitStep(msg::kWaitingForEnd, msg::kUnableToStop)) {
                        state = State::kEndCheck;
                    } else if (PastBound(services_.TickCount())) {
                        return GiveUp();
                    }
                    break;
                case State::kEndCheck:
                    if (SeenRunning()) return GiveUp();
                    services_.StartServiceProcess();
                    state = State::kStartWait;
                    break;
                case State::kStartWait:
                    if (SeenRunning()) {
                        state = State::kStartCheck;
                    } else if (WaitStep(msg::kWaitingForStart, msg::kUnableToStart)) {
                        state = State::kStartCheck;
                    } else if (PastBound(services_.TickCount())) {
                        return GiveUp();
                    }
                    break;
                case State::kStartCheck:
                    EndRestart();
                    if (!SeenRunning()) return GiveUp();
                    state = State::kProcessCheck;
                    break;
            }
        }
    }

private:
    // Every look asks afresh; with `detectserver` off the service always counts as running.
    bool SeenRunning() { return !settings_.detectserver || services_.FindServiceProcess() != 0; }

    // One 100 ms step of a wait; true when the wait has run past `startwait`
    // and gives up.
    bool WaitStep(const char* line, const char* giveUpLine) {
        WriteLogLine(line);
        uint32_t elapsed = (services_.TickCount() - periodStart_) / 1000u;
        services_.Sleep(kWaitStepMs);
        if (elapsed > static_cast<uint32_t>(settings_.startwait)) {
            WriteLogLine(giveUpLine);
            return true;
        }
        return false;
    }

    // A service loads its signatures before it listens, which may take
    // longer than any period: one started no more than `startwait` whole
    // seconds ago may still be coming up, and stopping it would only begin
    // the wait anew. Its age is the process's own, so a service that the
    // system or an administrator started is spared as much as one that the
    // plug-in started. A call whose own restart began the period waits for
    // the service that it started no longer than the period, as it always
    // has; a service that has ended is not waited for.
    bool InStartUpWindow() {
        if (!settings_.autorestart || !settings_.detectserver) return false;
        if (ownGeneration_ == gate_.Generation()) return false;
        uint64_t ageMs = 0;
        return services_.ServiceAgeMs(ageMs) && ageMs / 1000u <= static_cast<uint32_t>(settings_.startwait);
    }

    // Whether a period that is over goes on with passes all the same: while
    // the service is in its start-up window, unless a restart has ended
    // since the period ran out. That restart counts as one of the call's
    // own, as any restart that the call waited for does, so that a call
    // held while others restart the service again and again still ends
    // within its bound.
    bool HeldByStartUpWindow() {
        if (!heldGeneration_) heldGeneration_ = noted_;
        if (gate_.Generation() != *heldGeneration_) {
            noted_ = *heldGeneration_;
            return false;
        }
        return InStartUpWindow();
    }

    bool PastBound(uint32_t now) const { return now - callStart_ >= kMaxCallMs; }

    // Opens the gate again once this call's restart has ended, whichever way.
    void EndRestart() {
        if (!restarting_) return;
        restarting_ = false;
        ownGeneration_ = gate_.End();
    }

    bool GiveUp() {
        EndRestart();
        WriteLogLine(msg::kPermanentError);
        return false;
    }

    TcpClient& client_;
    const ScannerSettings& settings_;
    CycleServices& services_;
    RestartGate& gate_;
    uint32_t callStart_ = 0;
    uint32_t periodStart_ = 0;
    uint32_t periodLimit_ = 0;
    int restarts_ = 0;
    uint32_t noted_ = 0;       // the gate's generation at the last look or pass
    bool restarting_ = false;  // this call holds the gate
    // Set when this call's own restart began the period: the generation
    // with which that restart ended.
    std::optional<uint32_t> ownGeneration_;
    // Set while the period is over but the start-up window holds the call:
    // the gate's generation when the period ran out.
    std::optional<uint32_t> heldGeneration_;
};

}  // namespace

bool ObtainConnection(TcpClient& client, const ScannerSettings& settings, CycleServices& services) {
    return Cycle(client, settings, services).Run();
}

}  // namespace tolveav
