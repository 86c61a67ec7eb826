// Hostile and broken AV services through the loaded plug-in: every call ends
// with a defined verdict within its limits, writes nothing past the host's
// buffers, and leaves no socket or handle behind. The verdicts of the plain
// reply forms are in scan_test.cpp; these are the services that misbehave.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hostfixture.h"
#include "standin.h"
#include "sys/system.h"

namespace tolveav::test {
namespace {

using Clock = std::chrono::steady_clock;

// A failure that does not come from an idle limit ends well within this.
constexpr double kQuickSeconds = 5.0;
constexpr double kIdleSeconds = 20.0;
constexpr size_t kGuardSize = 64;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The message as the log stores it: on Windows the text-mode stream writes
// every line feed, also one inside a message, as CR LF.
std::string AsStored(const std::string& message) {
    std::string stored;
    for (char c : message) {
        if (c == '\n') stored += kLineEnd;
        else stored += c;
    }
    return stored + kLineEnd;
}

class HostileServices : public PluginTest {
protected:
    // The first scan of a process makes what the system keeps for the
    // process's life (Wine, for one, a handle or two), which must not count
    // as left open by the case that happens to come first.
    void SetUp() override {
        PluginTest::SetUp();
        static bool warmedUp = false;
        if (warmedUp) return;
        warmedUp = true;
        StandinService service;
        ASSERT_TRUE(service.Start()) << service.error();
        InitializeAgainst(service.port());
        ASSERT_EQ(Scan("warm-up").result, 1);
        VersionText();
        plugin.CloseScanner();
    }

    // A fresh copy of the plug-in set up for the service, with a fresh log.
    // Should the service be gone before the scan connects, the shortest
    // cycle ends the scan in seconds.
    void InitializeAgainst(uint16_t port) {
        Reload();
        WriteFile(base + "/tolveav.log", "");
        WriteSettings("servers=127.0.0.1:" + std::to_string(port) +
                      "\ndetectserver=0\nautostart=0\nautorestart=0\nconnectwait=0\nstartwait=0\n");
        ASSERT_EQ(Initialize(), 0);
    }

    // A scan whose details buffer is followed by guard bytes.
    struct Guarded {
        Scanned scanned;
        bool guardIntact;
        double seconds;
    };
    Guarded GuardedScan(const std::string& bytes, const std::string& name = "item.eml") {
        std::vector<unsigned char> data(bytes.begin(), bytes.end());
        ScanRequest request = Request(data, name);
        std::string details(kDetailsSize, 'D');
        details += std::string(kGuardSize, 'G');
        ScanResult result{55, 66, &details[0]};
        Guarded guarded{};
        guarded.scanned.error = 77;
        Clock::time_point start = Clock::now();
        guarded.scanned.result = plugin.ScanFile(0, &request, &result, &guarded.scanned.error, 0, 0);
        guarded.seconds = SecondsSince(start);
        guarded.scanned.infected = result.infected;
        guarded.scanned.details = details.substr(0, kDetailsSize);
        size_t threatEnd = details.find('\0', kDetailsThreatOffset);
        if (threatEnd != std::string::npos && threatEnd < kDetailsSize) {
            guarded.scanned.threat = details.substr(kDetailsThreatOffset, threatEnd - kDetailsThreatOffset);
        }
        guarded.guardIntact = details.substr(kDetailsSize) == std::string(kGuardSize, 'G');
        return guarded;
    }

    std::string VersionText() {
        std::vector<char> buffer(1024 + kGuardSize, 'X');
        plugin.GetVersionDetails(buffer.data(), 1024);
        EXPECT_EQ(std::string(buffer.data() + 1023, kGuardSize + 1), std::string(kGuardSize + 1, 'X'));
        return buffer.data();
    }
};

TEST_F(HostileServices, EndInADefinedVerdictWithinTheirLimits) {
    const std::string longThreat(10 * 1024, 'T');
    const std::string longFind = "stream: " + longThreat + " FOUND";
    // Printf directives, CR LF and bytes that are no valid text, in a reply
    // far longer than any buffer of the plug-in.
    const std::string hostile = "%s%n%x%p\r\n\xff\xfe\x01" + std::string(10 * 1024, 'u');
    struct Case {
        const char* what;
        std::vector<std::string> service;  // the stand-in's settings
        size_t itemSize;
        int32_t result;
        int32_t error;          // 77: untouched
        int32_t infected;       // 66: untouched
        std::string threat;     // when infected
        std::string logged;     // a message that the log holds whole, or ""
        std::string engine;     // the version text's engine line ({port} filled in), or "": not asked
    };
    const Case cases[] = {
        {"a clean reply before the upload ends", {"mode=early"}, 1 << 20, 1, 77, 66, "", "", ""},
        {"a find before the upload ends", {"mode=early", "reply=stream: Early.Find FOUND"}, 1 << 20, 1, 77, 1,
         "Early.Find", "", ""},
        {"a second verdict behind the NUL", {"reply=stream: OK\\x00stream: Worm.Hidden FOUND"}, 4, 1, 77, 66, "",
         "Scan file - item.eml got response stream: OK", ""},
        {"a 10 KiB threat name", {"reply=" + longFind}, 4, 1, 77, 1, longThreat.substr(0, 49),
         "Scan file - item.eml got response " + longFind.substr(0, 100), ""},
        {"a 10 KiB reply with directives, CR LF and invalid bytes",
         {"reply=%s%n%x%p\\r\\n\\xff\\xfe\\x01" + std::string(10 * 1024, 'u')}, 4, 0, 1003, 66, "",
         "Unexpected response from TOLVEAV - " + hostile.substr(0, 900), ""},
        {"a reply without a NUL that never ends", {"mode=endless"}, 4, 0, 1002, 66, "", "",
         "Error -receive from 127.0.0.1:{port}: reply longer than 65536 bytes"},
        {"a reset in the middle of the upload", {"mode=reset"}, 1 << 20, 0, 1002, 66, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StandinService service;
        ASSERT_TRUE(service.Start(c.service)) << service.error();
        InitializeAgainst(service.port());
        int handles = sys::OpenHandleCount();

        Guarded guarded = GuardedScan(std::string(c.itemSize, 'i'));
        EXPECT_EQ(guarded.scanned.result, c.result);
        EXPECT_EQ(guarded.scanned.error, c.error);
        EXPECT_EQ(guarded.scanned.infected, c.infected);
        if (c.infected == 1) {
            EXPECT_EQ(guarded.scanned.threat, c.threat);
            // Only the two texts and their NULs are written.
            EXPECT_EQ(guarded.scanned.details.substr(9, kDetailsThreatOffset - 9),
                      std::string(kDetailsThreatOffset - 9, 'D'));
        } else {
            EXPECT_EQ(guarded.scanned.details, std::string(kDetailsSize, 'D'));
        }
        EXPECT_TRUE(guarded.guardIntact) << "written past the details buffer";
        EXPECT_LT(guarded.seconds, kQuickSeconds);
        if (!c.logged.empty()) {
            std::string log = ReadFile(base + "/tolveav.log");
            EXPECT_NE(log.find(": " + AsStored(c.logged)), std::string::npos) << log.substr(0, 2000);
        }
        if (!c.engine.empty()) {
            std::string engine = c.engine;
            engine.replace(engine.find("{port}"), 6, std::to_string(service.port()));
            EXPECT_EQ(VersionText(), std::string(kVersionLine) + "\n" + engine);
        }
        EXPECT_EQ(sys::HandleCountSettledAt(handles), handles) << "a socket or handle was left open";
        plugin.CloseScanner();
    }
}

TEST_F(HostileServices, AByteThenSilenceEndsAtTheReadIdleLimit) {
    // The scan and the version query wait out their 20 s side by side.
    StandinService service;
    ASSERT_TRUE(service.Start({"mode=byte-then-silence"})) << service.error();
    InitializeAgainst(service.port());
    int handles = sys::OpenHandleCount();

    Guarded scanned{};
    std::thread scan([&] { scanned = GuardedScan("item"); });
    Clock::time_point start = Clock::now();
    std::string version = VersionText();
    double versionSeconds = SecondsSince(start);
    scan.join();

    EXPECT_EQ(scanned.scanned.result, 0);
    EXPECT_EQ(scanned.scanned.error, 1002);
    EXPECT_EQ(scanned.scanned.infected, 66);
    EXPECT_TRUE(scanned.guardIntact);
    EXPECT_GE(scanned.seconds, kIdleSeconds - 0.5);
    EXPECT_LT(scanned.seconds, kIdleSeconds + kQuickSeconds);
    EXPECT_EQ(version, std::string(kVersionLine) + "\nError -receive from 127.0.0.1:" + std::to_string(service.port()) +
                           ": no data for 20000 ms");
    EXPECT_GE(versionSeconds, kIdleSeconds - 0.5);
    EXPECT_LT(versionSeconds, kIdleSeconds + kQuickSeconds);
    EXPECT_EQ(sys::HandleCountSettledAt(handles), handles) << "a socket or handle was left open";
}

TEST_F(HostileServices, AServiceKilledInTheMiddleOfAScanEndsItAtOnce) {
    // The kill comes once the log shows the scan at the stage named: a
    // service that never reads holds the upload, a silent one the wait for
    // the reply, so the scan is under way when the service dies.
    struct Case {
        const char* what;
        const char* mode;
        size_t itemSize;
        const char* stage;  // the log line after which the service is killed
    };
    const Case cases[] = {
        {"during the upload", "mode=neverread", 64u << 20, "Scan file - item.eml send to server"},
        {"while the reply is awaited", "mode=silent", 1 << 20, "Scan file - item.eml sent to server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StandinService service;
        ASSERT_TRUE(service.Start({c.mode})) << service.error();
        InitializeAgainst(service.port());
        int handles = sys::OpenHandleCount();

        Guarded scanned{};
        std::thread scan([&] { scanned = GuardedScan(std::string(c.itemSize, 'i')); });
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        auto reached = [&] {
            for (const std::string& line : LogMessages()) {
                if (line == c.stage) return true;
            }
            return false;
        };
        while (!reached() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Long enough for the upload to stall against the full socket buffers.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Clock::time_point killed = Clock::now();
        service.Stop();
        scan.join();

        EXPECT_EQ(scanned.scanned.result, 0);
        EXPECT_EQ(scanned.scanned.error, 1002);
        EXPECT_EQ(scanned.scanned.infected, 66);
        EXPECT_LT(SecondsSince(killed), kQuickSeconds);
        EXPECT_EQ(sys::HandleCountSettledAt(handles), handles) << "a socket or handle was left open";
        plugin.CloseScanner();
    }
}

}  // namespace
}  // namespace tolveav::test
