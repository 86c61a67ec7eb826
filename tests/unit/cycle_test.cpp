// The retry and restart cycle, walked on a simulated clock and a simulated
// service process: every transition, the waits, the bound, the counter's wrap,
// and restarts shared between concurrent calls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "avclient/cycle.h"
#include "platform/tcpclient.h"
#include "scanlog.h"
#include "testsupport.h"

namespace tolveav {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A service process and a clock that only move when the cycle acts.
class SimulatedSystem : public CycleServices {
public:
    // Clock.
    uint32_t now = 0;
    uint32_t passMs = 1000;  // one pass takes this long
    // Service process.
    bool running = true;
    bool stopWorks = true;        // a stop ends the service...
    uint32_t stopDelayMs = 0;     // ...this long after the stop
    bool startWorks = true;       // a start brings it up...
    uint32_t startDelayMs = 0;    // ...this long after the start
    int vanishAfterFinds = -1;    // the service dies after this many looks (-1: never)
    std::optional<uint32_t> diesAt;     // ...or at this time
    std::optional<uint32_t> createdAt;  // when the running service was created (a start sets it)
    // Network: the pass with this index (counted from 1) connects; 0: none does.
    int connectOnPass = 0;
    bool connectWhileRunning = false;   // any pass connects while the service runs
    std::optional<uint32_t> listensAt;  // ...or from this time on

    int finds = 0, ageLooks = 0, passes = 0, stops = 0, starts = 0, sleeps = 0;
    std::vector<uint32_t> stopTimes;

    uint32_t TickCount() override { return now; }
    void Sleep(uint32_t ms) override {
        ++sleeps;
        now += ms;
    }
    bool Pass(platform::TcpClient&) override {
        ++passes;
        now += passMs;
        if (passes > 100000) {
            ADD_FAILURE() << "the cycle spins";
            return true;
        }
        bool listening = connectWhileRunning || (listensAt && now >= *listensAt);
        if (passes == connectOnPass || (listening && Running())) return true;
        scanlog::WriteLogLinef("Couldn't connect to tolveav process - %s", "refused");
        return false;
    }
    uint32_t FindServiceProcess() override {
        ++finds;
        if (vanishAfterFinds >= 0 && finds > vanishAfterFinds) running = false;
        return Running() ? 4242 : 0;
    }
    bool LookAtService(ServiceProcess& service) override {
        ++ageLooks;
        if (!Running() || !createdAt) return false;
        service.id = 4242;
        service.start.createdMs = *createdAt;
        service.start.ageMs = now - *createdAt;
        return true;
    }
    void StopServiceProcess() override {
        ++stops;
        stopTimes.push_back(now);
        if (stopWorks) diesAt = now + stopDelayMs;
    }
    void StartServiceProcess() override {
        ++starts;
        if (startWorks) startedAt_ = now, pendingStart_ = true, createdAt = now;
    }
    RestartGate& Restarts() override { return gate; }
    RestartGate gate;  // this simulated process's own

private:
    bool Running() {
        if (diesAt && now >= *diesAt) {
            running = false;
            diesAt.reset();
        }
        if (pendingStart_ && now - startedAt_ >= startDelayMs) {
            running = true;
            pendingStart_ = false;
        }
        return running;
    }
    uint32_t startedAt_ = 0;
    bool pendingStart_ = false;
};

class Cycle : public ::testing::Test {
protected:
    void SetUp() override { UseLog("cycle.log"); }
    void TearDown() override { scanlog::CloseLog(); }

    bool Run() { return Run(system); }
    bool Run(CycleServices& services) {
        platform::TcpClient client;
        return ObtainConnection(client, settings, services);
    }
    void UseLog(const std::string& name) {
        log = dir.file(name);
        scanlog::OpenLog(log.c_str(), "");
    }
    // The log's messages, with runs of one message folded to "text xN".
    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        std::string text = test::ReadFile(log);
        std::string previous;
        int repeats = 0;
        auto flush = [&] {
            if (repeats == 1) lines.push_back(previous);
            else if (repeats > 1) lines.push_back(previous + " x" + std::to_string(repeats));
        };
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            std::string line = text.substr(start, end - start);
            start = end + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            line = line.substr(line.find(": ") + 2);
            if (line.rfind("Couldn't connect", 0) == 0) line = "Couldn't connect";
            if (line == previous) {
                ++repeats;
                continue;
            }
            flush();
            previous = line;
            repeats = 1;
        }
        flush();
        return lines;
    }

    test::TempDir dir;
    std::string log;
    ScannerSettings settings;
    SimulatedSystem system;
};

TEST_F(Cycle, ARunningReachableServiceIsLookedUpOnceAndLogsNothing) {
    system.connectOnPass = 1;
    EXPECT_TRUE(Run());
    EXPECT_EQ(system.finds, 1);
    EXPECT_EQ(system.sleeps, 0);
    EXPECT_TRUE(Lines().empty());

    settings.detectserver = false;
    system.finds = system.passes = 0;
    EXPECT_TRUE(Run());
    EXPECT_EQ(system.finds, 0) << "detectserver off looks for nothing";
}

TEST_F(Cycle, PassesRepeatUntilMoreThanConnectwaitSecondsThenRestart) {
    system.connectOnPass = 12;  // the first pass after the restart
    EXPECT_TRUE(Run());
    // Passes of 1 s with a 100 ms pause between them: the 11th ends at 12 s.
    EXPECT_THAT(Lines(), ElementsAre("Couldn't connect x11", "restarting tolveav process"));
    EXPECT_EQ(system.stops, 1);
    EXPECT_EQ(system.starts, 1);
}

TEST_F(Cycle, APassThatReachesNothingIsFollowedByAPauseNotAtOnceByTheNext) {
    // Every attempt is refused at once: without a pause the passes would
    // spin and log without end for the whole period.
    settings.connectwait = 2;
    system.passMs = 0;
    system.connectOnPass = 32;  // the first pass after the restart
    EXPECT_TRUE(Run());
    EXPECT_THAT(Lines(), ElementsAre("Couldn't connect x31", "restarting tolveav process"));
    EXPECT_EQ(system.sleeps, 30);
    EXPECT_EQ(system.now, 3000u) << "a pass every 100 ms until 3 whole seconds have passed";
}

TEST_F(Cycle, ConnectwaitZeroStillMakesOnePass) {
    settings.connectwait = 0;
    settings.autorestart = false;
    system.passMs = 400;
    system.connectOnPass = 4;  // first pass of the second period
    EXPECT_TRUE(Run());
    EXPECT_THAT(Lines(), ElementsAre("Couldn't connect x3"));  // 400, 800 go on; 1200 ends
}

TEST_F(Cycle, AServiceNotRunningIsStartedAndWaitedFor) {
    system.running = false;
    system.startDelayMs = 350;
    system.connectWhileRunning = true;
    EXPECT_TRUE(Run());
    EXPECT_THAT(Lines(), ElementsAre("Daemon not running, try restart", "restarting tolveav process",
                                     "Waiting for tolveav process to start x4"));
    EXPECT_EQ(system.passes, 1);
    EXPECT_EQ(system.starts, 1);
}

TEST_F(Cycle, PassesAfterARestartShareItsPeriod) {
    // The restart takes 5 s; the passes after it go on while no more than
    // startwait whole seconds have passed since it began.
    settings.connectwait = 0;
    settings.startwait = 20;
    system.startDelayMs = 5000;
    system.passMs = 1000;
    EXPECT_FALSE(Run());
    std::vector<std::string> lines = Lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Couldn't connect");
    EXPECT_EQ(lines[1], "restarting tolveav process");
    EXPECT_EQ(lines[2], "Waiting for tolveav process to start x50");
    EXPECT_EQ(lines[3], "Couldn't connect x15");  // 5 s + 15 passes of 1.1 s > 20 s
}

TEST_F(Cycle, AServiceThatWillNotEndIsAPermanentFailure) {
    system.stopWorks = false;
    EXPECT_FALSE(Run());
    EXPECT_THAT(Lines(), ElementsAre("Couldn't connect x11", "restarting tolveav process",
                                     "Waiting for tolveav process to end x1211",
                                     "Unable to stop tolveav process",
                                     "unable to connect to tolveav process - permanent error"));
    EXPECT_EQ(system.starts, 0);
    // 11 passes and 10 pauses, then gives up in the first step reading
    // 121 s or more, after its sleep.
    EXPECT_EQ(system.now, 12000u + 121100u);
}

TEST_F(Cycle, AnEndWaitThatGaveUpStillStartsAServiceGoneByTheCheck) {
    settings.connectwait = 0;
    settings.startwait = 1;
    system.stopWorks = false;
    system.startWorks = false;
    // Seen by the Process check and the 21 steps of the End wait (readings
    // 0 to 2000 ms), gone by the End check.
    system.vanishAfterFinds = 22;
    EXPECT_FALSE(Run());
    EXPECT_EQ(system.starts, 1);
    EXPECT_THAT(Lines(), ElementsAre("Couldn't connect", "restarting tolveav process",
                                     "Waiting for tolveav process to end x21",
                                     "Unable to stop tolveav process",
                                     "Waiting for tolveav process to start",
                                     "Unable to start tolveav process",
                                     "unable to connect to tolveav process - permanent error"));
}

TEST_F(Cycle, AFailedStartEndsWithUnableToStart) {
    system.running = false;
    system.startWorks = false;
    settings.startwait = 2;
    EXPECT_FALSE(Run());
    EXPECT_THAT(Lines(), ElementsAre("Daemon not running, try restart", "restarting tolveav process",
                                     "Waiting for tolveav process to start x31",
                                     "Unable to start tolveav process",
                                     "unable to connect to tolveav process - permanent error"));
}

TEST_F(Cycle, AServiceGoneAgainAfterTheStartCheckIsRestartedAgain) {
    // Looks: Process check, End wait, End check (start), Start wait, Start
    // check; gone again at the next Process check; then the same once more.
    struct Flaky : SimulatedSystem {
        uint32_t FindServiceProcess() override {
            ++finds;
            return (finds == 4 || finds == 5 || finds >= 9) ? 1 : 0;
        }
    } flaky;
    flaky.connectOnPass = 1;
    platform::TcpClient client;
    EXPECT_TRUE(ObtainConnection(client, settings, flaky));
    EXPECT_THAT(Lines(), ElementsAre("Daemon not running, try restart", "restarting tolveav process",
                                     "Daemon not running, try restart", "restarting tolveav process"));
    EXPECT_EQ(flaky.starts, 2);
}

TEST_F(Cycle, WithoutAutorestartOrDetectserverPeriodsFollowEachOtherUpToTheBound) {
    // Without `detectserver` the plug-in could not see the service end, nor
    // know when to start it: a restart stops and starts nothing then, as
    // with `autorestart` off.
    for (bool detectserver : {true, false}) {
        SCOPED_TRACE(detectserver ? "autorestart off" : "detectserver off");
        settings.autorestart = !detectserver;
        settings.detectserver = detectserver;
        settings.connectwait = 0;
        settings.startwait = 1;
        SimulatedSystem fresh;
        UseLog(detectserver ? "autorestart.log" : "detectserver.log");
        EXPECT_FALSE(Run(fresh));
        // One pass in the first period, two in each of the three that follow.
        EXPECT_THAT(Lines(), ElementsAre("Couldn't connect x7",
                                         "unable to connect to tolveav process - permanent error"));
        EXPECT_EQ(fresh.stops + fresh.starts, 0);
        EXPECT_EQ(fresh.sleeps, 2 * kMaxRestartsPerCall)
            << "a pause after each restart, and between the two passes of each period";
        EXPECT_EQ(fresh.finds, detectserver ? 4 : 0);
    }
}

// The start-up window: a service created at 0 s, `connectwait` 1 and
// `startwait` 5, every attempt refused at once (a pass every 100 ms until
// the service listens).
TEST_F(Cycle, APeriodThatEndsWhileTheServiceMayStillBeLoadingGoesOnUntilItHasHadStartwait) {
    struct Case {
        const char* what;
        uint32_t callAt;
        std::optional<uint32_t> listensAt;
        std::optional<uint32_t> diesAt;
        bool ageKnown;
        std::optional<uint32_t> firstStopAt;  // none: the call connects without a restart
    };
    const Case cases[] = {
        {"never listens: stopped once 6 whole seconds old", 0, {}, {}, true, 6000},
        {"a call from 3 s: its period ends at 5 s, inside the window", 3000, {}, {}, true, 6000},
        {"a call from 4.5 s: its period ends after the window, as before", 4500, {}, {}, true, 6500},
        {"listens at 3.5 s: reached, never stopped", 0, 3500, {}, true, {}},
        {"ends at 3 s: restarted at once", 0, {}, 3000, true, 3000},
        {"age unknown: restarted when the period ends, as before", 0, {}, {}, false, 2000},
    };
    settings.connectwait = 1;
    settings.startwait = 5;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedSystem sim;
        sim.passMs = 0;
        sim.now = c.callAt;
        if (c.ageKnown) sim.createdAt = 0;
        sim.listensAt = c.listensAt;
        sim.diesAt = c.diesAt;
        UseLog("window" + std::to_string(n++) + ".log");
        Run(sim);
        // A failed pass, and its line, every 100 ms until the restart.
        uint32_t until = c.firstStopAt ? *c.firstStopAt : *c.listensAt - 100;
        std::string failedPasses = "Couldn't connect x" + std::to_string((until - c.callAt) / 100 + 1);
        std::vector<std::string> lines = Lines();
        ASSERT_GE(lines.size(), 1u);
        EXPECT_EQ(lines[0], failedPasses);
        if (c.firstStopAt) {
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines[1], "restarting tolveav process");
            ASSERT_FALSE(sim.stopTimes.empty());
            EXPECT_EQ(sim.stopTimes[0], *c.firstStopAt);
        } else {
            EXPECT_EQ(lines.size(), 1u);
            EXPECT_EQ(sim.stops, 0);
        }
    }
}

TEST_F(Cycle, TheStartUpWindowHoldsOnlyACallThatWouldStopTheService) {
    // Without `autorestart` or `detectserver` no call stops the service,
    // so no call asks its age; nor does the call whose own restart began
    // the period, which still restarts once the period ends. Here its stop
    // takes 3 s, so the service it starts is 3 s younger than its period.
    struct Case {
        const char* what;
        bool autorestart;
        bool detectserver;
    };
    const Case cases[] = {{"autorestart off", false, true}, {"detectserver off", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings.autorestart = c.autorestart;
        settings.detectserver = c.detectserver;
        SimulatedSystem young;
        young.createdAt = 0;
        Run(young);
        EXPECT_EQ(young.ageLooks, 0);
        EXPECT_EQ(young.stops, 0);
    }

    settings = ScannerSettings{};
    settings.connectwait = 1;
    settings.startwait = 5;
    system.passMs = 0;
    system.stopDelayMs = 3000;
    EXPECT_FALSE(Run());
    // A restart when the first period ends; the service is gone and started
    // again at 5 s; the restart's own period ends 6 s after it began.
    ASSERT_GE(system.stopTimes.size(), 2u);
    EXPECT_EQ(system.stopTimes[0], 2000u);
    EXPECT_EQ(system.stopTimes[1], 8000u);
}

// The service is restarted at `at` ms, and again every `everyMs` (0: once),
// each time as a new process that listens no better: by another call of
// this process, through the gate, or by something else (a service manager),
// which the plug-in sees only as a new process.
struct OthersRestart : SimulatedSystem {
    OthersRestart(uint32_t at, uint32_t everyMs, bool byAnotherCall = true)
        : next(at), every(everyMs), anotherCall(byAnotherCall) {}
    bool Pass(platform::TcpClient& client) override {
        if (next && now >= *next) {
            if (anotherCall) {
                EXPECT_EQ(gate.TryBegin(gate.Generation()), RestartGate::Entry::kRestart);
            }
            running = true;
            createdAt = now;
            if (anotherCall) gate.End();
            next = every != 0 ? std::optional<uint32_t>(*next + every) : std::nullopt;
        }
        return SimulatedSystem::Pass(client);
    }
    std::optional<uint32_t> next;
    uint32_t every;
    bool anotherCall;
};

TEST_F(Cycle, ARestartingCallSparesTheServiceThatAnotherCallStartedSince) {
    // This call restarts the service at 2 s; at 4 s another call restarts it
    // again. When this call's own period ends, at 8 s, the service is the
    // other call's and 4 s old: it is given its whole window.
    OthersRestart other(4000, 0);
    settings.connectwait = 1;
    settings.startwait = 5;
    other.passMs = 0;
    EXPECT_FALSE(Run(other));
    ASSERT_GE(other.stopTimes.size(), 2u);
    EXPECT_EQ(other.stopTimes[0], 2000u);
    EXPECT_EQ(other.stopTimes[1], 10000u);
}

TEST_F(Cycle, EveryStartOfTheServiceCountsTowardsACallsBoundWhoeverMadeIt) {
    // A service that never listens, `connectwait` 1. The call counts the
    // starts from the moment its first period runs out; after the third it
    // restarts nothing and gives up once that start has had `startwait`.
    struct Case {
        const char* what;
        bool runningAtFirst;  // created at 0; otherwise the call starts it at 0
        uint32_t othersAt, othersEvery;
        bool byAnotherCall;
        int startwait;
        uint32_t endsAt;
        int stops;
    };
    const Case cases[] = {
        // Counted at 4, 6 and 8 s (the one at 2 s came as the first period
        // ran out); 8 s + 5 whole seconds.
        {"another call restarts it every 2 s", true, 2000, 2000, true, 5, 14000, 0},
        {"something else restarts it every 2 s", true, 2000, 2000, false, 5, 14000, 0},
        // A service manager brings up a new process whenever the last ended,
        // and each ends after 3 s: counted at 3, 6 and 9 s; 9 s + 10 s.
        {"something else, every 3 s, startwait 10", true, 3000, 3000, false, 10, 20000, 0},
        // This call's restart at 0 s, then another call's at 1 and 3 s,
        // inside this call's own period: 3 s + 5 s.
        {"its own restart, then others' during its period", false, 1000, 2000, true, 5, 9000, 1},
    };
    settings.connectwait = 1;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings.startwait = c.startwait;
        OthersRestart others(c.othersAt, c.othersEvery, c.byAnotherCall);
        others.passMs = 0;
        others.running = c.runningAtFirst;
        if (c.runningAtFirst) others.createdAt = 0;
        UseLog("counted" + std::to_string(n++) + ".log");
        EXPECT_FALSE(Run(others));
        EXPECT_EQ(others.now, c.endsAt);
        EXPECT_EQ(others.stops, c.stops);
        EXPECT_EQ(Lines().back(), "unable to connect to tolveav process - permanent error");
    }
}

// Another call holds the gate while the service is down, and ends its
// restart after three of this call's wait steps, the service up or not.
struct AnotherCallRestarting : SimulatedSystem {
    explicit AnotherCallRestarting(bool bringsItUp) : bringsItUp_(bringsItUp) {
        EXPECT_EQ(gate.TryBegin(gate.Generation()), RestartGate::Entry::kRestart);
        running = false;
        connectWhileRunning = true;
    }
    void Sleep(uint32_t ms) override {
        SimulatedSystem::Sleep(ms);
        if (sleeps != 3) return;
        if (bringsItUp_) running = true;
        gate.End();
    }

private:
    bool bringsItUp_;
};

TEST_F(Cycle, ACallThatNeedsARestartWhileAnotherRestartsWaitsForItAndStopsNothing) {
    AnotherCallRestarting other(true);
    EXPECT_TRUE(Run(other));
    EXPECT_THAT(Lines(), ElementsAre("Daemon not running, try restart",
                                     "Waiting for tolveav process to start x3"));
    EXPECT_EQ(other.stops + other.starts, 0);
    EXPECT_EQ(other.passes, 1);
}

TEST_F(Cycle, ACallWhoseNeedAroseBeforeAnotherRestartEndedMakesItsPassesAgain) {
    // Another call's restart ends while this call's last pass of the period
    // is under way: the service it brought up is to be tried, not stopped.
    struct OtherRestarted : SimulatedSystem {
        bool Pass(platform::TcpClient& client) override {
            if (passes == 10) {
                EXPECT_EQ(gate.TryBegin(gate.Generation()), RestartGate::Entry::kRestart);
                gate.End();
            }
            return SimulatedSystem::Pass(client);
        }
    } other;
    other.connectOnPass = 12;
    EXPECT_TRUE(Run(other));
    EXPECT_THAT(Lines(), ElementsAre("Couldn't connect x11"));
    EXPECT_EQ(other.stops + other.starts, 0);

    // With no restart ended meanwhile the same call restarts the service,
    // and leaves the gate open behind it.
    SimulatedSystem alone;
    alone.connectOnPass = 12;
    EXPECT_TRUE(Run(alone));
    EXPECT_EQ(alone.stops, 1);
    EXPECT_FALSE(alone.gate.Busy());
    EXPECT_EQ(alone.gate.Generation(), 1u);
}

TEST_F(Cycle, AfterAnotherCallsFailedRestartAWaitingCallRestartsItself) {
    AnotherCallRestarting other(false);
    EXPECT_TRUE(Run(other));
    EXPECT_THAT(Lines(), ElementsAre("Daemon not running, try restart",
                                     "Waiting for tolveav process to start x3",
                                     "Daemon not running, try restart", "restarting tolveav process"));
    EXPECT_EQ(other.stops, 1);
    EXPECT_EQ(other.starts, 1);
}

TEST_F(Cycle, AWaitForAnotherCallsRestartEndsAtTheCallsBound) {
    // The other call never finishes (its own waits are bounded by
    // `startwait`, which may be out of reach).
    SimulatedSystem other;
    ASSERT_EQ(other.gate.TryBegin(other.gate.Generation()), RestartGate::Entry::kRestart);
    other.running = false;
    EXPECT_FALSE(Run(other));
    EXPECT_THAT(Lines(), ElementsAre("Daemon not running, try restart",
                                     "Waiting for tolveav process to start x36000",
                                     "unable to connect to tolveav process - permanent error"));
    EXPECT_EQ(other.now, kMaxCallMs);
    EXPECT_EQ(other.stops + other.starts, 0);
}

TEST_F(Cycle, WithoutAutorestartAMissingServiceEndsQuicklyAndNeverSpins) {
    settings.autorestart = false;
    system.running = false;
    EXPECT_FALSE(Run());
    EXPECT_THAT(Lines(), ElementsAre("Daemon not running, try restart x4",
                                     "unable to connect to tolveav process - permanent error"));
    EXPECT_EQ(system.passes, 0);
    EXPECT_EQ(system.now, kMaxRestartsPerCall * kRestartPauseMs);
}

TEST_F(Cycle, EveryRestartThatConnectsNowhereCountsTowardsTheBound) {
    settings.startwait = 2;
    EXPECT_FALSE(Run());
    EXPECT_EQ(system.stops, kMaxRestartsPerCall);
    EXPECT_EQ(system.starts, kMaxRestartsPerCall);
    EXPECT_EQ(Lines().back(), "unable to connect to tolveav process - permanent error");
}

TEST_F(Cycle, LimitsOutOfReachEndAtTheTimeBound) {
    settings.connectwait = -1;  // 4294967295 s as an unsigned limit
    system.passMs = 60000;
    EXPECT_FALSE(Run());
    EXPECT_EQ(system.passes, static_cast<int>(kMaxCallMs / 60000));
    EXPECT_EQ(system.stops, 0);
}

TEST_F(Cycle, ElapsedTimeIsRightAcrossTheTickCountersWrap) {
    // A period start 1000 ms before the wrap and a reading 1000 ms after it
    // are 2 whole seconds apart.
    settings.connectwait = 1;
    settings.autorestart = false;
    system.now = 0xFFFFFFFFu - 999u;
    system.passMs = 1000;
    system.connectOnPass = 3;
    EXPECT_TRUE(Run());
    // 1 s goes on, 2.1 s ends the period.
    EXPECT_THAT(Lines(), ElementsAre("Couldn't connect x2"));
    EXPECT_EQ(system.sleeps, 2) << "the pause between the passes, and the one after the restart";
}

}  // namespace
}  // namespace tolveav
