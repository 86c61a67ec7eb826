// POSIX only: the plug-in collects no process that it did not start, and an
// update whose exit code the system collected before the plug-in could read
// it counts as a failure.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "avservice.h"
#include "hostinterface.h"
#include "sys/processes.h"
#include "testsupport.h"

namespace tolveav {
namespace {

namespace fs = std::filesystem;

TEST(PosixProcesses, AStoppedServiceThatTheHostStartedIsLeftForTheHostToCollect) {
    test::TempDir dir;
    std::string program = dir.file("tolveav.exe");
    fs::copy_file("/bin/sleep", program);
    sys::Child service;
    ASSERT_TRUE(service.Start(program, {"60"})) << service.error();
    ASSERT_NE(FindServiceProcess(), 0u);
    StopServiceProcess();
    EXPECT_EQ(FindServiceProcess(), 0u);
    EXPECT_EQ(service.Wait(), 128 + SIGKILL) << "the host's own wait must get its child's end";
}

TEST(PosixProcesses, AnUpdateWhoseExitCodeCannotBeReadIsAFailure) {
    test::TempDir dir;
    std::string folder = dir.file("plugins/tolveav");
    fs::create_directories(folder + "/db");
    test::WriteFile(folder + "/tolveavu.exe", "#!/bin/sh\nexit 3\n");
    fs::permissions(folder + "/tolveavu.exe", fs::perms::owner_all);
    std::string mirrors = folder + "/db/mirrors.dat";
    test::WriteFile(mirrors, "mirror list");
    char title[kUpdateTitleSize];
    char message[kUpdateMessageSize];

    // A host that ignores SIGCHLD has the system collect its children: the
    // wait ends with ECHILD and the exit code is gone.
    struct sigaction ignore = {};
    struct sigaction previous = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &previous), 0);
    int32_t result = RunUpdate(dir.str().c_str(), title, message);
    sigaction(SIGCHLD, &previous, nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(std::string(message), "The TOLVE Antivirus Update attempt failed with error " + std::to_string(ECHILD));
    EXPECT_FALSE(test::Exists(mirrors));

    // With SIGCHLD as usual the program's own exit code is read.
    EXPECT_EQ(RunUpdate(dir.str().c_str(), title, message), 0);
    EXPECT_STREQ(message, "The TOLVE Antivirus Update attempt failed with error 3");
}

}  // namespace
}  // namespace tolveav
