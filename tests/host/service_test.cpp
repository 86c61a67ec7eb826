// Supervision of the AV service and the update run, through the loaded
// plug-in, with the stand-in service and updater as the real programs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "avservice.h"
#include "hostfixture.h"
#include "platform/process.h"
#include "standin.h"
#include "sys/processes.h"
#include "sys/sockets.h"

namespace tolveav::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
namespace fs = std::filesystem;

// Ends every tolveav.exe that this test run (in its own namespaces, or its
// own Wine prefix) runs.
void KillServiceProcesses() {
    for (int i = 0; i < 50; ++i) {
        uint32_t id = platform::FindProcess(&IsServiceImage);
        if (id == 0) return;
        sys::EndProcess(id);
    }
}

// A loopback port that nothing listens on now.
uint16_t FreePort() {
    StandinService probe;
    EXPECT_TRUE(probe.Start()) << probe.error();
    return probe.port();
}

class Supervision : public PluginTest {
protected:
    void SetUp() override {
        PluginTest::SetUp();
        KillServiceProcesses();
        folder = base + "/plugins/tolveav";
        fs::create_directories(folder);
        EnableDefaultLog();
    }
    void TearDown() override {
        KillServiceProcesses();
        PluginTest::TearDown();
    }
    // Puts the stand-in service into the plug-in folder, set to listen on
    // port delayMs after its start.
    void InstallService(uint16_t servicePort, uint32_t delayMs = 0) {
        fs::copy_file(StandinServicePath(), folder + "/tolveav.exe", fs::copy_options::overwrite_existing);
        WriteFile(folder + "/tolveav.cfg",
                  "port=" + std::to_string(servicePort) + "\ndelay=" + std::to_string(delayMs) + "\n");
    }
    void Settings(uint16_t servicePort, int startWait = 10) {
        WriteSettings("servers=127.0.0.1:" + std::to_string(servicePort) + "\nconnectwait=3\nstartwait=" +
                      std::to_string(startWait) + "\n");
    }
    // The service installed on a free port and started by the plug-in's
    // initialisation, then reached by one scan.
    void StartInstalledService(int startWait = 10) {
        uint16_t port = FreePort();
        InstallService(port);
        Settings(port, startWait);
        ASSERT_EQ(Initialize(), 0);
        ASSERT_EQ(Scan("warm-up").result, 1);
    }

    // The time of day, in seconds, of every log line with this message.
    std::vector<int> SecondsOfDayOf(const std::string& message) {
        static const std::regex line(R"((\d{1,2}):(\d{2}):(\d{2}): (.*?)\r?$)");
        std::vector<int> seconds;
        std::istringstream text(ReadFile(base + "/tolveav.log"));
        for (std::string each; std::getline(text, each);) {
            std::smatch match;
            if (std::regex_search(each, match, line) && match[4] == message) {
                seconds.push_back(std::stoi(match[1]) * 3600 + std::stoi(match[2]) * 60 + std::stoi(match[3]));
            }
        }
        return seconds;
    }

    // The log's "starting tolveav process" lines.
    int Starts() {
        std::vector<std::string> lines = LogMessages();
        return static_cast<int>(std::count(lines.begin(), lines.end(), "starting tolveav process"));
    }

    // Scans that arrive as mail does: one from a new thread every
    // intervalMs for forMs; every other item carries the test signature.
    struct Arrival {
        bool signature;
        Scanned scanned;
        double arrived;  // seconds since the first arrival
        double ended;
    };
    std::vector<Arrival> ScansArriving(int intervalMs, int forMs) {
        using Clock = std::chrono::steady_clock;
        size_t count = static_cast<size_t>(forMs / intervalMs);
        std::vector<Arrival> arrivals(count);
        std::vector<std::thread> threads;
        Clock::time_point first = Clock::now();
        auto since = [first] { return std::chrono::duration<double>(Clock::now() - first).count(); };
        for (size_t i = 0; i < count; ++i) {
            std::this_thread::sleep_until(first + std::chrono::milliseconds(intervalMs * i));
            threads.emplace_back([&, i] {
                Arrival& arrival = arrivals[i];
                arrival.signature = i % 2 == 1;
                arrival.arrived = since();
                arrival.scanned = Scan(arrival.signature ? std::string("x ") + kTestSignature : "clean");
                arrival.ended = since();
            });
        }
        for (std::thread& thread : threads) thread.join();
        return arrivals;
    }

    // The service installed so that it never listens: it sleeps an hour
    // before it would; or, given runMs, it sleeps that long and then ends,
    // since a socket of the test holds the port that it would listen on.
    // The plug-in is initialised with these waits and without starting it.
    void InstallServiceThatNeverListens(int connectWait, int startWait, uint32_t runMs = 0) {
        uint16_t port = FreePort();
        uint16_t servicePort = port;
        if (runMs != 0) {
            std::string error;
            ASSERT_TRUE(sys::StartSockets(error, sys::BrokenPipes::kSignalled)) << error;
            heldPort = sys::Listen("127.0.0.1", 0, servicePort, error);
            ASSERT_TRUE(heldPort.valid()) << error;
        }
        InstallService(servicePort, runMs != 0 ? runMs : 3600 * 1000);
        WriteSettings("servers=127.0.0.1:" + std::to_string(port) + "\nconnectwait=" + std::to_string(connectWait) +
                      "\nstartwait=" + std::to_string(startWait) + "\nautostart=0\n");
        ASSERT_EQ(Initialize(), 0);
    }

    // Every scan ended with 1001 within its bound for a service that never
    // listens: its first wait (its period, or the rest of a young service's
    // window), then, since the service's starts set the pace, at most four
    // waits of `startwait` + 1 seconds; and a second. Gives the longest scan.
    double ExpectPermanentErrorsWithinTheBound(const std::vector<Arrival>& arrivals, int connectWait,
                                               int startWait) {
        double bound = std::max(connectWait, startWait) + 1 + 4 * (startWait + 1) + 1;
        double longest = 0;
        for (size_t i = 0; i < arrivals.size(); ++i) {
            SCOPED_TRACE("scan " + std::to_string(i));
            EXPECT_EQ(arrivals[i].scanned.result, 0);
            EXPECT_EQ(arrivals[i].scanned.error, 1001);
            double took = arrivals[i].ended - arrivals[i].arrived;
            EXPECT_LT(took, bound);
            longest = std::max(longest, took);
        }
        return longest;
    }

    std::string folder;  // the plug-in folder under the base folder
    sys::Socket heldPort;  // where a service that only runs for a while would listen
};

TEST_F(Supervision, InitializationStartsTheServiceAndScansReachIt) {
    uint16_t port = FreePort();
    InstallService(port);
    Settings(port);
    EXPECT_EQ(Initialize(), 0);
    EXPECT_EQ(Scan("hello").result, 1);
    std::vector<std::string> lines = LogMessages();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "starting tolveav process");
    EXPECT_EQ(platform::FindProcess(&IsServiceImage) != 0, true);

    // Already running: a second initialisation starts nothing.
    Reload();
    EXPECT_EQ(Initialize(), 0);
    EXPECT_EQ(Starts(), 1);
}

TEST_F(Supervision, InitializationStartsOnlyForVersionOneWithAutostartAndDetectserver) {
    // No service program is installed, so every start fails with 2.
    struct Case {
        int32_t version;
        const char* settings;
        int32_t result;
        bool started;
    };
    const Case cases[] = {
        {1, "", 2, true},
        {2, "", 1, false},
        {1, "detectserver=0\n", 0, false},
        {1, "autostart=0\n", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.version) + " " + c.settings);
        Reload();
        WriteFile(base + "/tolveav.log", "");
        WriteSettings(std::string("servers=127.0.0.1:1\n") + c.settings);
        EXPECT_EQ(Initialize(c.version), c.result);
        std::vector<std::string> lines = LogMessages();
        bool started = std::find(lines.begin(), lines.end(), "starting tolveav process") != lines.end();
        EXPECT_EQ(started, c.started);
    }
}

TEST_F(Supervision, AScanAfterTheServiceWasKilledRestartsIt) {
    ASSERT_NO_FATAL_FAILURE(StartInstalledService());
    KillServiceProcesses();
    Scanned scanned = Scan("second");
    EXPECT_EQ(scanned.result, 1);
    EXPECT_THAT(LogMessages(), IsSupersetOf({"Daemon not running, try restart", "restarting tolveav process",
                                             "stopping tolveav", "couldn't find tolveav process",
                                             "Scan file - item.eml got response stream: OK"}));
    EXPECT_NE(platform::FindProcess(&IsServiceImage), 0u);
}

TEST_F(Supervision, ScansThatFindTheServiceDeadTogetherAllGetTheirVerdicts) {
    // One call restarts the service; the others wait for that restart and
    // then scan, stopping and starting nothing themselves. A service that
    // does not listen within `startwait` of its restart is restarted again,
    // perhaps under a call that has just reached it; under Wine on a loaded
    // machine a start has taken 11 s to listen, so the restart is given a
    // minute.
    ASSERT_NO_FATAL_FAILURE(StartInstalledService(60));
    constexpr int kRounds = 12;
    constexpr int kCalls = 8;
    for (int round = 0; round < kRounds; ++round) {
        KillServiceProcesses();
        std::vector<Scanned> scanned(kCalls);
        std::vector<std::thread> calls;
        for (int i = 0; i < kCalls; ++i) {
            calls.emplace_back([&, i] { scanned[i] = Scan(i % 2 == 1 ? std::string("x ") + kTestSignature : "clean"); });
        }
        for (std::thread& call : calls) call.join();
        for (int i = 0; i < kCalls; ++i) {
            SCOPED_TRACE("round " + std::to_string(round) + ", call " + std::to_string(i));
            EXPECT_EQ(scanned[i].result, 1);
            EXPECT_EQ(scanned[i].error, 77);
            EXPECT_EQ(scanned[i].infected, i % 2 == 1 ? 1 : 66);
        }
    }
    EXPECT_EQ(Starts(), 1 + kRounds) << "one start at initialisation, then one per death";
}

TEST_F(Supervision, AServiceThatLoadsSlowlyIsStartedOnceWhileScansArrive) {
    // The service listens 3 s after its start, as an engine does once its
    // signatures are loaded; scans arrive all the while, and the first
    // periods run out long before it listens.
    struct Case {
        const char* what;
        bool autostart;      // started by initialisation, or else by the first scan's restart...
        bool somethingElse;  // ...unless something else has started it already
        int starts;
        int stops;
    };
    const Case cases[] = {
        {"started by initialisation", true, false, 1, 0},
        {"started by a restart, whose stop finds no service", false, false, 1, 1},
        {"started by something else", false, true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reload();
        KillServiceProcesses();
        EnableDefaultLog();
        uint16_t port = FreePort();
        InstallService(port, 3000);
        WriteSettings("servers=127.0.0.1:" + std::to_string(port) + "\nconnectwait=1\nstartwait=15\nautostart=" +
                      (c.autostart ? "1" : "0") + "\n");
        sys::Child other;
        if (c.somethingElse) {
            ASSERT_TRUE(other.Start(folder + "/tolveav.exe", {}, folder)) << other.error();
        }
        ASSERT_EQ(Initialize(), 0);
        std::vector<Arrival> arrivals = ScansArriving(250, 6000);
        for (size_t i = 0; i < arrivals.size(); ++i) {
            SCOPED_TRACE("scan " + std::to_string(i));
            EXPECT_EQ(arrivals[i].scanned.result, 1);
            EXPECT_EQ(arrivals[i].scanned.infected, arrivals[i].signature ? 1 : 66);
        }
        EXPECT_EQ(Starts(), c.starts);
        EXPECT_LT(arrivals.back().ended - arrivals.back().arrived, 2.0) << "the last scan waited";
        std::vector<std::string> lines = LogMessages();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "stopping tolveav"), c.stops);
    }
}

TEST_F(Supervision, AServiceThatNeverListensIsRestartedAtMostOncePerStartwait) {
    constexpr int kStartWait = 2;
    ASSERT_NO_FATAL_FAILURE(InstallServiceThatNeverListens(1, kStartWait));
    std::vector<Arrival> arrivals = ScansArriving(250, 6000);
    double longest = ExpectPermanentErrorsWithinTheBound(arrivals, 1, kStartWait);
    // The log's time stamps are whole seconds: starts at least kStartWait s
    // apart are stamped at least that far apart.
    std::vector<int> starts = SecondsOfDayOf("starting tolveav process");
    for (size_t i = 1; i < starts.size(); ++i) {
        EXPECT_GE((starts[i] - starts[i - 1] + 86400) % 86400, kStartWait) << "start " << i;
    }
    double last = 0;
    for (const Arrival& arrival : arrivals) last = std::max(last, arrival.ended);
    std::printf("[ figures  ] %zu scans over %.1f s, the longest %.1f s; %zu starts of the service\n",
                arrivals.size(), last, longest, starts.size());
}

TEST_F(Supervision, AServiceThatSomethingElseRestartsWheneverItEndsHoldsNoScanPastItsBound) {
    // As a service manager's recovery does: whenever the service ends, a new
    // one starts at once; here each run, the plug-in's own too, ends after
    // 3 s without listening. Every process that the scans meet is young, and
    // each counts as a start.
    ASSERT_NO_FATAL_FAILURE(InstallServiceThatNeverListens(1, 10, 3000));
    std::atomic<bool> stop{false};
    std::atomic<int> managerStarts{0};
    std::atomic<int> managerFailedStarts{0};
    std::thread manager([&] {
        sys::Child run;
        while (!stop) {
            // A start that a plug-in's stop ends before it is done fails
            // (under Wine, with the stop's exit code as its error): an end
            // like any other, after a pause lest a start that always fails
            // spin.
            if (!run.Start(folder + "/tolveav.exe", {}, folder)) {
                ++managerFailedStarts;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            ++managerStarts;
            while (!stop && run.IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<Arrival> arrivals = ScansArriving(200, 800);
    stop = true;
    manager.join();
    double longest = ExpectPermanentErrorsWithinTheBound(arrivals, 1, 10);
    EXPECT_GE(managerStarts.load(), 3) << "the manager's starts failed";
    std::printf("[ figures  ] %zu scans, the longest %.1f s; %d starts by the plug-in, %d by the manager "
                "(and %d that failed)\n",
                arrivals.size(), longest, Starts(), managerStarts.load(), managerFailedStarts.load());
}

TEST_F(Supervision, AServiceThatCannotStartEndsInThePermanentError) {
    WriteSettings("servers=127.0.0.1:1\nconnectwait=0\nstartwait=1\n");
    // The start's error code is the result: the file is missing.
    EXPECT_EQ(Initialize(), 2);
    Scanned scanned = Scan("x");
    EXPECT_EQ(scanned.result, 0);
    EXPECT_EQ(scanned.error, 1001);
    std::vector<std::string> lines = LogMessages();
    std::vector<std::string> folded;
    for (const std::string& line : lines) {
        if (folded.empty() || folded.back() != line) folded.push_back(line);
    }
    EXPECT_THAT(folded, ElementsAre("starting tolveav process", "Error starting tolveav process - 2",
                                    "Scan file - item.eml - 1", "Daemon not running, try restart",
                                    "restarting tolveav process", "stopping tolveav",
                                    "couldn't find tolveav process", "starting tolveav process",
                                    "Error starting tolveav process - 2", "Waiting for tolveav process to start",
                                    "Unable to start tolveav process",
                                    "unable to connect to tolveav process - permanent error"));
}

TEST_F(Supervision, TheSearchGoesByTheFileNameAlone) {
    fs::create_directories(dir.file("elsewhere"));
    struct Case {
        const char* fileName;
        bool found;
    };
    const Case cases[] = {{"TOLVEAV.EXE", true}, {"xtolveav.exe", false}, {"tolveav.exe.bak", false}};
    WriteSettings("servers=127.0.0.1:1\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileName);
        std::string program = dir.file(std::string("elsewhere/") + c.fileName);
        fs::copy_file(StandinServicePath(), program, fs::copy_options::overwrite_existing);
        sys::Child running;
        ASSERT_TRUE(running.Start(program, {"port=0"})) << running.error();
        // Found: nothing to start, result 0. Not found: the start fails with 2.
        Reload();
        EXPECT_EQ(Initialize(), c.found ? 0 : 2);
        running.Kill();
    }
}

// The look before each scan asks first about the process that the last look
// found; its answer must stay that of a full walk.
class Look : public Supervision {
protected:
    // Starts a copy of the stand-in named fileName from its own folder.
    void Run(sys::Child& process, const std::string& folderName, const std::string& fileName) {
        fs::create_directories(dir.file(folderName));
        std::string program = dir.file(folderName + "/" + fileName);
        fs::copy_file(StandinServicePath(), program, fs::copy_options::overwrite_existing);
        ASSERT_TRUE(process.Start(program, {"port=0"})) << process.error();
    }
};

TEST_F(Look, AKilledServiceIsNotSeenAtTheNextLook) {
    sys::Child service;
    Run(service, "a", "tolveav.exe");
    EXPECT_EQ(LookForServiceProcess(), service.Id());
    EXPECT_EQ(LookForServiceProcess(), service.Id()) << "asked again about the same process";
    service.Kill();
    EXPECT_EQ(LookForServiceProcess(), 0u);
}

TEST_F(Look, AnIdNowNamingAnotherProgramIsNotTakenForTheService) {
    // As if the last service's id had been reused by another program.
    sys::Child other;
    Run(other, "a", "other.exe");
    RememberServiceProcessForTesting(other.Id());
    EXPECT_EQ(LookForServiceProcess(), 0u);
    sys::Child service;
    Run(service, "b", "tolveav.exe");
    RememberServiceProcessForTesting(other.Id());
    EXPECT_EQ(LookForServiceProcess(), service.Id()) << "the walk finds the service";
}

TEST_F(Look, TheServiceIsTheProcessOfItsIdAndCreationTimeAndAsOldAsThatProcess) {
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    sys::Child service;
    Clock::time_point before = Clock::now();
    Run(service, "a", "tolveav.exe");
    Clock::time_point after = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ServiceProcess first;
    ASSERT_TRUE(LookAtServiceProcess(first));
    Clock::time_point now = Clock::now();
    EXPECT_EQ(first.id, service.Id());
    // Creation times are kept in clock ticks of 10 ms or so.
    EXPECT_GE(static_cast<int64_t>(first.start.ageMs), ms(now - after) - 50);
    EXPECT_LE(static_cast<int64_t>(first.start.ageMs), ms(now - before) + 50);
    ServiceProcess again;
    ASSERT_TRUE(LookAtServiceProcess(again));
    EXPECT_TRUE(again.SameAs(first)) << "one process, looked at twice";
    service.Kill();
    EXPECT_FALSE(LookAtServiceProcess(again)) << "no service, no look";
    sys::Child next;
    Run(next, "b", "tolveav.exe");
    ASSERT_TRUE(LookAtServiceProcess(again));
    EXPECT_FALSE(again.SameAs(first)) << "a new service process";
}

TEST_F(Look, WithTwoServicesTheStopEndsTheFirstInTheListWhicheverTheLookFound) {
    sys::Child one;
    sys::Child two;
    Run(one, "a", "tolveav.exe");
    Run(two, "b", "tolveav.exe");
    uint32_t first = FindServiceProcess();
    ASSERT_TRUE(first == one.Id() || first == two.Id());
    sys::Child& firstProcess = first == one.Id() ? one : two;
    sys::Child& secondProcess = first == one.Id() ? two : one;
    RememberServiceProcessForTesting(secondProcess.Id());
    EXPECT_EQ(LookForServiceProcess(), secondProcess.Id());
    StopServiceProcess();
    EXPECT_FALSE(firstProcess.IsRunning());
    EXPECT_TRUE(secondProcess.IsRunning());
    EXPECT_EQ(LookForServiceProcess(), secondProcess.Id());
}

TEST_F(Supervision, ABaseFolderWithABlankStartsExactlyTheServiceProgram) {
    // An unquoted command line would run "<dir>/my.exe" for "<dir>/my base/...".
    base = dir.file("my base");
    folder = base + "/plugins/tolveav";
    fs::create_directories(folder);
    EnableDefaultLog();
    fs::copy_file(StandinUpdaterPath(), dir.file("my.exe"));
    std::string marker = dir.file("decoy-ran.txt");
    WriteFile(folder + "/tolveavu.cfg", "marker=" + marker + "\n");
    uint16_t port = FreePort();
    InstallService(port);
    Settings(port);
    EXPECT_EQ(Initialize(), 0);
    EXPECT_EQ(Scan("x").result, 1);
    EXPECT_FALSE(Exists(marker)) << "the decoy ran";
}

class Update : public Supervision {
protected:
    void InstallUpdater(const std::string& config) {
        fs::copy_file(StandinUpdaterPath(), folder + "/tolveavu.exe", fs::copy_options::overwrite_existing);
        WriteFile(folder + "/tolveavu.cfg", config + "marker=" + marker + "\n");
        fs::create_directories(folder + "/db");
        mirrors = folder + "/db/mirrors.dat";
        WriteFile(mirrors, "mirror list");
        WriteSettings("autostart=0\n");
        ASSERT_EQ(Initialize(), 0);
    }
    int Runs() {
        std::string text = ReadFile(marker);
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
    int32_t Run() {
        memset(title, 'T', sizeof title);
        memset(message, 'M', sizeof message);
        return SimpleUpdate(title, message);
    }

    std::string marker = dir.file("runs.txt");
    std::string mirrors;  // the mirror file, set by InstallUpdater
    char title[kUpdateTitleSize + 1];
    char message[kUpdateMessageSize + 1];
};

TEST_F(Update, ASuccessfulRunWritesNothing) {
    InstallUpdater("exit=0\n");
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(Runs(), 1);
    EXPECT_EQ(title[0], 'T');
    EXPECT_EQ(message[0], 'M');
    EXPECT_TRUE(Exists(mirrors));
    EXPECT_TRUE(LogMessages().empty()) << "the update run logs nothing";
}

TEST_F(Update, AFailedRunDropsTheMirrorFileAndSaysWhy) {
    InstallUpdater("exit=1\n");
    EXPECT_EQ(Run(), 0);
    EXPECT_STREQ(title, "TOLVE Antivirus Update Failed");
    EXPECT_STREQ(message, "The TOLVE Antivirus Update attempt failed with error 1");
    EXPECT_EQ(title[sizeof "TOLVE Antivirus Update Failed"], 'T');
    EXPECT_FALSE(Exists(mirrors));
    EXPECT_EQ(Run(), 0) << "the next call runs it again";
    EXPECT_EQ(Runs(), 2);
}

TEST_F(Update, AMissingProgramReportsTheStartsErrorCode) {
    WriteSettings("autostart=0\n");
    ASSERT_EQ(Initialize(), 0);
    EXPECT_EQ(Run(), 0);
    EXPECT_STREQ(title, "TOLVE Antivirus Update Failed");
    EXPECT_STREQ(message, "The TOLVE Antivirus Update attempt failed with error 2");
}

TEST_F(Update, ACallDuringARunReturnsAtOnce) {
    InstallUpdater("exit=1\nsleep=1500\n");
    std::atomic<int32_t> first{-1};
    std::thread running([&] {
        char t[kUpdateTitleSize];
        char m[kUpdateMessageSize];
        first = SimpleUpdate(t, m);
    });
    // Wait until the first run has started.
    for (int i = 0; i < 500 && Runs() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(), 1);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    EXPECT_EQ(title[0], 'T') << "nothing written";
    EXPECT_TRUE(Exists(mirrors)) << "nothing deleted";
    running.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(Runs(), 1);
}

}  // namespace
}  // namespace tolveav::test
