// Many calls at once through the loaded plug-in, as a busy mail server makes
// them: 16 threads scanning through an open log while other threads ask for
// the version text, error texts and updates. CI also runs it under
// ThreadSanitizer; everywhere it checks that no verdict, record, text or log
// line of one call leaks into another.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hostfixture.h"
#include "standin.h"
#include "sys/system.h"

namespace tolveav::test {
namespace {

namespace fs = std::filesystem;

constexpr int kScanThreads = 16;
constexpr int kScansPerThread = 9;
constexpr int kUpdateThreads = 2;
constexpr int kUpdatesPerThread = 3;
const std::string kVersionText =
    std::string(kVersionLine) + "\nAV Database 27131 - Updated Sat Dec 12 08:00:00 2026";

// The item of scan j of a thread: clean, the test marker, or EICAR, each
// wrapped in a multi-chunk body on some scans so that uploads interleave.
struct Item {
    std::string name;
    std::string bytes;
    const char* threat;  // nullptr: clean
};

Item MakeItem(int thread, int scan) {
    Item item;
    item.name = "t" + std::to_string(thread) + "-s" + std::to_string(scan) + ".eml";
    std::string padding(scan % 2 == 0 ? 20000 : 10, static_cast<char>('a' + thread));
    switch (scan % 3) {
        case 0:
            item.bytes = padding;
            item.threat = nullptr;
            break;
        case 1:
            item.bytes = padding + kTestSignature + padding;
            item.threat = "Tolveav.Test.Signature";
            break;
        default:
            item.bytes = EicarTestString() + padding;
            item.threat = "Eicar-Test-Signature";
            break;
    }
    return item;
}

class Concurrency : public PluginTest {};

TEST_F(Concurrency, ScansVersionQueriesErrorTextsAndUpdatesSideBySide) {
    StandinService service;
    ASSERT_TRUE(service.Start()) << service.error();
    // The updater fails after a short run, so that finished runs write their
    // texts while calls that overlap them must return at once.
    std::string folder = base + "/plugins/tolveav";
    fs::create_directories(folder);
    std::string marker = dir.file("runs.txt");
    fs::copy_file(StandinUpdaterPath(), folder + "/tolveavu.exe");
    WriteFile(folder + "/tolveavu.cfg", "exit=3\nsleep=50\nmarker=" + marker + "\n");
    EnableDefaultLog();
    WriteSettings("servers=127.0.0.1:" + std::to_string(service.port()) + "\ndetectserver=0\nautostart=0\n");
    ASSERT_EQ(Initialize(), 0);

    ThreadFailures failures;
    std::atomic<int> scannersLeft{kScanThreads};
    std::atomic<int> updateFailures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kScanThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int s = 0; s < kScansPerThread; ++s) {
                Item item = MakeItem(t, s);
                Scanned scanned = Scan(item.bytes, item.name);
                std::string expected = item.threat != nullptr ? item.threat : "(clean)";
                std::string got = scanned.infected == 1 ? scanned.name + " / " + scanned.threat
                                                        : "(clean)";
                if (item.threat != nullptr) expected = item.name + " / " + expected;
                if (scanned.result != 1 || scanned.error != 77 || got != expected) {
                    failures.Add(item.name + ": result " + std::to_string(scanned.result) + ", error " +
                                 std::to_string(scanned.error) + ", " + got + " instead of " + expected);
                }
            }
            --scannersLeft;
        });
    }
    // The other callers keep going while any scanner runs, and call at least twice.
    threads.emplace_back([&] {
        for (int i = 0; i < 2 || scannersLeft > 0; ++i) {
            char buffer[200];
            memset(buffer, 'X', sizeof buffer);
            int32_t size = i % 2 == 0 ? 150 : 30;
            plugin.GetVersionDetails(buffer, size);
            // The text never uses the buffer's last byte.
            std::string want = std::string(kVersionText).substr(0, static_cast<size_t>(size) - 2);
            if (std::string(buffer) != want || buffer[size - 1] != 'X') {
                failures.Add("version text at size " + std::to_string(size) + ": " + std::string(buffer, 40));
            }
        }
    });
    threads.emplace_back([&] {
        struct Case {
            uint32_t code;
            const char* text;
        };
        const Case cases[] = {{1001, "Error connecting to AV server"},
                              {1002, "Error communicating with AV server"},
                              {1003, "Error 1003"},
                              {4294967295u, "Error 4294967295"}};
        for (int i = 0; i < 2 || scannersLeft > 0; ++i) {
            for (const Case& c : cases) {
                char buffer[64];
                memset(buffer, 'X', sizeof buffer);
                plugin.GetErrorText(c.code, buffer, 40);
                if (std::string(buffer) != c.text || buffer[39] != 'X') {
                    failures.Add("error text " + std::to_string(c.code) + ": " + std::string(buffer, 40));
                }
            }
        }
    });
    for (int u = 0; u < kUpdateThreads; ++u) {
        threads.emplace_back([&] {
            for (int i = 0; i < kUpdatesPerThread; ++i) {
                char title[kUpdateTitleSize + 1];
                char message[kUpdateMessageSize + 1];
                memset(title, 'T', sizeof title);
                memset(message, 'M', sizeof message);
                int32_t result = SimpleUpdate(title, message);
                if (result == 0) {
                    ++updateFailures;
                    if (strcmp(title, "TOLVE Antivirus Update Failed") != 0 ||
                        strcmp(message, "The TOLVE Antivirus Update attempt failed with error 3") != 0) {
                        failures.Add("update texts: " + std::string(title, 30) + " / " + std::string(message, 60));
                    }
                } else if (result != 1 || title[0] != 'T' || message[0] != 'M') {
                    failures.Add("update call during a run: result " + std::to_string(result));
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    for (const std::string& failure : failures.list()) ADD_FAILURE() << failure;
    // Every finished run, and only a finished run, reported its failure.
    std::string runs = ReadFile(marker);
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), updateFailures.load());
    EXPECT_GE(updateFailures.load(), 1);

    // The log holds the four lines of every scan, each whole, and nothing else.
    std::vector<std::string> expected;
    for (int t = 0; t < kScanThreads; ++t) {
        for (int s = 0; s < kScansPerThread; ++s) {
            Item item = MakeItem(t, s);
            std::string reply = item.threat != nullptr ? std::string("stream: ") + item.threat + " FOUND"
                                                       : "stream: OK";
            expected.push_back("Scan file - " + item.name + " - " + std::to_string(item.bytes.size()));
            expected.push_back("Scan file - " + item.name + " send to server");
            expected.push_back("Scan file - " + item.name + " sent to server");
            expected.push_back("Scan file - " + item.name + " got response " + reply);
        }
    }
    std::vector<std::string> lines = LogMessages();
    std::sort(expected.begin(), expected.end());
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> extra;
    std::vector<std::string> missing;
    std::set_difference(lines.begin(), lines.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    std::set_difference(expected.begin(), expected.end(), lines.begin(), lines.end(), std::back_inserter(missing));
    EXPECT_TRUE(extra.empty() && missing.empty())
        << extra.size() << " lines not expected, first: " << (extra.empty() ? "" : extra.front()) << "\n"
        << missing.size() << " lines missing, first: " << (missing.empty() ? "" : missing.front());
}

TEST_F(Concurrency, TheHostClosesAndInitialisesTheScannerAgainAndAgainWhileCallsRun) {
    // As a mail server that re-reads its settings, or disables and enables
    // the plug-in, while mail is being scanned: each round rewrites the
    // settings so that the log moves to the other of two files, closes the
    // scanner and initialises it again, while scans, version queries and
    // updates go on on other threads.
    constexpr int kScanners = 8;
    constexpr int kRounds = 1500;
    StandinService service;
    ASSERT_TRUE(service.Start()) << service.error();
    std::string folder = base + "/plugins/tolveav";
    fs::create_directories(folder);
    fs::copy_file(StandinUpdaterPath(), folder + "/tolveavu.exe");
    WriteFile(folder + "/tolveavu.cfg", "exit=0\n");
    const std::string logs[2] = {dir.file("a.log"), dir.file("b.log")};
    auto settings = [&](int round) {
        WriteSettings("servers=127.0.0.1:" + std::to_string(service.port()) +
                      "\ndetectserver=0\nautostart=0\nlogfile=" + logs[round % 2] + "\n");
    };
    auto itemName = [](int t, bool signature) {
        return "t" + std::to_string(t) + (signature ? "-found.eml" : "-clean.eml");
    };
    settings(0);
    // Whatever the system sets up once for the process (Winsock, say) is
    // set up by a first scan; the count leaves out the log.
    ASSERT_EQ(Initialize(), 0);
    ASSERT_EQ(Scan("clean", itemName(0, false)).result, 1);
    ASSERT_EQ(plugin.CloseScanner(), 0);
    int handles = sys::OpenHandleCount();
    ASSERT_EQ(Initialize(), 0);

    ThreadFailures failures;
    std::atomic<bool> stop{false};
    std::atomic<int> scans{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kScanners; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                bool signature = i % 2 == 1;
                Scanned scanned = Scan(signature ? kTestSignature : "clean", itemName(t, signature));
                if (scanned.result != 1 || scanned.error != 77 || scanned.infected != (signature ? 1 : 66)) {
                    failures.Add(itemName(t, signature) + ": result " + std::to_string(scanned.result) +
                                 ", error " + std::to_string(scanned.error) + ", infected " +
                                 std::to_string(scanned.infected));
                }
                ++scans;
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            char buffer[200];
            plugin.GetVersionDetails(buffer, sizeof buffer);
            if (buffer != kVersionText) failures.Add("version text: " + std::string(buffer));
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            char title[kUpdateTitleSize];
            char message[kUpdateMessageSize];
            if (SimpleUpdate(title, message) != 1) failures.Add("update: " + std::string(message));
        }
    });
    for (int round = 1; round <= kRounds; ++round) {
        settings(round);
        EXPECT_EQ(plugin.CloseScanner(), 0);
        EXPECT_EQ(Initialize(), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(500 + round * 7919 % 2500));
    }
    stop = true;
    for (std::thread& thread : threads) thread.join();
    for (const std::string& failure : failures.list()) ADD_FAILURE() << failure;
    // The plug-in's locks, contended by now, hold nothing of the system.
    EXPECT_EQ(plugin.CloseScanner(), 0);
    EXPECT_EQ(sys::HandleCountSettledAt(handles), handles) << "descriptors or handles were left open";

    // Every line in either log is whole: one of the lines of a scan.
    std::set<std::string> expected;
    for (int t = 0; t < kScanners; ++t) {
        for (bool signature : {false, true}) {
            std::string line = "Scan file - " + itemName(t, signature);
            expected.insert(line + " - " + std::to_string(signature ? strlen(kTestSignature) : 5));
            expected.insert(line + " send to server");
            expected.insert(line + " sent to server");
            expected.insert(line + " got response stream: " + (signature ? "Tolveav.Test.Signature FOUND" : "OK"));
        }
    }
    size_t lines = 0;
    size_t torn = 0;
    for (const std::string& log : logs) {
        for (const std::string& message : LogMessagesIn(log)) {
            ++lines;
            if (expected.count(message) != 0) continue;
            if (++torn <= 5) ADD_FAILURE() << log << ": " << message;
        }
    }
    EXPECT_EQ(torn, 0u);
    EXPECT_GT(lines, 0u);
    std::printf("[ figures  ] %d rounds of close and initialise beside %d scans; %zu log lines, %zu not whole\n",
                kRounds, scans.load(), lines, torn);
}

}  // namespace
}  // namespace tolveav::test
