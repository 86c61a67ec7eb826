// The exported interface as the host sees it: names, initialisation, error
// texts and the exports that do nothing.
#include <cstring>
#include <string>
#include <vector>

#include "hostfixture.h"
#include "sys/system.h"

namespace tolveav::test {
namespace {

using ::testing::ElementsAre;

// Loads its own copy of the plug-in, outside the fixture, and for each entry of kNames requires
// the plain upper name to resolve; the decorated name is checked against the platform flag.
TEST(ExportNames, EveryFunctionResolvesUnderItsNames) {
    host::HostLibrary plugin;
    ASSERT_TRUE(plugin.Load(LibraryPath())) << plugin.error();
    for (const auto& name : host::HostLibrary::kNames) {
        void* upper = plugin.Resolve(name.upper);
        EXPECT_NE(upper, nullptr) << name.upper;
        void* decorated = plugin.Resolve(name.decorated);
        if (sys::kDecoratedExportNames) {
            // Where the host takes the decorated names (Windows), both names
            // reach the same code.
            EXPECT_EQ(decorated, upper) << name.decorated;
        } else {
            // Elsewhere the decorated form must not be exported at all, so a lookup by it finds
            // nothing.
            EXPECT_EQ(decorated, nullptr) << name.decorated << " exported natively";
        }
    }
}

using InitializeScannerTest = PluginTest;

TEST_F(InitializeScannerTest, HandsBackNamesAndOutValue) {
    WriteSettings("autostart=0\n");
    EXPECT_EQ(Initialize(), 0);
    EXPECT_STREQ(shortName, "TOLVEAV");
    EXPECT_STREQ(displayName, "TOLVE AV");
    EXPECT_EQ(outValue, 0);
    // "TOLVEAV" is 7 characters with its NUL at index 7, so index 8 must still hold the 'X' that
    // the buffer held before the call.
    EXPECT_EQ(shortName[8], 'X') << "written past the name";
}

// A wrong version still fills in the names and zeroes outValue, yet returns 1 with one log line;
// each pass refills shortName and sets outValue to 7 so that the writes are proven again, and
// closes the scanner so the next pass opens its log afresh.
TEST_F(InitializeScannerTest, RejectsOtherInterfaceVersionsAfterEveryStep) {
    for (int32_t version : {2, 0, -1}) {
        EnableDefaultLog();
        memset(shortName, 'X', sizeof shortName);
        outValue = 7;
        EXPECT_EQ(Initialize(version), 1) << version;
        EXPECT_STREQ(shortName, "TOLVEAV");
        EXPECT_EQ(outValue, 0);
        EXPECT_THAT(LogMessages(),
                    ElementsAre("API version mismatch " + std::to_string(version) + " != 1"));
        plugin.CloseScanner();
    }
}

// Without EnableDefaultLog the mismatch leaves no log file in the base folder; only the result of
// 1 reports it.
TEST_F(InitializeScannerTest, AMismatchIsToldByTheResultAloneWithoutALog) {
    EXPECT_EQ(Initialize(2), 1);
    EXPECT_FALSE(Exists(base + "/tolveav.log"));
}

TEST_F(InitializeScannerTest, OpensTheLogNamedInTheSettings) {
    std::string log = dir.file("named.log");
    WriteSettings("logfile=" + log + "\n");
    EXPECT_EQ(Initialize(3), 1);
    std::string text = ReadFile(log);
    // The search starts at ": " because the line holds more before the message itself.
    EXPECT_NE(text.find(": API version mismatch 3 != 1"), std::string::npos) << text;
}

// Only 1001 is fatal; the size includes the NUL, so size 10 keeps 9 characters ("Error con") and
// size 1 gives an empty string, while 0 or a negative size writes nothing.
TEST(ErrorTexts, IsFatalErrorAndGetErrorText) {
    host::HostLibrary plugin;
    ASSERT_TRUE(plugin.Load(LibraryPath())) << plugin.error();
    struct Case {
        uint32_t code;
        int32_t size;
        int32_t fatal;
        const char* text;  // nullptr: buffer untouched
    };
    const Case cases[] = {
        {1001, 100, 1, "Error connecting to AV server"},
        {1002, 100, 0, "Error communicating with AV server"},
        {1003, 100, 0, "Error 1003"},
        {0, 100, 0, "Error 0"},
        {4294967295u, 100, 0, "Error 4294967295"},
        {1001, 10, 1, "Error con"},
        {1003, 6, 0, "Error"},
        {1002, 1, 0, ""},
        {1003, 1, 0, ""},
        {1001, 0, 1, nullptr},
        {1003, 0, 0, nullptr},
        {1001, -1, 1, nullptr},
        {1003, -100, 0, nullptr},
    };
    for (const Case& c : cases) {
        char buffer[128];
        memset(buffer, 'X', sizeof buffer);
        plugin.GetErrorText(c.code, buffer, c.size);
        if (c.text == nullptr) {
            EXPECT_EQ(buffer[0], 'X') << c.code << " size " << c.size;
        } else {
            EXPECT_STREQ(buffer, c.text) << c.code << " size " << c.size;
            // The byte at index size, e.g. buffer[10] after "Error con" and its NUL at 9, must be
            // untouched.
            EXPECT_EQ(buffer[c.size], 'X') << "written past size " << c.size;
        }
        EXPECT_EQ(plugin.IsFatalError(c.code), c.fatal) << c.code;
    }
}

using Exports = PluginTest;

TEST_F(Exports, TheInertExportsReturnTheirFixedValuesAndChangeNothing) {
    EnableDefaultLog();
    WriteSettings("autostart=0\n");
    ASSERT_EQ(Initialize(), 0);
    // Points the settings at another log after initialising, so that a re-read by any of the calls
    // below would show as a new file.
    WriteSettings("logfile=" + dir.file("other.log") + "\n");
    EXPECT_EQ(plugin.InitializeInstance(5), 0);
    plugin.CloseInstance(5);
    EXPECT_EQ(plugin.DoUpdate(1, 2, 3, 4), 1);
    EXPECT_EQ(plugin.UnloadScanner(), 1);
    EXPECT_EQ(plugin.ReloadScanner(), 1);
    EXPECT_EQ(plugin.ProcessWindowsMessage(1, 2, 3), 0);
    // The log is still open, and the settings were not read again.
    ScanRequest request{};
    strcpy(request.name, "after");
    int32_t error = 0;
    // A zero-size item with no result struct still returns 1, and its line lands in the first log.
    EXPECT_EQ(plugin.ScanFile(0, &request, nullptr, &error, 0, 0), 1);
    EXPECT_THAT(LogMessages(), ElementsAre("Scan file - after - 0"));
    EXPECT_FALSE(Exists(dir.file("other.log")));
}

// Closing is allowed before any initialisation and twice in a row; a scan afterwards still returns
// 1 but logs nothing.
TEST_F(Exports, CloseScannerClosesTheLogOnly) {
    EXPECT_EQ(plugin.CloseScanner(), 0) << "before any initialisation";
    EnableDefaultLog();
    WriteSettings("autostart=0\n");
    ASSERT_EQ(Initialize(), 0);
    EXPECT_EQ(plugin.CloseScanner(), 0);
    EXPECT_EQ(plugin.CloseScanner(), 0) << "second close";
    ScanRequest request{};
    strcpy(request.name, "after close");
    int32_t error = 0;
    EXPECT_EQ(plugin.ScanFile(0, &request, nullptr, &error, 0, 0), 1);
    EXPECT_TRUE(LogMessages().empty());
}

// Port 1 leaves no service to reach, yet an empty item comes back clean with result, details and
// error untouched; the 150-character name is logged cut to its first 100 characters.
TEST_F(Exports, AnEmptyItemIsCleanWithoutAService) {
    EnableDefaultLog();
    WriteSettings("servers=127.0.0.1:1\nautostart=0\n");
    ASSERT_EQ(Initialize(), 0);
    ScanRequest request{};
    strcpy(request.name, std::string(150, 'n').c_str());
    char details[kDetailsSize];
    memset(details, 'D', sizeof details);
    ScanResult result{11, 22, details};
    int32_t error = 33;
    EXPECT_EQ(plugin.ScanFile(0, &request, &result, &error, 0, 0), 1);
    EXPECT_EQ(result.reserved, 11);
    EXPECT_EQ(result.infected, 22);
    EXPECT_EQ(details[0], 'D');
    EXPECT_EQ(error, 33);
    EXPECT_THAT(LogMessages(), ElementsAre("Scan file - " + std::string(100, 'n') + " - 0"));
}

}  // namespace
}  // namespace tolveav::test
