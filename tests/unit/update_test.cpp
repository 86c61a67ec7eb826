// The update run's rules on a simulated update program: what each outcome
// tells the host, and that a run counts as under way until its clean-up is
// done.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "avservice.h"
#include "hostinterface.h"

namespace tolveav {
namespace {

// An update program whose start and end are chosen by the test.
struct SimulatedUpdate : UpdateServices {
    int32_t startError = 0;  // the system's error of a failed start or read
    uint32_t exitCode = 0;
    int runs = 0;
    std::string deleted;  // the last path deleted

    int32_t RunToEnd(const char*, const char*, uint32_t& code) override {
        ++runs;
        if (startError != 0) return startError;
        code = exitCode;
        return 0;
    }
    void DeleteFileAt(const char* path) override { deleted = path; }
};

TEST(UpdateRun, EachOutcomeTellsTheHost) {
    struct Case {
        const char* what;
        int32_t startError;
        uint32_t exitCode;
        int32_t result;
        const char* message;  // nullptr: nothing written
    };
    const Case cases[] = {
        {"exit code 0", 0, 0, 1, nullptr},
        {"exit code 3", 0, 3, 0, "The TOLVE Antivirus Update attempt failed with error 3"},
        {"exit code -1", 0, 0xFFFFFFFFu, 0, "The TOLVE Antivirus Update attempt failed with error 4294967295"},
        {"start failed", 2, 0, 0, "The TOLVE Antivirus Update attempt failed with error 2"},
        // The exit code could not be read (ECHILD on POSIX): a failure, not a success.
        {"exit code unreadable", 10, 0, 0, "The TOLVE Antivirus Update attempt failed with error 10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedUpdate update;
        update.startError = c.startError;
        update.exitCode = c.exitCode;
        char title[kUpdateTitleSize];
        char message[kUpdateMessageSize];
        memset(title, 'T', sizeof title);
        memset(message, 'M', sizeof message);
        EXPECT_EQ(RunUpdate("base", title, message, update), c.result);
        if (c.message == nullptr) {
            EXPECT_EQ(title[0], 'T');
            EXPECT_EQ(message[0], 'M');
            EXPECT_EQ(update.deleted, "");
        } else {
            EXPECT_STREQ(title, "TOLVE Antivirus Update Failed");
            EXPECT_STREQ(message, c.message);
            EXPECT_NE(update.deleted.find("mirrors.dat"), std::string::npos) << update.deleted;
        }
    }
}

TEST(UpdateRun, ARunIsUnderWayUntilItsFailureIsCleanedUp) {
    // A second host thread asks for an update while a failed run deletes its
    // mirror file: it must find the run still under way, or the mirror file
    // of its own run could go.
    struct AskedDuringTheCleanUp : SimulatedUpdate {
        int32_t asked = -1;
        void DeleteFileAt(const char* path) override {
            SimulatedUpdate::DeleteFileAt(path);
            if (asked != -1) return;
            char title[kUpdateTitleSize];
            char message[kUpdateMessageSize];
            asked = RunUpdate("base", title, message, *this);
        }
    } update;
    update.exitCode = 1;
    char title[kUpdateTitleSize];
    char message[kUpdateMessageSize];
    EXPECT_EQ(RunUpdate("base", title, message, update), 0);
    EXPECT_EQ(update.asked, 1) << "the second call must return at once";
    EXPECT_EQ(update.runs, 1);
    // Once over, the next call runs the program again.
    EXPECT_EQ(RunUpdate("base", title, message, update), 0);
    EXPECT_EQ(update.runs, 2);
}

}  // namespace
}  // namespace tolveav
