/*
 * Implements the PluginTest fixture and the test program's entry point. Each test loads its own
 * copy of the library under test and calls it through wrappers. The wrappers record, by test name
 * in a mutex-guarded set, any start that the system failed on its own. After RUN_ALL_TESTS, main
 * reruns the failed tests once in a child process, but only when every failed test was recorded.
 * The child gets --rerun, so it never reruns again.
 */
#include "hostfixture.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "standin.h"

namespace tolveav::test {

// Set by main from --library=PATH before any test runs; Reload asserts that it is not empty.
std::string g_libraryPath;

const std::string& LibraryPath() { return g_libraryPath; }

namespace {

// The tests that met a start failed on its own, by their full names.
std::mutex g_notedMutex;
std::set<std::string> g_noted;

// Gives "Suite.Name", the form that gtest's filter takes, e.g.
// "LoadAndFaults.ManySmallScansInOneProcessLeaveNothingBehind".
std::string FullName(const ::testing::TestInfo& test) {
    return std::string(test.test_suite_name()) + "." + test.name();
}

// The code != 0 test means that when kStartFailureOfItsOwn is 0, no result counts, so a plain
// success of 0 is never recorded.
bool FailedOnItsOwn(uint32_t code) { return code != 0 && code == sys::kStartFailureOfItsOwn; }

}  // namespace

void NoteStartFailureOfItsOwn() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test there is no name to record under, so the call does nothing.
    if (test == nullptr) return;
    std::lock_guard<std::mutex> lock(g_notedMutex);
    g_noted.insert(FullName(*test));
}

void PluginTest::Reload() {
    ASSERT_FALSE(g_libraryPath.empty()) << "run with --library=PATH";
    if (plugin.CloseScanner != nullptr) plugin.CloseScanner();
    plugin.Unload();
    // The static counter gives each copy a distinct name for the whole process (plugin0, plugin1,
    // ...). copy_file fails by default when the target already exists.
    static std::atomic<int> copies{0};
    std::filesystem::path source(g_libraryPath);
    std::string copy = dir.file("plugin" + std::to_string(copies++) + source.extension().string());
    std::filesystem::copy_file(source, copy);
    ASSERT_TRUE(plugin.Load(copy)) << plugin.error();
}

void PluginTest::SetUp() {
    Reload();
    base = dir.file("base");
    std::filesystem::create_directory(base);
    // The 'X' fill lets a test see which bytes InitializeScanner wrote.
    memset(shortName, 'X', sizeof shortName);
    memset(displayName, 'X', sizeof displayName);
}

void PluginTest::TearDown() {
    if (plugin.CloseScanner != nullptr) plugin.CloseScanner();
    plugin.Unload();
    // With no such code defined, there is no line to look for and the log is not read.
    if (sys::kStartFailureOfItsOwn == 0) return;
    const std::string failedStart = "Error starting tolveav process - " + std::to_string(sys::kStartFailureOfItsOwn);
    std::vector<std::string> lines = LogMessages();
    if (std::find(lines.begin(), lines.end(), failedStart) != lines.end()) NoteStartFailureOfItsOwn();
}

int32_t PluginTest::Initialize(int32_t version) {
    int32_t result = plugin.InitializeScanner(version, shortName, displayName, &outValue, base.c_str());
    if (FailedOnItsOwn(static_cast<uint32_t>(result))) NoteStartFailureOfItsOwn();
    return result;
}

int32_t PluginTest::SimpleUpdate(char* title, char* message) {
    int32_t result = plugin.DoSimpleUpdate(title, message);
    // Only a successful call whose message names exactly this error code counts as the system's
    // own failed start.
    if (result == 0 && sys::kStartFailureOfItsOwn != 0 &&
        message == "The TOLVE Antivirus Update attempt failed with error " + std::to_string(sys::kStartFailureOfItsOwn)) {
        NoteStartFailureOfItsOwn();
    }
    return result;
}

void PluginTest::EnableDefaultLog() { WriteFile(base + "/tolveav.log", ""); }

void PluginTest::WriteSettings(const std::string& body) {
    WriteFile(base + "/tolveav.ini", "[tolveav]\n" + body);
}

ScanRequest PluginTest::Request(const std::vector<unsigned char>& data, const std::string& name) {
    ScanRequest request{};
    // Copies at most sizeof name - 1 bytes into the zeroed record, so the last byte of name stays
    // 0 and the name is always terminated.
    memcpy(request.name, name.data(), std::min(name.size(), sizeof request.name - 1));
    request.size = static_cast<uint32_t>(data.size());
    // The request points into the caller's vector, so data must outlive every use of the request.
    request.data = data.data();
    return request;
}

PluginTest::Scanned PluginTest::Scan(const std::string& bytes, const std::string& name) {
    std::vector<unsigned char> data(bytes.begin(), bytes.end());
    ScanRequest request = Request(data, name);
    std::string details(kDetailsSize, 'D');
    // The markers 55, 66, 77 and 'D' stay in place wherever the plug-in writes nothing, which is
    // how tests tell untouched fields.
    ScanResult result{55, 66, &details[0]};
    Scanned scanned{};
    scanned.error = 77;
    scanned.result = plugin.ScanFile(0, &request, &result, &scanned.error, 0, 0);
    scanned.reserved = result.reserved;
    scanned.infected = result.infected;
    scanned.details = details;
    // With no NUL in the buffer, find gives npos and all 306 bytes become the name.
    scanned.name = details.substr(0, details.find('\0'));
    size_t threatEnd = details.find('\0', kDetailsThreatOffset);
    scanned.threat = details.substr(kDetailsThreatOffset, threatEnd == std::string::npos ? std::string::npos
                                                                                        : threatEnd - kDetailsThreatOffset);
    // Detects any write through the request into the host's item bytes.
    scanned.dataUnchanged = std::string(data.begin(), data.end()) == bytes;
    return scanned;
}

std::vector<std::string> PluginTest::LogMessages() { return LogMessagesIn(base + "/tolveav.log"); }

// After a run with failures: when every failed test met a start that the
// system failed on its own, runs those tests once more in a fresh process
// with the same arguments and gives that run's result; otherwise 1. A test
// that fails for any other cause fails the run as it is.
int RunFailedTestsOnceMore(std::vector<std::string> args) {
    std::vector<std::string> failed;
    bool allNoted = true;
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const ::testing::TestInfo& test = *suite.GetTestInfo(j);
            // Only tests that ran and failed are gathered. Skipped or passing tests never block a
            // rerun.
            if (!test.result()->Failed()) continue;
            failed.push_back(FullName(test));
            std::lock_guard<std::mutex> lock(g_notedMutex);
            allNoted = allNoted && g_noted.count(failed.back()) != 0;
        }
    }
    // Failures that belong to no single test leave the list empty and end in 1 with no rerun.
    if (failed.empty() || !allNoted) return 1;
    std::string filter;
    // Joins names with ':', e.g. "A.x:B.y", which gtest's filter treats as alternatives.
    for (const std::string& name : failed) filter += (filter.empty() ? "" : ":") + name;
    std::printf("[ rerun    ] %s met a start that the system failed on its own (error %u) and failed: "
                "running it once more in a fresh process\n",
                filter.c_str(), static_cast<unsigned>(sys::kStartFailureOfItsOwn));
    std::fflush(stdout);
    args.push_back("--rerun");
    args.push_back("--gtest_filter=" + filter);
    TempDir dir;
    std::string output = dir.file("rerun.txt");
    sys::Child again;
    if (!again.Start(sys::SelfPath(), args, "", output)) {
        std::printf("[ rerun    ] %s\n", again.error().c_str());
        return 1;
    }
    int status = again.Wait();
    // The child's output goes to a file and is printed only after the child ends, so it is never
    // interleaved with this run's output.
    std::fputs(ReadFile(output).c_str(), stdout);
    return status == 0 ? 0 : 1;
}

}  // namespace tolveav::test

int main(int argc, char** argv) {
    // The arguments as given, gtest's own among them, for a run once more.
    std::vector<std::string> args(argv + 1, argv + argc);
    ::testing::InitGoogleTest(&argc, argv);
    bool rerun = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // After InitGoogleTest has taken out gtest's own flags, only these custom flags remain; 10
        // and 14 are the lengths of the prefixes.
        if (arg.rfind("--library=", 0) == 0) tolveav::test::g_libraryPath = arg.substr(10);
        if (arg.rfind("--standin-dir=", 0) == 0) tolveav::test::SetStandinDir(arg.substr(14));
        if (arg == "--rerun") rerun = true;
    }
    tolveav::sys::SettleThreadRuntime();
    int status = RUN_ALL_TESTS();
    // A run started with --rerun returns its own status, so each failed test runs at most twice.
    if (status == 0 || rerun) return status;
    return tolveav::test::RunFailedTestsOnceMore(args);
}
