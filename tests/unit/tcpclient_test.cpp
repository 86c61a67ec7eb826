// The TCP client against peers on loopback that this file plays itself:
// connect errors and their texts, gathered sends, the idle limits, reply
// framing, the bounded close and the latency of small exchanges.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcpclient.h"
#include "sys/sockets.h"
#include "testsupport.h"

namespace tolveav {
namespace {

using platform::TcpClient;
using sys::Socket;

// The test's own sockets need the system's sockets for the whole run, as a
// host's do. A SIGPIPE stays as it is, so that a send of the client's that
// raises one ends the test.
const bool g_socketsStarted = [] {
    std::string ignored;
    return sys::StartSockets(ignored, sys::BrokenPipes::kSignalled);
}();

bool SendAll(const Socket& socket, const std::string& bytes) {
    return sys::SendAll(socket, bytes.data(), bytes.size());
}

// Everything until the peer's end of stream, or until nothing came for idleMs.
std::string ReadUntilEnd(const Socket& socket, int idleMs = 5000) {
    std::string bytes;
    char block[65536];
    for (;;) {
        long got = sys::Receive(socket, block, sizeof block, idleMs);
        if (got <= 0) return bytes;
        bytes.append(block, static_cast<size_t>(got));
    }
}

bool ReadExactly(const Socket& socket, size_t size, std::string& out, int idleMs = 5000) {
    out.clear();
    char block[4096];
    while (out.size() < size) {
        long got = sys::Receive(socket, block, std::min(size - out.size(), sizeof block), idleMs);
        if (got <= 0) return false;
        out.append(block, static_cast<size_t>(got));
    }
    return true;
}

// Listens on a free port of a loopback address.
class Listener {
public:
    // receiveBuffer > 0 shrinks the accepted sockets' receive buffer, so that
    // a peer that does not read stalls the sender sooner.
    explicit Listener(const char* address = "127.0.0.1", int backlog = 16, int receiveBuffer = 0) {
        std::string ignored;
        socket_ = sys::Listen(address, 0, port_, ignored, {backlog, receiveBuffer});
    }
    bool valid() const { return socket_.valid(); }
    uint16_t port() const { return port_; }
    void Close() { socket_.Close(); }

    // The next connection, or an invalid socket when none came within ms.
    Socket Accept(int ms = 5000) { return sys::Accept(socket_, ms); }

private:
    Socket socket_;
    uint16_t port_ = 0;
};

// A peer that runs beside the test body and is always joined.
class PeerThread {
public:
    explicit PeerThread(std::function<void()> body) : thread_(std::move(body)) {}
    ~PeerThread() { Join(); }
    void Join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::thread thread_;
};

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string Endpoint(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A port on which nothing listens: taken from a listener that is then closed.
uint16_t UnusedPort() {
    Listener listener;
    return listener.port();
}

std::string Pattern(size_t size, unsigned seed) {
    return test::PseudoRandomBytes(size, seed * 2654435761u + 1);
}

// ---------------------------------------------------------------------------
// Connecting.

TEST(TcpConnect, RefusedNamesTheEndpointAndTheClientCanTryAgain) {
    uint16_t port = UnusedPort();
    ASSERT_NE(port, 0);
    TcpClient client;
    EXPECT_STREQ(client.LastError(), "");
    // Windows itself retries a refused connect for about two seconds.
    EXPECT_FALSE(client.Connect("127.0.0.1", port, 5000));
    EXPECT_FALSE(client.IsConnected());
    std::string error = client.LastError();
    std::string prefix = "connect " + Endpoint(port) + ": ";
    EXPECT_TRUE(StartsWith(error, prefix)) << error;
    EXPECT_GT(error.size(), prefix.size()) << "the system's reason is missing";
    const std::string reason = sys::RefusedConnectionText();
    if (!reason.empty()) {
        EXPECT_EQ(error, prefix + reason);
    }

    Listener listener;
    ASSERT_TRUE(listener.valid());
    EXPECT_TRUE(client.Connect("127.0.0.1", listener.port(), 5000)) << client.LastError();
    EXPECT_TRUE(client.IsConnected());
}

struct LoopbackCase {
    const char* label;
    const char* host;    // what the client connects to
    const char* listen;  // where the peer listens
};

class TcpConnectLoopback : public ::testing::TestWithParam<LoopbackCase> {};

TEST_P(TcpConnectLoopback, ExchangesBytes) {
    Listener listener(GetParam().listen);
    if (!listener.valid()) GTEST_SKIP() << GetParam().listen << " is not available here";
    std::string received;
    PeerThread peer([&] {
        Socket connection = listener.Accept();
        if (ReadExactly(connection, 5, received)) SendAll(connection, std::string("ok\0", 3));
        ReadUntilEnd(connection);
    });

    TcpClient client;
    ASSERT_TRUE(client.Connect(GetParam().host, listener.port(), 5000)) << client.LastError();
    // Addresses that were tried before the one that answered leave no error.
    EXPECT_STREQ(client.LastError(), "");
    EXPECT_TRUE(client.Send("hello", 5)) << client.LastError();
    std::string reply;
    EXPECT_TRUE(client.ReceiveUntilByte(0, reply, 100)) << client.LastError();
    EXPECT_EQ(reply, "ok");
    client.Close(2000);
    peer.Join();
    EXPECT_EQ(received, "hello");
}

// "localhost" may resolve to ::1 first, where nobody listens: the client
// then has to go on to 127.0.0.1.
INSTANTIATE_TEST_SUITE_P(Hosts, TcpConnectLoopback,
                         ::testing::Values(LoopbackCase{"IPv4", "127.0.0.1", "127.0.0.1"},
                                           LoopbackCase{"IPv6", "::1", "::1"},
                                           LoopbackCase{"Name", "localhost", "127.0.0.1"}),
                         [](const ::testing::TestParamInfo<LoopbackCase>& param) {
                             return std::string(param.param.label);
                         });

TEST(TcpConnect, BadInputFailsCleanly) {
    // A label of more than 63 characters cannot go into a DNS query, so the
    // resolver gives up without asking any server.
    const std::string unresolvable = std::string(64, 'a') + ".invalid";
    const std::string huge(100000, 'h');
    struct Case {
        const char* label;
        const char* host;
        uint16_t port;
        std::string prefix;  // of LastError()
    } cases[] = {
        {"empty host", "", 3310, "resolve "},
        {"no host", nullptr, 3310, "resolve "},
        {"unresolvable name", unresolvable.c_str(), 3310, "resolve " + unresolvable + ": "},
        {"huge host", huge.c_str(), 3310, "resolve hhh"},
        {"port 0", "127.0.0.1", 0, "connect 127.0.0.1:0: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TcpClient client;
        EXPECT_FALSE(client.Connect(c.host, c.port, 1000));
        EXPECT_FALSE(client.IsConnected());
        std::string error = client.LastError();
        EXPECT_TRUE(StartsWith(error, c.prefix)) << error;
        EXPECT_GT(error.size(), c.prefix.size()) << "the reason is missing";
        EXPECT_LT(error.size(), 512u);
        // Nothing to send on or read from, and saying so.
        EXPECT_FALSE(client.Send("x", 1));
        std::string out;
        EXPECT_FALSE(client.ReceiveUntilByte(0, out, 10));
        client.Close(1000);
    }
}

TEST(TcpConnect, GivesUpWithinTheTimeout) {
    // A listener that never accepts, with the smallest backlog: once its
    // queue is full, Linux drops further connection requests unanswered.
    Listener listener("127.0.0.1", 0);
    ASSERT_TRUE(listener.valid());
    std::vector<TcpClient> fillers(16);
    for (TcpClient& client : fillers) {
        Clock::time_point start = Clock::now();
        if (client.Connect("127.0.0.1", listener.port(), 300)) continue;
        long long elapsed = MsSince(start);
        std::string error = client.LastError();
        if (error.find("timed out") == std::string::npos) {
            GTEST_SKIP() << "a full backlog is refused here: " << error;
        }
        EXPECT_EQ(error, "connect " + Endpoint(listener.port()) + ": timed out after 300 ms");
        EXPECT_GE(elapsed, 250);
        EXPECT_LT(elapsed, 2000);
        EXPECT_FALSE(client.IsConnected());
        return;
    }
    GTEST_SKIP() << "the backlog never filled up";
}

TEST(TcpConnect, SocketIsNotInheritedAndSendsWithoutDelay) {
    Listener listener;
    ASSERT_TRUE(listener.valid());
    TcpClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.port(), 5000)) << client.LastError();
    // The client's socket: the one of this process whose peer is the port.
    sys::Handle raw = sys::FindSocketConnectedTo(listener.port());
    ASSERT_NE(raw, sys::kNoSocket);
    sys::SocketFlags flags;
    ASSERT_TRUE(sys::ReadSocketFlags(raw, flags));
    EXPECT_TRUE(flags.noDelay);
    EXPECT_FALSE(flags.passesToChildren);
}

// ---------------------------------------------------------------------------
// Sending.

TEST(TcpSend, GatheredSlicesArriveExactly) {
    std::string small = Pattern(4, 1);
    std::string large = Pattern(3 << 20, 2);
    std::string chunk = Pattern(8192, 3);
    std::vector<std::string> many;
    for (size_t i = 0; i < 1000; ++i) many.push_back(Pattern(1 + i % 37, static_cast<unsigned>(i)));

    struct Case {
        const char* label;
        std::vector<TcpClient::Slice> slices;
    };
    std::vector<Case> cases;
    cases.push_back({"length and chunk", {{small.data(), 4}, {chunk.data(), chunk.size()}}});
    // Several MB into a small receive buffer: sends stop part-way, also
    // inside a slice and at slice ends.
    cases.push_back({"partial sends across slices",
                     {{small.data(), 4},
                      {large.data(), large.size()},
                      {chunk.data(), 0},
                      {chunk.data(), 1},
                      {large.data(), large.size()},
                      {small.data(), 3}}});
    Case manyCase{"more slices than one send takes", {}};
    for (const std::string& part : many) manyCase.slices.push_back({part.data(), part.size()});
    cases.push_back(manyCase);
    cases.push_back({"nothing", {}});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string expected;
        for (const TcpClient::Slice& slice : c.slices) {
            expected.append(static_cast<const char*>(slice.data), slice.size);
        }
        Listener listener("127.0.0.1", 16, 16384);
        ASSERT_TRUE(listener.valid());
        std::string received;
        PeerThread peer([&] { received = ReadUntilEnd(listener.Accept()); });
        TcpClient client;
        client.SetSendIdleLimit(5000);
        ASSERT_TRUE(client.Connect("127.0.0.1", listener.port(), 5000)) << client.LastError();
        EXPECT_TRUE(client.Send(c.slices.data(), c.slices.size())) << client.LastError();
        client.Close(5000);
        peer.Join();
        EXPECT_EQ(received.size(), expected.size());
        EXPECT_TRUE(received == expected) << "the bytes differ";
    }
}

TEST(TcpSend, FailsAfterTheIdleLimitWhenThePeerNeverReads) {
    Listener listener("127.0.0.1", 16, 16384);
    ASSERT_TRUE(listener.valid());
    TcpClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.port(), 5000)) << client.LastError();
    Socket silent = listener.Accept();
    ASSERT_TRUE(silent.valid());
    client.SetSendIdleLimit(300);
    std::string payload(16 << 20, 'x');
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(client.Send(payload.data(), payload.size()));
    long long elapsed = MsSince(start);
    EXPECT_GE(elapsed, 250);
    EXPECT_LT(elapsed, 5000);
    EXPECT_EQ(std::string(client.LastError()),
              "send to " + Endpoint(listener.port()) + ": no byte could be sent for 300 ms");
}

TEST(TcpSend, FailsWithoutSignalWhenThePeerIsGone) {
    Listener listener;
    ASSERT_TRUE(listener.valid());
    TcpClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.port(), 5000)) << client.LastError();
    {
        Socket dropped = listener.Accept();
        sys::CloseWithReset(dropped);
    }
    client.SetSendIdleLimit(2000);
    // The first send may still be taken in before the reset arrives; a
    // SIGPIPE on a later one would end this program.
    std::string block(1 << 20, 'x');
    bool failed = false;
    for (int attempt = 0; attempt < 20 && !failed; ++attempt) {
        failed = !client.Send(block.data(), block.size());
        if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(StartsWith(client.LastError(), "send to " + Endpoint(listener.port()) + ": "))
        << client.LastError();
    // After the reset has been reported, the system answers with a broken pipe.
    EXPECT_FALSE(client.Send(block.data(), block.size()));
}

// ---------------------------------------------------------------------------
// Receiving.

enum class PeerEnd { StaysOpen, Closes, Resets };

TEST(TcpReceive, RepliesAndTheirFailures) {
    const std::string longReply(100000, 'r');
    struct Case {
        const char* label;
        std::string sent;  // what the peer sends before it ends as below
        PeerEnd end;
        unsigned char terminator;
        size_t maxLength;
        bool ok;
        std::string reply;  // appended on success
        std::string error;  // ending of LastError() on failure
    } cases[] = {
        {"reply with trailing bytes", std::string("stream: OK\0junk\0", 16), PeerEnd::StaysOpen, 0,
         64, true, "stream: OK", ""},
        {"empty reply", std::string("\0", 1), PeerEnd::StaysOpen, 0, 64, true, "", ""},
        {"other terminator", "line\nrest", PeerEnd::StaysOpen, '\n', 64, true, "line", ""},
        {"exactly maxLength", std::string(64, 'x') + '\0', PeerEnd::Closes, 0, 64, true,
         std::string(64, 'x'), ""},
        {"reply over many reads", longReply + '\0', PeerEnd::StaysOpen, 0, 200000, true, longReply,
         ""},
        {"one byte over maxLength", std::string(65, 'x') + '\0', PeerEnd::StaysOpen, 0, 64, false,
         "", ": reply longer than 64 bytes"},
        {"over maxLength after many reads", longReply, PeerEnd::StaysOpen, 0, 50000, false, "",
         ": reply longer than 50000 bytes"},
        {"closed before the terminator", "stream: O", PeerEnd::Closes, 0, 64, false, "",
         ": connection closed before the end of the reply"},
        {"closed at once", "", PeerEnd::Closes, 0, 64, false, "",
         ": connection closed before the end of the reply"},
        {"reset", "stream: O", PeerEnd::Resets, 0, 64, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Listener listener;
        ASSERT_TRUE(listener.valid());
        PeerThread peer([&] {
            Socket connection = listener.Accept();
            SendAll(connection, c.sent);
            if (c.end == PeerEnd::Resets) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                sys::CloseWithReset(connection);
            } else if (c.end == PeerEnd::StaysOpen) {
                ReadUntilEnd(connection);
            }
        });
        TcpClient client;
        client.SetReadIdleLimit(3000);
        ASSERT_TRUE(client.Connect("127.0.0.1", listener.port(), 5000)) << client.LastError();
        std::string out = "before|";
        Clock::time_point start = Clock::now();
        EXPECT_EQ(client.ReceiveUntilByte(c.terminator, out, c.maxLength), c.ok)
            << client.LastError();
        // Failures come from the peer's bytes or its end, never from the idle limit.
        EXPECT_LT(MsSince(start), 2500);
        if (c.ok) {
            EXPECT_TRUE(out == "before|" + c.reply) << out.substr(0, 80);
        } else {
            EXPECT_EQ(out, "before|") << "a failed receive appended bytes";
            std::string error = client.LastError();
            std::string prefix = "receive from " + Endpoint(listener.port());
            EXPECT_TRUE(StartsWith(error, prefix)) << error;
            EXPECT_TRUE(error.size() > prefix.size() + 2 &&
                        error.compare(error.size() - c.error.size(), c.error.size(), c.error) ==
                            0)
                << error;
        }
        client.Close(2000);
    }
}

TEST(TcpReceive, FailsAfterTheIdleLimitWithASilentPeer) {
    Listener listener;
    ASSERT_TRUE(listener.valid());
    TcpClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.port(), 5000)) << client.LastError();
    Socket silent = listener.Accept();
    ASSERT_TRUE(silent.valid());
    client.SetReadIdleLimit(300);
    std::string out;
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(client.ReceiveUntilByte(0, out, 100));
    long long elapsed = MsSince(start);
    EXPECT_GE(elapsed, 250);
    EXPECT_LT(elapsed, 5000);
    EXPECT_EQ(out, "");
    EXPECT_EQ(std::string(client.LastError()),
              "receive from " + Endpoint(listener.port()) + ": no data for 300 ms");
}

TEST(TcpReceive, EachArrivingByteRestartsTheIdleClock) {
    Listener listener;
    ASSERT_TRUE(listener.valid());
    PeerThread peer([&] {
        Socket connection = listener.Accept();
        for (int i = 0; i < 8; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            SendAll(connection, "x");
        }
        SendAll(connection, std::string("\0", 1));
        ReadUntilEnd(connection);
    });
    TcpClient client;
    client.SetReadIdleLimit(400);
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.port(), 5000)) << client.LastError();
    std::string out;
    Clock::time_point start = Clock::now();
    EXPECT_TRUE(client.ReceiveUntilByte(0, out, 100)) << client.LastError();
    EXPECT_GE(MsSince(start), 600);  // well past the limit in total
    EXPECT_EQ(out, "xxxxxxxx");
    client.Close(2000);
}

// ---------------------------------------------------------------------------
// Closing.

TEST(TcpClose, WaitsAtMostWaitMsForAPeerThatNeverCloses) {
    Listener listener;
    ASSERT_TRUE(listener.valid());
    TcpClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.port(), 5000)) << client.LastError();
    Socket stubborn = listener.Accept();
    ASSERT_TRUE(stubborn.valid());
    ASSERT_TRUE(SendAll(stubborn, "unread reply"));
    Clock::time_point start = Clock::now();
    client.Close(300);
    long long elapsed = MsSince(start);
    EXPECT_GE(elapsed, 250);
    EXPECT_LT(elapsed, 3000);
    EXPECT_FALSE(client.IsConnected());
    // The peer saw the end of the stream.
    start = Clock::now();
    EXPECT_EQ(ReadUntilEnd(stubborn, 3000), "");
    EXPECT_LT(MsSince(start), 2000);
    client.Close(300);  // a second close does nothing
}

TEST(TcpClose, ReturnsOnThePeersEnd) {
    Listener listener;
    ASSERT_TRUE(listener.valid());
    PeerThread peer([&] {
        Socket connection = listener.Accept();
        ReadUntilEnd(connection);
    });
    TcpClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.port(), 5000)) << client.LastError();
    Clock::time_point start = Clock::now();
    client.Close(5000);
    EXPECT_LT(MsSince(start), 2000);
    EXPECT_FALSE(client.IsConnected());
}

// ---------------------------------------------------------------------------
// Latency: a 4-byte length and a short chunk sent apart, then a short reply.
// Without TCP_NODELAY the chunk waits for the peer's delayed ACK, about 40 ms
// per exchange on Linux and 200 ms on Windows.

TEST(TcpClients, ManyAtOnceLeaveTheProcesssOwnSocketsWorking) {
    // The host runs the plug-in's connections on many threads at once; the
    // host's own sockets must work on. (Under Wine, a start and stop of
    // Winsock for every client, from many threads at once, once wound its
    // count down to nothing: the host's next socket failed with
    // WSANOTINITIALISED, and its sockets were closed.)
    Listener own;
    ASSERT_TRUE(own.valid());
    uint16_t refusing = UnusedPort();
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    for (int t = 0; t < 32; ++t) {
        clients.emplace_back([&] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 500; ++i) {
                TcpClient client;
                client.Connect("127.0.0.1", refusing, 1000);
            }
        });
    }
    go = true;
    for (std::thread& client : clients) client.join();
    Listener another;
    EXPECT_TRUE(another.valid()) << "the process's own sockets stopped working";
    TcpClient client;
    EXPECT_TRUE(client.Connect("127.0.0.1", own.port(), 5000)) << client.LastError();
}

TEST(TcpLatency, SmallExchangesOnLoopbackTakeAboutAMillisecond) {
    constexpr int kExchanges = 200;
    constexpr size_t kChunk = 100;
    Listener listener;
    ASSERT_TRUE(listener.valid());
    PeerThread peer([&] {
        Socket connection = listener.Accept();
        std::string request;
        for (int i = 0; i < kExchanges; ++i) {
            if (!ReadExactly(connection, 4 + kChunk, request)) return;
            if (!SendAll(connection, std::string("ok\0", 3))) return;
        }
        ReadUntilEnd(connection);
    });
    TcpClient client;
    client.SetReadIdleLimit(5000);
    client.SetSendIdleLimit(5000);
    ASSERT_TRUE(client.Connect("127.0.0.1", listener.port(), 5000)) << client.LastError();
    const char length[4] = {0, 0, 0, static_cast<char>(kChunk)};
    std::string chunk = Pattern(kChunk, 9);
    std::vector<double> times;
    for (int i = 0; i < kExchanges; ++i) {
        Clock::time_point start = Clock::now();
        ASSERT_TRUE(client.Send(length, sizeof length)) << client.LastError();
        ASSERT_TRUE(client.Send(chunk.data(), chunk.size())) << client.LastError();
        std::string reply;
        ASSERT_TRUE(client.ReceiveUntilByte(0, reply, 10)) << client.LastError();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    client.Close(2000);
    std::sort(times.begin(), times.end());
    double median = times[times.size() / 2];
    std::cout << "[ latency  ] " << kExchanges << " exchanges: median " << median << " ms, max "
              << times.back() << " ms\n";
    // Far above what loopback needs, far below a delayed ACK.
    EXPECT_LT(median, 20.0);
}

}  // namespace
}  // namespace tolveav
