// The stand-in service and updater behave as the plug-in's tests expect: the
// clamd replies, the detection across chunk boundaries, the transform, the
// record of the wire bytes, the misbehaviours and the updater's exit code.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/tcpclient.h"
#include "protocol.h"
#include "standin.h"
#include "sys/processes.h"

namespace tolveav::test {
namespace {

using Clock = std::chrono::steady_clock;

// Keeps the terminating NUL in the string, so "zVERSION" becomes its 8 characters plus one '\0',
// which is how clamd's z-prefixed commands end.
std::string Command(const char* command) { return std::string(command, strlen(command) + 1); }

// Gives the four-byte big-endian length that INSTREAM puts before each chunk, most significant
// byte first: 100000 (0x000186A0) becomes the bytes 00 01 86 A0.
std::string Length(uint32_t size) {
    return {static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
            static_cast<char>(size)};
}

// A whole zINSTREAM request: the command, each chunk behind its length, the end.
std::string Instream(const std::vector<std::string>& chunks) {
    std::string request = Command(protocol::kInstream);
    for (const auto& chunk : chunks) request += Length(static_cast<uint32_t>(chunk.size())) + chunk;
    // A zero length ends the stream, so with no chunks the request is the command followed by four
    // zero bytes.
    return request + Length(0);
}

struct Outcome {
    // Set only when the reply's NUL arrived, so a service that sends text but no NUL still counts
    // as not replying.
    bool replied = false;
    std::string reply;  // without its NUL
    long long ms = 0;   // from the request sent to the reply or the failure
};

// Each call opens its own connection and closes it afterwards. A failed connect records a test
// failure and returns replied false with ms 0.
Outcome Exchange(uint16_t port, const std::string& request, uint32_t idleMs = 5000,
                 const char* host = "127.0.0.1") {
    platform::TcpClient client;
    Outcome outcome;
    if (!client.Connect(host, port, 5000)) {
        ADD_FAILURE() << client.LastError();
        return outcome;
    }
    // The idle limits bound each send and each read, so a service that stops answering ends the
    // exchange after about idleMs instead of hanging. MisbehavesAsAsked measures exactly this
    // wait.
    client.SetSendIdleLimit(idleMs);
    client.SetReadIdleLimit(idleMs);
    // The clock starts after the connect, so ms covers only the send and the wait for the reply.
    auto start = Clock::now();
    if (client.Send(request.data(), request.size()))
        outcome.replied = client.ReceiveUntilByte(0, outcome.reply, 64 * 1024);
    outcome.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    client.Close(0);
    return outcome;
}

class StandinTest : public ::testing::Test {
protected:
    // Settings are key=value strings. workingDirectory is where the service looks for its settings
    // file (see ReadsItsFileThenArgumentsWithEscapes).
    void Start(const std::vector<std::string>& settings = {}, const std::string& workingDirectory = "") {
        ASSERT_TRUE(service.Start(settings, workingDirectory)) << service.error();
    }
    Outcome Scan(const std::vector<std::string>& chunks) { return Exchange(service.port(), Instream(chunks)); }

    // A temporary folder that holds files such as the record.
    TempDir dir;
    StandinService service;
};

// Every case sends a fresh request to the same service and must get exactly the given reply.
TEST_F(StandinTest, JudgesTheStreamAcrossChunkBoundaries) {
    Start();
    const std::string eicar = EicarTestString();
    const std::string marker = kTestSignature;
    const std::string found = "stream: Eicar-Test-Signature FOUND";
    const std::string markerFound = "stream: Tolveav.Test.Signature FOUND";
    const std::string filler(100000, 'a');  // more than the service reads at once
    // "one byte short" leaves out byte 40 of the test string, so its two halves never form the
    // whole string and the stream is clean. "marker split" breaks kTestSignature after its seventh
    // byte.
    const struct {
        const char* name;
        std::vector<std::string> chunks;
        std::string reply;
    } cases[] = {
        {"empty", {}, "stream: OK"},
        {"clean", {"hello", "world"}, "stream: OK"},
        {"whole", {"head" + eicar + "tail"}, found},
        {"split", {"head" + eicar.substr(0, 30), eicar.substr(30) + "tail"}, found},
        {"one byte per chunk", {eicar.substr(0, 1), eicar.substr(1, 1), eicar.substr(2)}, found},
        {"after a long clean part", {filler + eicar.substr(0, 50), eicar.substr(50)}, found},
        {"one byte short", {eicar.substr(0, 40), eicar.substr(41)}, "stream: OK"},
        {"marker split", {"x" + marker.substr(0, 7), marker.substr(7) + "y"}, markerFound},
    };
    for (const auto& c : cases) {
        Outcome outcome = Scan(c.chunks);
        EXPECT_TRUE(outcome.replied) << c.name;
        EXPECT_EQ(outcome.reply, c.reply) << c.name;
    }
}

TEST_F(StandinTest, EncryptAddsTheTransformBack) {
    Start({"encrypt=1"});
    std::string sent = EicarTestString();
    // Subtracts kTransformValue from each byte, wrapping modulo 256 through unsigned char. With
    // encrypt=1 the service must add it back to see the test string.
    for (char& c : sent) c = static_cast<char>(static_cast<unsigned char>(c) - protocol::kTransformValue);
    // The split at byte 20 makes the reverse transform and the search work across a chunk
    // boundary.
    EXPECT_EQ(Scan({sent.substr(0, 20), sent.substr(20)}).reply, "stream: Eicar-Test-Signature FOUND");
    // Bytes sent as they are no longer spell the test string.
    EXPECT_EQ(Scan({EicarTestString()}).reply, "stream: OK");
}

TEST_F(StandinTest, RecordsTheWireBytesBeforeReplying) {
    std::string record = dir.file("record.bin");
    Start({"record=" + record});
    // The length 14 is given explicitly because the char* constructor would stop at the leading
    // NUL. The chunk also holds 0xFF, 0x01 and text that looks like a command with CRLF, none of
    // which may disturb the record.
    std::string binary("\0\xff\x01zINSTREAM\r\n", 14);
    for (const auto& request : {Instream({"abc", binary}), Instream({}), Command(protocol::kVersion)}) {
        ASSERT_TRUE(Exchange(service.port(), request).replied);
        // After each exchange the file equals that request alone, so every connection replaces the
        // record rather than appending to it. The file is read only after the reply, and the
        // record must already be complete by then.
        EXPECT_EQ(ReadFile(record), request);
    }
}

TEST_F(StandinTest, AnswersCommandsAndRefusesHugeChunks) {
    Start();
    EXPECT_EQ(Exchange(service.port(), Command(protocol::kVersion)).reply,
              "TOLVEAV 0.9.1/27131/Sat Dec 12 08:00:00 2026");
    EXPECT_EQ(Exchange(service.port(), Command("zPING")).reply, "UNKNOWN COMMAND");
    // The first chunk claims 0xFFFFFFFF bytes and no data follows, so the error must come from the
    // length alone.
    EXPECT_EQ(Exchange(service.port(), Command(protocol::kInstream) + Length(0xFFFFFFFFu)).reply,
              "INSTREAM size limit exceeded. ERROR");
    // A connection that is still sending holds up no other.
    platform::TcpClient pending;
    // This connection sends only the first three bytes of the command and no NUL, and it stays
    // open until the test ends.
    ASSERT_TRUE(pending.Connect("127.0.0.1", service.port(), 5000));
    ASSERT_TRUE(pending.Send(protocol::kInstream, 3));
    // This reply can only arrive if the service serves a new connection while the other one is
    // still incomplete.
    EXPECT_EQ(Scan({"x"}).reply, "stream: OK");
}

TEST_F(StandinTest, ReadsItsFileThenArgumentsWithEscapes) {
    // The file mixes CRLF and LF line endings. Its reply=first is overridden by the argument,
    // while its version= stays in force. bind=::1 is why both exchanges go to the IPv6 loopback.
    WriteFile(dir.file("tolveav.cfg"), "version=from file\r\nreply=first\r\nbind=::1\n");
    // After C++ unescaping, the argument holds the text a\r\n\\b\xff\x01 FOUND. The service
    // decodes this into CR, LF, a single backslash, the byte 0xFF and the byte 0x01.
    Start({"reply=a\\r\\n\\\\b\\xff\\x01 FOUND"}, dir.str());
    EXPECT_EQ(Exchange(service.port(), Command(protocol::kVersion), 5000, "::1").reply, "from file");
    EXPECT_EQ(Exchange(service.port(), Instream({"x"}), 5000, "::1").reply, "a\r\n\\b\xff\x01 FOUND");
}

TEST_F(StandinTest, MisbehavesAsAsked) {
    // Each mode as the plug-in sees it: a reply or none, and whether the
    // failure comes only with the read-idle limit.
    const uint32_t idleMs = 1000;
    // The "early" and "neverread" cases send only the command, with no chunks and no end marker.
    const std::string command = Command(protocol::kInstream);
    const struct {
        const char* mode;
        std::string request;
        bool replied;
        std::string reply;
        bool waits;
    } cases[] = {
        {"normal", Instream({"x"}), true, "stream: OK", false},
        {"nonul", Instream({"x"}), false, "", false},
        {"nulonly", Instream({"x"}), true, "", false},
        {"close", Instream({"x"}), false, "", false},
        {"reset", Instream({"x"}), false, "", false},
        {"endless", Instream({"x"}), false, "", false},
        {"early", command, true, "stream: OK", false},
        {"silent", Instream({"x"}), false, "", true},
        {"byte-then-silence", Instream({"x"}), false, "", true},
        {"neverread", command, false, "", true},
    };
    // Each mode gets its own service, so one misbehaviour cannot affect the next case.
    for (const auto& c : cases) {
        StandinService misbehaving;
        ASSERT_TRUE(misbehaving.Start({std::string("mode=") + c.mode})) << misbehaving.error();
        Outcome outcome = Exchange(misbehaving.port(), c.request, idleMs);
        EXPECT_EQ(outcome.replied, c.replied) << c.mode;
        EXPECT_EQ(outcome.reply, c.reply) << c.mode;
        // The dividing line is idleMs - 100 = 900 ms. Waiting modes must last at least that long.
        // The rest must end sooner, through a close, a reset, a bare NUL or the 64 KiB read cap.
        if (c.waits) EXPECT_GE(outcome.ms, idleMs - 100) << c.mode;
        else EXPECT_LT(outcome.ms, idleMs - 100) << c.mode;
    }
}

TEST(StandinUpdaterTest, ExitsWithItsCodeAndMarksEachRun) {
    TempDir dir;
    std::string marker = dir.file("runs.txt");
    WriteFile(dir.file("tolveavu.cfg"), "exit=7\r\nmarker=" + marker + "\r\n");
    // The exit code a parent sees for -1 depends on the system, so it is computed rather than
    // written out.
    const int minusOne = sys::ExitCodeSeenByParent(-1);
    const struct {
        std::vector<std::string> args;
        int code;
    } cases[] = {{{}, 7}, {{"exit=0"}, 0}, {{"exit=-1", "sleep=50"}, minusOne}};
    for (const auto& c : cases) {
        sys::Child updater;
        ASSERT_TRUE(updater.Start(StandinUpdaterPath(), c.args, dir.str())) << updater.error();
        EXPECT_EQ(updater.Wait(), c.code);
    }
    // Each run adds one "ran" line, so three lines show that every run used the file's marker=
    // even when an argument replaced exit=.
    EXPECT_EQ(ReadFile(marker), "ran\nran\nran\n");
}

}  // namespace
}  // namespace tolveav::test
