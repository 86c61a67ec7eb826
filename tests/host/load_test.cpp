// Faults and load through the loaded plug-in: 64 scans at once while the
// local AV service is killed again and again, and 10,000 scans in one
// process. The second is the one that the sanitizer build's leak check
// watches; here it shows that no descriptor or handle is left behind.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "avservice.h"
#include "hostfixture.h"
#include "platform/process.h"
#include "standin.h"
#include "sys/processes.h"
#include "sys/system.h"

namespace tolveav::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The service of this test only: tolveav.exe under this test's own scratch
// folder, so that the killing spares every other tolveav.exe on the machine.
std::string g_ownFolderName;
bool IsOwnService(const char* imagePath) {
    return IsServiceImage(imagePath) && strstr(imagePath, g_ownFolderName.c_str()) != nullptr;
}

// True when a running instance of this test's service was killed.
bool KillOwnService() {
    uint32_t id = platform::FindProcess(&IsOwnService);
    return id != 0 && sys::EndProcess(id);
}

// Kills the service once the scans' restarts have brought it back, waiting
// at most waitMs for that: on a loaded machine a restart may take a while.
bool KillOwnServiceOnceBack(uint32_t waitMs) {
    for (uint32_t waited = 0; waited < waitMs; waited += 10) {
        if (KillOwnService()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Where starting and listing processes is slow (under Wine far slower than
// on Linux, and a small scan takes about 7 ms instead of 0.1 ms), fewer kills
// and scans keep the test within seconds.
const int kKills = sys::kProcessesAreSlow ? 6 : 10;
const int kKillIntervalMs = sys::kProcessesAreSlow ? 1000 : 300;
const int kSmallScans = sys::kProcessesAreSlow ? 1000 : 10000;
constexpr int kScanThreads = 64;
constexpr int kConnectWait = 1;
constexpr int kStartWait = 3;
// The cycle's bound for these settings: the first period, then three
// restarts, each with its stop (up to 1 s), its start and its period; and
// slack for the exchange and a loaded machine.
constexpr double kCallBoundSeconds = (kConnectWait + 1) + 3 * (1 + kStartWait + 1) + 10;
// A call that has not ended by then hangs.
constexpr int kWatchdogSeconds = 180;

class LoadAndFaults : public PluginTest {};

TEST_F(LoadAndFaults, SixtyFourScansHoldWhileTheServiceIsKilledAgainAndAgain) {
    g_ownFolderName = dir.path().filename().string();
    std::string folder = base + "/plugins/tolveav";
    fs::create_directories(folder);
    uint16_t port = 0;
    {
        StandinService probe;
        ASSERT_TRUE(probe.Start()) << probe.error();
        port = probe.port();
    }
    fs::copy_file(StandinServicePath(), folder + "/tolveav.exe");
    WriteFile(folder + "/tolveav.cfg", "port=" + std::to_string(port) + "\n");
    WriteSettings("servers=127.0.0.1:" + std::to_string(port) + "\nconnectwait=" + std::to_string(kConnectWait) +
                  "\nstartwait=" + std::to_string(kStartWait) + "\n");
    struct EndService {
        ~EndService() { KillOwnService(); }
    } endService;
    // The plug-in starts the service itself, as the mail server's start does.
    ASSERT_EQ(Initialize(), 0);
    ASSERT_EQ(Scan("warm-up").result, 1);

    struct Call {
        bool signature;
        Scanned scanned;
        double seconds;
    };
    std::vector<Call> calls;
    // One round: the scanning threads keep scanning while the service is
    // killed `killCount` times, each time once it is back; gives the kills.
    auto round = [&](int killCount) {
        std::mutex mutex;
        std::atomic<bool> stop{false};
        std::atomic<int> running{kScanThreads};
        std::vector<std::thread> threads;
        for (int t = 0; t < kScanThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; !stop; ++i) {
                    bool signature = (t + i) % 2 == 1;
                    std::string item = "item " + std::to_string(t) + "/" + std::to_string(i);
                    if (signature) item += kTestSignature;
                    Clock::time_point start = Clock::now();
                    Scanned scanned = Scan(item);
                    double seconds = SecondsSince(start);
                    std::lock_guard<std::mutex> lock(mutex);
                    calls.push_back({signature, scanned, seconds});
                }
                --running;
            });
        }
        int killed = 0;
        for (int k = 0; k < killCount; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kKillIntervalMs));
            killed += KillOwnServiceOnceBack(10000) ? 1 : 0;
        }
        stop = true;
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(kWatchdogSeconds);
        while (running > 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (running > 0) {
            // The calls still running cannot be ended from here.
            std::fprintf(stderr, "%d scans hang after %d s\n", running.load(), kWatchdogSeconds);
            std::abort();
        }
        for (std::thread& thread : threads) thread.join();
        return killed;
    };
    // A first, short round lets the system set up what it keeps for the
    // process's life (Wine, for one, makes a few handles on first use).
    round(1);
    ASSERT_EQ(Scan("after the first round").result, 1);
    int handles = sys::OpenHandleCount();
    calls.clear();
    int kills = round(kKills);

    int clean = 0;
    int found = 0;
    int connectErrors = 0;
    int communicateErrors = 0;
    double longest = 0;
    for (const Call& call : calls) {
        longest = std::max(longest, call.seconds);
        EXPECT_LE(call.seconds, kCallBoundSeconds);
        if (call.scanned.result == 1) {
            // A verdict is never a wrong one: an item is judged or it fails.
            if (call.signature) {
                EXPECT_EQ(call.scanned.infected, 1);
                EXPECT_EQ(call.scanned.threat, "Tolveav.Test.Signature");
                ++found;
            } else {
                EXPECT_EQ(call.scanned.infected, 66);
                ++clean;
            }
        } else {
            EXPECT_EQ(call.scanned.result, 0);
            EXPECT_TRUE(call.scanned.error == 1001 || call.scanned.error == 1002) << call.scanned.error;
            EXPECT_EQ(call.scanned.infected, 66);
            connectErrors += call.scanned.error == 1001;
            communicateErrors += call.scanned.error == 1002;
        }
    }
    EXPECT_EQ(kills, kKills) << "the service did not come back within 10 s of a kill";

    // The service comes back for the next scan and keeps running, and the
    // starts that lost the race for the port left no process behind.
    EXPECT_EQ(Scan("after the faults").result, 1);
    EXPECT_NE(platform::FindProcess(&IsOwnService), 0u);
    EXPECT_EQ(sys::UncollectedChildCount(), 0) << "ended services were never collected";
    int handlesAfter = sys::HandleCountSettledAt(handles, 5000);
    EXPECT_EQ(handlesAfter, handles) << "descriptors or handles were left open";
    std::printf("[ figures  ] %d threads, %d scans, %d kills of the service: %d clean, %d found, %d with 1001, "
                "%d with 1002; longest call %.1f s; descriptors or handles %d before, %d after\n",
                kScanThreads, static_cast<int>(calls.size()), kills, clean, found, connectErrors,
                communicateErrors, longest, handles, handlesAfter);
}

TEST_F(LoadAndFaults, ManySmallScansInOneProcessLeaveNothingBehind) {
    StandinService service;
    ASSERT_TRUE(service.Start()) << service.error();
    // Should the service go, the shortest cycle fails each scan within seconds.
    WriteSettings("servers=127.0.0.1:" + std::to_string(service.port()) +
                  "\ndetectserver=0\nautostart=0\nautorestart=0\nconnectwait=0\nstartwait=0\n");
    ASSERT_EQ(Initialize(), 0);
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Scan("warm-up").result, 1);
    int handles = sys::OpenHandleCount();

    int wrong = 0;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kSmallScans; ++i) {
        bool signature = i % 10 == 9;
        Scanned scanned = Scan(signature ? std::string("x") + kTestSignature : "small item");
        bool right = scanned.result == 1 && scanned.infected == (signature ? 1 : 66);
        if (!right) {
            ADD_FAILURE() << "scan " << i << ": result " << scanned.result << ", error " << scanned.error
                          << ", infected " << scanned.infected;
            if (++wrong == 5) break;
        }
    }
    double seconds = SecondsSince(start);
    EXPECT_EQ(wrong, 0);
    int handlesAfter = sys::HandleCountSettledAt(handles);
    EXPECT_EQ(handlesAfter, handles) << "descriptors or handles were left open";
    std::printf("[ figures  ] %d scans in %.1f s; descriptors or handles %d before, %d after\n", kSmallScans,
                seconds, handles, handlesAfter);
}

}  // namespace
}  // namespace tolveav::test
