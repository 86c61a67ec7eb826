// The tooling's own system layer (tools/sys) where the plug-in's tests do not
// reach it: gathered sends of many and of empty pieces, the bounded waits,
// the checks of a listen, and a child's output file, exit code, kill and
// handles, with the stand-in updater as the child.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "standin.h"
#include "sys/processes.h"
#include "sys/sockets.h"
#include "sys/system.h"

namespace tolveav::test {
namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

class SystemSockets : public ::testing::Test {
protected:
    // Every test starts the socket layer before its first socket call and stops at once on an
    // error.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sys::StartSockets(error, sys::BrokenPipes::kSignalled)) << error;
    }

    // A listener on a free port of 127.0.0.1, and a connection to it.
    void Connect(const sys::ListenOptions& options = {}) {
        std::string error;
        // Port 0 lets the system choose a free port, which comes back in port.
        listener = sys::Listen("127.0.0.1", 0, port, error, options);
        ASSERT_TRUE(listener.valid()) << error;
        client = sys::Connect(port);
        ASSERT_TRUE(client.valid());
        // Accepting with a 5 s limit gives the server's end of the client's connection.
        server = sys::Accept(listener, 5000);
        ASSERT_TRUE(server.valid());
    }

    uint16_t port = 0;
    sys::Socket listener;
    sys::Socket client;
    sys::Socket server;
};

TEST_F(SystemSockets, GatheredSendsArriveWholeAndInOrder) {
    // 3 << 20 = 3145728 pseudo-random bytes, from seed 7.
    const std::string large = PseudoRandomBytes(3 << 20, 7);
    std::vector<std::string> small;
    // 3000 pieces of 1 to 7 bytes (1 + i % 7; i = 8 gives 2 bytes). Pieces point into small, which
    // must outlive the cases.
    for (unsigned i = 0; i < 3000; ++i) small.push_back(PseudoRandomBytes(1 + i % 7, i));
    struct Case {
        const char* what;
        std::vector<sys::Piece> pieces;
    };
    std::vector<Case> cases;
    cases.push_back({"nothing", {}});
    cases.push_back({"empty pieces around bytes", {{"", 0}, {"abc", 3}, {"", 0}, {"", 0}, {"d", 1}, {"", 0}}});
    Case many{"more pieces than one send takes", {}};
    for (const std::string& piece : small) many.pieces.push_back({piece.data(), piece.size()});
    cases.push_back(many);
    // Megabytes into a small receive buffer: the sender waits on the reader
    // again and again.
    cases.push_back({"large pieces into a small receive buffer",
                     {{large.data(), large.size()}, {"", 0}, {large.data(), 5}, {large.data(), large.size()}}});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case opens a new listener and connection, replacing the previous case's sockets.
        Connect({16, 16384});
        std::string expected;
        for (const sys::Piece& piece : c.pieces) expected.append(static_cast<const char*>(piece.data), piece.size);
        std::string received;
        // The reader runs on its own thread because the sender can only finish once the receiver
        // drains its buffer.
        std::thread reader([&] {
            char block[65536];
            // Stops on 0, the peer's end, or on any other result that is not positive, such as the
            // 5 s limit passing.
            for (long got; (got = sys::Receive(server, block, sizeof block, 5000)) > 0;) {
                received.append(block, static_cast<size_t>(got));
            }
        });
        EXPECT_TRUE(sys::SendGathered(client, c.pieces.data(), c.pieces.size()));
        // Shutting down the send side lets the reader see the end, so join returns without waiting
        // out the reader's 5 s limit.
        sys::ShutdownSend(client);
        reader.join();
        EXPECT_EQ(received.size(), expected.size());
        // Compared with == rather than EXPECT_EQ so that a mismatch does not print megabytes of
        // data.
        EXPECT_TRUE(received == expected) << "the bytes differ";
    }
}

TEST_F(SystemSockets, WaitsEndAtTheirLimitsOrAtThePeersEnd) {
    Connect();
    Clock::time_point start = Clock::now();
    // The bounds of 250 and 3000 ms around the 300 ms limit leave room for timer and scheduler
    // slack.
    EXPECT_FALSE(sys::Accept(listener, 300).valid()) << "no second connection came";
    EXPECT_GE(MsSince(start), 250);
    EXPECT_LT(MsSince(start), 3000);

    char byte = 0;
    start = Clock::now();
    EXPECT_EQ(sys::Receive(server, &byte, 1, 300), sys::kReceiveTimedOut);
    EXPECT_GE(MsSince(start), 250);
    EXPECT_LT(MsSince(start), 3000);

    ASSERT_TRUE(sys::SendAll(client, "x", 1));
    EXPECT_EQ(sys::Receive(server, &byte, 1, 300), 1);
    EXPECT_EQ(byte, 'x');
    client.Close();
    // Once the client has closed, Receive gives 0 before its limit rather than kReceiveTimedOut.
    EXPECT_EQ(sys::Receive(server, &byte, 1, 3000), 0) << "the peer's end";
}

TEST_F(SystemSockets, ListensOnLoopbackOnlyAndNeverTwiceOnOnePort) {
    std::string error;
    uint16_t bound = 0;
    EXPECT_FALSE(sys::Listen("0.0.0.0", 0, bound, error).valid());
    EXPECT_EQ(error, "bind address 0.0.0.0 is not 127.0.0.1 or ::1");

    sys::Socket first = sys::Listen("127.0.0.1", 0, bound, error);
    ASSERT_TRUE(first.valid()) << error;
    EXPECT_NE(bound, 0);
    uint16_t again = 0;
    EXPECT_FALSE(sys::Listen("127.0.0.1", bound, again, error).valid()) << "a second listener shares the port";
    std::string prefix = "bind 127.0.0.1:" + std::to_string(bound) + ": ";
    EXPECT_EQ(error.compare(0, prefix.size(), prefix), 0) << error;
    EXPECT_GT(error.size(), prefix.size()) << "the system's reason is missing";
}

TEST(SystemProcesses, AChildWritesItsOutputEndsWithItsCodeAndLeavesNothingOpen) {
    TempDir dir;
    std::string output = dir.file("output.txt");
    // Taken before the child starts. The count is compared after the inner block, so that the
    // Child's destructor has also run.
    int handles = sys::OpenHandleCount();
    {
        sys::Child child;
        // The updater names on its standard error each setting it ignores.
        ASSERT_TRUE(child.Start(StandinUpdaterPath(), {"exit=3", "sleep=1000", "odd=1"}, dir.str(), output))
            << child.error();
        EXPECT_NE(child.Id(), 0u);
        EXPECT_TRUE(child.IsRunning());
        // Waiting 50 ms on a child that sleeps 1000 ms gives -1, meaning it has not ended.
        EXPECT_EQ(child.Wait(50), -1) << "it still runs";
        EXPECT_FALSE(child.Start(StandinUpdaterPath(), {})) << "a second child while the first runs";
        EXPECT_EQ(child.Wait(), 3);
        // A second Wait, even with a limit of 0, gives the same stored code again.
        EXPECT_EQ(child.Wait(0), 3);
        EXPECT_FALSE(child.IsRunning());
        // The output file catches what the child writes to its standard error.
        EXPECT_NE(ReadFile(output).find("tolveavu: ignoring odd=1"), std::string::npos) << ReadFile(output);

        // The same Child can start again once its first child has ended. With a 60 s sleep, only
        // Kill can end it within the 5 s bound.
        ASSERT_TRUE(child.Start(StandinUpdaterPath(), {"sleep=60000"})) << child.error();
        Clock::time_point start = Clock::now();
        child.Kill();
        EXPECT_FALSE(child.IsRunning());
        EXPECT_LT(MsSince(start), 5000);

        sys::Child missing;
        // Start fails for a program that does not exist and sets a reason. Wait gives -1 because
        // nothing was started.
        EXPECT_FALSE(missing.Start(dir.file("no such program"), {}));
        EXPECT_NE(missing.error(), "");
        EXPECT_EQ(missing.Wait(), -1);
    }
    // Polls for up to 2 s until the count returns to where it was before the child.
    EXPECT_EQ(sys::HandleCountSettledAt(handles), handles) << "a child left a descriptor or handle open";
    // Every ended child must have been collected, leaving no POSIX zombie behind.
    EXPECT_EQ(sys::UncollectedChildCount(), 0);
}

}  // namespace
}  // namespace tolveav::test
