// The log: when it opens, the line format and what CloseLog returns.
#include "scanlog.h"

#include <gtest/gtest.h>

#include <string>

#include "boundedtext.h"
#include "testsupport.h"

namespace tolveav::scanlog {
namespace {

using test::kLineEnd;

// This is the time FixedClock hands out. Tests may change it between lines to vary the stamp.
platform::LocalTime g_fixedTime;

// The clock hook always reports success, so every line gets a stamp from g_fixedTime.
bool FixedClock(platform::LocalTime& out) {
    out = g_fixedTime;
    return true;
}

class Log : public ::testing::Test {
protected:
    // The fields are year, month, day, hour, minute and second, which stamp as "2021/2/3 9:05:07".
    void SetUp() override {
        g_fixedTime = {2021, 2, 3, 9, 5, 7};
        SetClockForTesting(&FixedClock);
    }
    // The log is closed before the hook is cleared, so no test leaves a log open or the fixed
    // clock installed for the next test.
    void TearDown() override {
        CloseLog();
        SetClockForTesting(nullptr);
    }
    std::string Read(const std::string& name = "tolveav.log") { return test::ReadFile(dir.file(name)); }

    test::TempDir dir;
};

// An empty logfile value with no tolveav.log in the base folder opens nothing. WriteLogLine then
// writes nothing and creates no file.
TEST_F(Log, NoValueAndNoDefaultFileMeansNoLog) {
    OpenLog("", dir.str().c_str());
    EXPECT_FALSE(IsLogOpen());
    WriteLogLine("nothing");
    EXPECT_FALSE(test::Exists(dir.file("tolveav.log")));
}

TEST_F(Log, AnExistingDefaultFileIsAppendedTo) {
    test::WriteFile(dir.file("tolveav.log"), std::string("old line") + kLineEnd);
    OpenLog("", dir.str().c_str());
    ASSERT_TRUE(IsLogOpen());
    WriteLogLine("new line");
    EXPECT_EQ(Read(), std::string("old line") + kLineEnd + "2021/2/3 9:05:07: new line" + kLineEnd);
}

// A non-empty logfile value is used as the whole path, so a base folder that does not exist does
// not matter.
TEST_F(Log, TheLogfileValueIsCreatedAndNotJoinedToTheBase) {
    std::string path = dir.file("named.log");
    OpenLog(path.c_str(), "/no/such/base");
    ASSERT_TRUE(IsLogOpen());
    WriteLogLine("x");
    EXPECT_EQ(test::ReadFile(path), std::string("2021/2/3 9:05:07: x") + kLineEnd);
}

TEST_F(Log, FailedOpensLeaveNoLog) {
    std::filesystem::create_directory(dir.file("tolveav.log"));
    OpenLog("", dir.str().c_str());
    EXPECT_FALSE(IsLogOpen()) << "a folder named tolveav.log";
    OpenLog(dir.file("missing/folder.log").c_str(), dir.str().c_str());
    EXPECT_FALSE(IsLogOpen()) << "a file in a missing folder";
}

// Opening with an empty value and no default file leaves the current log open. Opening a new path
// closes the first log and writes to the second.
TEST_F(Log, ANewOpenReplacesTheOpenLogAndNoOpenKeepsIt) {
    OpenLog(dir.file("first.log").c_str(), "");
    OpenLog("", dir.str().c_str());  // no default file: keeps the first
    WriteLogLine("one");
    OpenLog(dir.file("second.log").c_str(), "");
    WriteLogLine("two");
    EXPECT_EQ(Read("first.log"), std::string("2021/2/3 9:05:07: one") + kLineEnd);
    EXPECT_EQ(Read("second.log"), std::string("2021/2/3 9:05:07: two") + kLineEnd);
}

// Month, day and hour are written without padding. Minutes and seconds always have two digits.
TEST_F(Log, TimeStampFormat) {
    struct Case {
        platform::LocalTime time;
        const char* stamp;
    };
    const Case cases[] = {
        {{2024, 1, 1, 0, 0, 0}, "2024/1/1 0:00:00: "},
        {{2021, 2, 3, 9, 5, 7}, "2021/2/3 9:05:07: "},
        {{1999, 12, 31, 23, 59, 59}, "1999/12/31 23:59:59: "},
        {{2030, 10, 10, 10, 10, 10}, "2030/10/10 10:10:10: "},
    };
    OpenLog(dir.file("t.log").c_str(), "");
    std::string expected;
    for (const Case& c : cases) {
        g_fixedTime = c.time;
        WriteLogLine("m");
        expected += std::string(c.stamp) + "m" + kLineEnd;
    }
    EXPECT_EQ(Read("t.log"), expected);
}

// '%' sequences are written as they are. A '\n' inside a message ends the line with kLineEnd, and
// the text after it follows without a stamp. In the formatted call, the argument's "%d\n" is not
// formatted again, and its newline produces a second line end.
TEST_F(Log, MessagesAreWrittenUnchanged) {
    OpenLog(dir.file("t.log").c_str(), "");
    WriteLogLine("100% %s %n\nsecond");
    WriteLogLinef("reply %s", "%d\n");
    EXPECT_EQ(Read("t.log"), std::string("2021/2/3 9:05:07: 100% %s %n") + kLineEnd + "second" +
                                 kLineEnd + "2021/2/3 9:05:07: reply %d" + kLineEnd + kLineEnd);
}

// The formatted message is cut to 999 characters before the time stamp is put in front of it.
TEST_F(Log, FormattedMessagesAreCutAt999Characters) {
    OpenLog(dir.file("t.log").c_str(), "");
    std::string error(2000, 'e');
    WriteLogLinef("Couldn't connect to tolveav process - %s", error.c_str());
    std::string expected = "Couldn't connect to tolveav process - " + error;
    expected.resize(999);
    EXPECT_EQ(Read("t.log"), "2021/2/3 9:05:07: " + expected + kLineEnd);
}

// CloseLog returns 0 whether or not a log was open, including on a second close.
TEST_F(Log, CloseReturnsZeroAndLaterLinesAreDropped) {
    EXPECT_EQ(CloseLog(), 0) << "nothing open";
    OpenLog(dir.file("t.log").c_str(), "");
    WriteLogLine("kept");
    EXPECT_EQ(CloseLog(), 0);
    EXPECT_FALSE(IsLogOpen());
    WriteLogLine("dropped");
    EXPECT_EQ(CloseLog(), 0) << "second close";
    EXPECT_EQ(Read("t.log"), std::string("2021/2/3 9:05:07: kept") + kLineEnd);
}

}  // namespace
}  // namespace tolveav::scanlog
