#include "avclient/cycle.h"

#include <algorithm>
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

void RestartGate::End() {
    generation_.fetch_add(1);
    busy_.store(false);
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
bool SystemCycleServices::LookAtService(ServiceProcess& service) { return LookAtServiceProcess(service); }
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
                    if (PassesGoOn(now)) {
                        services_.Sleep(kWaitStepMs);
                        state = State::kPass;
                    } else {
                        state = State::kRestartBegin;
                    }
                    break;
                }
                case State::kRestartBegin: {
                    uint32_t now = services_.TickCount();
                    if (PastBound(now)) return GiveUp();
                    // Without `detectserver` the plug-in could see neither the
                    // service end nor when to start it again: it stops no
                    // service that it would not start again.
                    if (!Supervises()) {
                        if (starts_ >= kMaxRestartsPerCall) return GiveUp();
                        ++starts_;
                        NewPeriod(now);
                        services_.Sleep(kRestartPauseMs);
                        state = State::kProcessCheck;
                        break;
                    }
                    ServiceProcess service;
                    bool running = CountStarts(now, service);
                    if (starts_ >= kMaxRestartsPerCall) {
                        // No restart after the last start: a service that runs
                        // has the rest of that start's `startwait`.
                        if (!running || !InLastStartsWait(now)) return GiveUp();
                        state = State::kProcessCheck;
                        break;
                    }
                    NewPeriod(now);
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
                    CountOwnStart();
                    state = State::kProcessCheck;
                    break;
            }
        }
    }

private:
    // Whether this call stops and starts the service; otherwise a period that
    // runs out only begins the next.
    bool Supervises() const { return settings_.autorestart && settings_.detectserver; }

    // Every look asks afresh; with `detectserver` off the service always counts as running.
    bool SeenRunning() { return !settings_.detectserver || services_.FindServiceProcess() != 0; }

    void NewPeriod(uint32_t now) {
        periodStart_ = now;
        periodLimit_ = static_cast<uint32_t>(settings_.startwait);
    }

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

    // Whether another pass follows a failed one: while the period runs; once
    // it is over, while the service may still be loading; after the call's
    // last counted start, for the rest of that start's `startwait`.
    bool PassesGoOn(uint32_t now) {
        bool periodRuns = (now - periodStart_) / 1000u <= periodLimit_;
        if (!Supervises() || (periodRuns && !counting_)) return periodRuns;
        ServiceProcess service;
        bool running = CountStarts(now, service);
        if (periodRuns) return true;
        if (starts_ >= kMaxRestartsPerCall) return InLastStartsWait(now);
        return running && InStartUpWindow(service);
    }

    // Counts the service's starts since the last count, from the moment the
    // call's first period runs out (that first count only notes where things
    // stand): the restarts that calls of this process have ended, this
    // call's own among them; or, when there were none, one for a service
    // process not seen at the last count, which something else started.
    // Several such processes between two counts count as one. Gives whether
    // a service runs, and which.
    bool CountStarts(uint32_t now, ServiceProcess& service) {
        bool running = services_.LookAtService(service);
        uint32_t generation = gate_.Generation();
        if (counting_) {
            uint32_t started = generation - countedGeneration_;
            if (started == 0 && running && !(lastSeen_ && lastSeen_->SameAs(service))) started = 1;
            // Once the call has counted its last start, later ones change nothing.
            if (started != 0 && starts_ < kMaxRestartsPerCall) {
                starts_ += static_cast<int>(std::min<uint32_t>(started, kMaxRestartsPerCall));
                uint64_t sinceStart = running ? std::min<uint64_t>(service.start.ageMs, kMaxCallMs) : 0;
                lastStart_ = now - static_cast<uint32_t>(sinceStart);
            }
        }
        counting_ = true;
        countedGeneration_ = generation;
        if (running) lastSeen_ = service;
        return running;
    }

    // Counts this call's own restart, which has just ended with the service
    // seen. Its `startwait` is the period that its Restart begin began.
    void CountOwnStart() {
        ServiceProcess service;
        bool running = CountStarts(services_.TickCount(), service);
        own_ = running ? std::optional<ServiceProcess>(service) : std::nullopt;
        lastStart_ = periodStart_;
    }

    bool InLastStartsWait(uint32_t now) const {
        return (now - lastStart_) / 1000u <= static_cast<uint32_t>(settings_.startwait);
    }

    // A service loads its signatures before it listens, which may take
    // longer than any period: one started no more than `startwait` whole
    // seconds ago may still be coming up, and stopping it would only begin
    // the wait anew. Its age is the process's own, so a service that the
    // system or an administrator started is spared as much as one that the
    // plug-in started. The service that this call's own restart started has
    // its period instead, as it always has.
    bool InStartUpWindow(const ServiceProcess& service) const {
        if (own_ && own_->SameAs(service)) return false;
        return service.start.ageMs / 1000u <= static_cast<uint32_t>(settings_.startwait);
    }

    bool PastBound(uint32_t now) const { return now - callStart_ >= kMaxCallMs; }

    // Opens the gate again once this call's restart has ended, whichever way.
    void EndRestart() {
        if (!restarting_) return;
        restarting_ = false;
        gate_.End();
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
    uint32_t noted_ = 0;       // the gate's generation at the last look or pass
    bool restarting_ = false;  // this call holds the gate
    // The count of the service's starts, and what the last count saw.
    int starts_ = 0;
    bool counting_ = false;
    uint32_t countedGeneration_ = 0;
    std::optional<ServiceProcess> lastSeen_;
    uint32_t lastStart_ = 0;  // tick at which the last counted start began
    std::optional<ServiceProcess> own_;  // the service that this call's last restart started
};

}  // namespace

bool ObtainConnection(TcpClient& client, const ScannerSettings& settings, CycleServices& services) {
    return Cycle(client, settings, services).Run();
}

}  // namespace tolveav
