// Scanning through the loaded plug-in against the stand-in AV service: the
// bytes on the wire, the judgement of the replies, the records and the log.
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "hostfixture.h"
#include "protocol.h"
#include "standin.h"

namespace tolveav::test {
namespace {

using ::testing::ElementsAre;

// The stream that the plug-in must send for an item: the command, chunks of
// 8192 bytes behind their big-endian lengths, four zero bytes.
std::string ExpectedStream(const std::string& item, bool encrypt) {
    // The command is copied as sizeof protocol::kInstream bytes, not up to a NUL, so every byte of
    // the declared array is part of the expected stream.
    std::string stream(protocol::kInstream, sizeof protocol::kInstream);
    // An empty item adds no chunk, so the stream is just the command and the four zero bytes; 8193
    // bytes give chunks of 8192 and 1.
    for (size_t offset = 0; offset < item.size(); offset += protocol::kChunkSize) {
        std::string chunk = item.substr(offset, protocol::kChunkSize);
        uint32_t n = static_cast<uint32_t>(chunk.size());
        // Each cast keeps the low eight bits of the shifted length, most significant byte first:
        // 8192 (0x00002000) becomes 00 00 20 00.
        stream += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                   static_cast<char>(n)};
        if (encrypt) {
            // Only payload bytes are transformed, never the length header; the subtraction wraps
            // modulo 256, so 0x01 minus a larger value comes back round from 0xff.
            for (char& c : chunk) c = static_cast<char>(static_cast<unsigned char>(c) - protocol::kTransformValue);
        }
        stream += chunk;
    }
    // The four zero bytes read as a chunk of length zero, which ends the upload.
    return stream + std::string(4, '\0');
}

// Every item comes from the one seed, so its size is its only parameter.
std::string Pattern(size_t size) { return PseudoRandomBytes(size, 12345); }

class Scanning : public PluginTest {
protected:
    // Starts the stand-in with the settings given and initialises the plug-in
    // against it, the log open and the process supervision off.
    void StartService(const std::vector<std::string>& serviceSettings, const std::string& extraIni = "") {
        ASSERT_TRUE(service.Start(serviceSettings)) << service.error();
        EnableDefaultLog();
        // extraIni follows the fixed lines, so it needs its own trailing newline, as "encrypt=1\n"
        // has.
        WriteSettings("servers=127.0.0.1:" + std::to_string(service.port()) +
                      "\ndetectserver=0\nautostart=0\n" + extraIni);
        ASSERT_EQ(Initialize(), 0);
    }

    StandinService service;
};

TEST_F(Scanning, SendsTheExactStreamWithAndWithoutTheTransform) {
    std::string record = dir.file("wire.bin");
    for (bool encrypt : {false, true}) {
        SCOPED_TRACE(encrypt ? "encrypt on" : "encrypt off");
        StandinService wire;
        ASSERT_TRUE(wire.Start({"record=" + record, encrypt ? "encrypt=1" : "encrypt=0"})) << wire.error();
        WriteSettings("servers=127.0.0.1:" + std::to_string(wire.port()) + "\ndetectserver=0\nautostart=0\n" +
                      (encrypt ? "encrypt=1\n" : ""));
        // The plug-in is reloaded so that it reads the settings just written, with this pass's
        // port and encrypt line.
        Reload();
        ASSERT_EQ(Initialize(), 0);
        // Sizes around a chunk, and around the 64-chunk and 128-chunk batches
        // in which the plug-in hands chunks to the connection.
        for (size_t size : {1u, 8191u, 8192u, 8193u, 512u * 1024, 1024u * 1024, 1024u * 1024 + 1,
                            3u * 1024 * 1024 + 7}) {
            // For 1024 * 1024 + 1 bytes the stream holds 128 full chunks and one of 1 byte: 129
            // length headers before the final four zeros.
            std::string item = Pattern(size);
            Scanned scanned = Scan(item);
            EXPECT_EQ(scanned.result, 1) << size;
            // 66 is the preset that a clean verdict leaves untouched.
            EXPECT_EQ(scanned.infected, 66) << size;
            // The item buffer must come back as it was passed in, with the transform on as well.
            EXPECT_TRUE(scanned.dataUnchanged) << size;
            std::string wireBytes = ReadFile(record);
            // Compared with == rather than EXPECT_EQ, so a failure prints only the two sizes, not
            // megabytes of bytes.
            EXPECT_TRUE(wireBytes == ExpectedStream(item, encrypt))
                << size << " bytes: wire holds " << wireBytes.size() << ", expected "
                << ExpectedStream(item, encrypt).size();
        }
    }
}

TEST_F(Scanning, AFindFillsTheRecordsAndACleanItemWritesNothing) {
    StartService({"encrypt=1"}, "encrypt=1\n");
    Scanned clean = Scan("nothing to see");
    EXPECT_EQ(clean.result, 1);
    // 77, 66 and the all-'D' details are the presets; a clean item leaves every one of them.
    EXPECT_EQ(clean.error, 77);
    EXPECT_EQ(clean.infected, 66);
    EXPECT_EQ(clean.details, std::string(kDetailsSize, 'D'));

    // The logged size 82 is 7 + 68 + 7: the two affixes around the 68-byte EICAR string; "nothing
    // to see" logs 14 under the default name item.eml.
    Scanned found = Scan("prefix " + EicarTestString() + " suffix", "mail 42.eml");
    EXPECT_EQ(found.result, 1);
    EXPECT_EQ(found.error, 77) << "a result of 1 leaves the cell alone";
    EXPECT_EQ(found.reserved, 55);
    EXPECT_EQ(found.infected, 1);
    EXPECT_EQ(found.name, "mail 42.eml");
    EXPECT_EQ(found.threat, "Eicar-Test-Signature");
    // Only the texts and their NULs are written; the rest keeps the host's bytes.
    EXPECT_EQ(found.details[12], 'D');
    // "Eicar-Test-Signature" has 20 characters, so its NUL sits at offset + 20 and offset + 21 is
    // untouched.
    EXPECT_EQ(found.details[kDetailsThreatOffset + 21], 'D');

    // Each scan logs four lines: name and size, before sending, after sending, and the reply as
    // received.
    EXPECT_THAT(LogMessages(), ElementsAre("Scan file - item.eml - 14", "Scan file - item.eml send to server",
                                           "Scan file - item.eml sent to server",
                                           "Scan file - item.eml got response stream: OK",
                                           "Scan file - mail 42.eml - 82", "Scan file - mail 42.eml send to server",
                                           "Scan file - mail 42.eml sent to server",
                                           "Scan file - mail 42.eml got response stream: Eicar-Test-Signature FOUND"));
}

TEST_F(Scanning, JudgesEveryReplyForm) {
    struct Case {
        const char* reply;  // as the stand-in's reply= setting
        int32_t result;
        int32_t error;         // 77: untouched
        int32_t infected;      // 66: untouched
        const char* threat;    // when infected
        bool unexpectedLine;   // the "Unexpected response" line is logged
    };
    // Only replies starting with lowercase "stream: " are judged: text followed by " FOUND" is a
    // find, so two spaces give an empty threat while "stream: FOUND" is clean; a trailing ERROR or
    // any other prefix is the failure 1003. The backslash escapes in the setting reach the plug-in
    // as raw bytes, and the format specifiers show the text is copied, not interpreted.
    const Case cases[] = {
        {"stream: OK", 1, 77, 66, "", false},
        {"stream: Worm.X FOUND", 1, 77, 1, "Worm.X", false},
        {"stream:  FOUND", 1, 77, 1, "", false},
        {"stream: FOUND", 1, 77, 66, "", false},
        {"stream: ok", 1, 77, 66, "", false},
        {"stream: whatever", 1, 77, 66, "", false},
        {"STREAM: OK", 0, 1003, 66, "", true},
        {"UNKNOWN COMMAND", 0, 1003, 66, "", true},
        {"stream: Can't allocate memory ERROR", 0, 1003, 66, "", true},
        {"INSTREAM size limit exceeded. ERROR", 0, 1003, 66, "", true},
        {"%s%n%x%d", 0, 1003, 66, "", true},
        {"stream: %s%n FOUND", 1, 77, 1, "%s%n", false},
        {"stream: a\\r\\nb FOUND", 1, 77, 1, "a\r\nb", false},
        {"stream: \\xff\\xfe\\x01 FOUND", 1, 77, 1, "\xff\xfe\x01", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        StandinService replier;
        ASSERT_TRUE(replier.Start({std::string("reply=") + c.reply})) << replier.error();
        Reload();
        // The log is enabled after Reload, so each case's lines start from the fresh instance.
        EnableDefaultLog();
        WriteSettings("servers=127.0.0.1:" + std::to_string(replier.port()) + "\ndetectserver=0\nautostart=0\n");
        ASSERT_EQ(Initialize(), 0);
        Scanned scanned = Scan("data");
        EXPECT_EQ(scanned.result, c.result);
        EXPECT_EQ(scanned.error, c.error);
        EXPECT_EQ(scanned.infected, c.infected);
        if (c.infected == 1) {
            EXPECT_EQ(scanned.threat, c.threat);
        }
        std::vector<std::string> lines = LogMessages();
        // rfind with position 0 is a starts-with test, applied to the last log line only.
        bool unexpected = !lines.empty() && lines.back().rfind("Unexpected response from TOLVEAV - ", 0) == 0;
        EXPECT_EQ(unexpected, c.unexpectedLine);
        // The scanner is closed before replier is destroyed at the end of the iteration.
        plugin.CloseScanner();
    }
}

TEST_F(Scanning, CutsNamesRepliesAndThreatsToTheirLimits) {
    std::string threat(60, 'T');
    StartService({"reply=stream: " + threat + " FOUND"});
    std::string name(255, 'n');
    // The 255-character name is kept whole in the record but cut to 100 characters in the log; "-
    // 1" is the size of "x".
    Scanned found = Scan("x", name);
    EXPECT_EQ(found.infected, 1);
    EXPECT_EQ(found.name, name);
    // A 60-character threat is cut to its first 49 characters in the record.
    EXPECT_EQ(found.threat, threat.substr(0, 49));
    std::vector<std::string> lines = LogMessages();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "Scan file - " + name.substr(0, 100) + " - 1");
    // The logged reply is cut to 100 characters, prefix included.
    EXPECT_EQ(lines[3], "Scan file - " + name.substr(0, 100) + " got response " +
                            ("stream: " + threat + " FOUND").substr(0, 100));
}

TEST_F(Scanning, UnexpectedRepliesAreLoggedUpTo900Characters) {
    std::string reply(2000, 'r');
    StartService({"reply=" + reply});
    Scanned scanned = Scan("x");
    EXPECT_EQ(scanned.result, 0);
    EXPECT_EQ(scanned.error, 1003);
    EXPECT_EQ(LogMessages().back(), "Unexpected response from TOLVEAV - " + reply.substr(0, 900));
}

TEST_F(Scanning, RepliesWithoutTheirEndAreFailuresNotCleanVerdicts) {
    struct Case {
        const char* mode;
        int32_t result;
        int32_t error;
    };
    const Case cases[] = {
        {"nulonly", 1, 77},    // a lone NUL is an empty reply: clean
        {"nonul", 0, 1002},    // closed before the NUL: unjudged
        {"close", 0, 1002},    // accepted and closed at once
        {"endless", 0, 1002},  // no NUL within the reply's bound
        {"reset", 0, 1002},    // reset in the middle of the upload
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        StandinService service2;
        ASSERT_TRUE(service2.Start({std::string("mode=") + c.mode})) << service2.error();
        Reload();
        WriteSettings("servers=127.0.0.1:" + std::to_string(service2.port()) + "\ndetectserver=0\nautostart=0\n");
        ASSERT_EQ(Initialize(), 0);
        // 200000 bytes span 25 chunks, enough upload for a reset to land in its middle.
        Scanned scanned = Scan(Pattern(200000));
        EXPECT_EQ(scanned.result, c.result);
        EXPECT_EQ(scanned.error, c.error);
        // No failure mode touches infected.
        EXPECT_EQ(scanned.infected, 66);
    }
}

TEST_F(Scanning, TriesTheServersInOrderWithinOnePass) {
    ASSERT_TRUE(service.Start({})) << service.error();
    EnableDefaultLog();
    // Port 1 is tried first and refuses; the scan succeeds through the second server in the same
    // pass.
    WriteSettings("servers=127.0.0.1:1 127.0.0.1:" + std::to_string(service.port()) +
                  "\ndetectserver=0\nautostart=0\n");
    ASSERT_EQ(Initialize(), 0);
    EXPECT_EQ(Scan("x").result, 1);
    // A refused server followed by a success within one pass logs no "Couldn't connect" line.
    for (const std::string& line : LogMessages()) EXPECT_EQ(line.find("Couldn't connect"), std::string::npos) << line;
}

TEST_F(Scanning, NoServiceAtAllEndsInThePermanentError) {
    EnableDefaultLog();
    WriteSettings("servers=127.0.0.1:1 127.0.0.1:2\ndetectserver=0\nautostart=0\nconnectwait=0\nstartwait=0\n");
    ASSERT_EQ(Initialize(), 0);
    Scanned scanned = Scan("x");
    EXPECT_EQ(scanned.result, 0);
    EXPECT_EQ(scanned.error, 1001);
    std::vector<std::string> lines = LogMessages();
    ASSERT_GE(lines.size(), 3u);
    // lines[0] is the "Scan file" line; 38 is the length of the "Couldn't connect to tolveav
    // process - " prefix.
    EXPECT_EQ(lines[1].substr(0, 38), "Couldn't connect to tolveav process - ");
    // Each failed pass logs once, with the last attempt's error.
    EXPECT_NE(lines[1].find("127.0.0.1:2"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].find("127.0.0.1:1"), std::string::npos) << lines[1];
    EXPECT_EQ(lines.back(), "unable to connect to tolveav process - permanent error");
}

TEST_F(Scanning, SilentServicesEndAtTheIdleLimits) {
    // Three calls side by side, each waiting out a 20 s limit: a service that
    // never answers a scan, one that never reads a large item, and one that
    // never answers the version query.
    StandinService silent;
    StandinService deaf;
    ASSERT_TRUE(silent.Start({"mode=silent"})) << silent.error();
    ASSERT_TRUE(deaf.Start({"mode=neverread"})) << deaf.error();
    WriteSettings("servers=127.0.0.1:" + std::to_string(silent.port()) + "\ndetectserver=0\nautostart=0\n");
    ASSERT_EQ(Initialize(), 0);

    Scanned unanswered{};
    std::string version;
    // The scan and the version query run on threads started before the second plug-in's scan, so
    // all three limits run out together, not one after another.
    std::thread scan([&] { unanswered = Scan("x"); });
    std::thread query([&] {
        std::vector<char> buffer(1024, '\0');
        plugin.GetVersionDetails(buffer.data(), 1024);
        version = buffer.data();
    });
    // The large item goes through a second copy of the plug-in set up for
    // the service that never reads.
    PluginTest::Scanned unread{};
    {
        host::HostLibrary other;
        // A copy under another file name is loaded as a separate instance with its own settings;
        // loading the same path again would hand back the module already loaded.
        std::string copy = dir.file("other-plugin" + std::filesystem::path(LibraryPath()).extension().string());
        std::filesystem::copy_file(LibraryPath(), copy);
        ASSERT_TRUE(other.Load(copy)) << other.error();
        std::string otherBase = dir.file("other-base");
        std::filesystem::create_directory(otherBase);
        // The second instance gets its own base folder, with an ini pointing at the service that
        // never reads.
        WriteFile(otherBase + "/tolveav.ini", "[tolveav]\nservers=127.0.0.1:" + std::to_string(deaf.port()) +
                                                  "\ndetectserver=0\nautostart=0\n");
        char shortName2[kShortNameSize];
        char displayName2[kDisplayNameSize];
        int32_t out2 = 0;
        ASSERT_EQ(other.InitializeScanner(1, shortName2, displayName2, &out2, otherBase.c_str()), 0);
        // 64 MiB is far more than socket buffers hold, so the upload blocks once the service stops
        // reading.
        std::string big = Pattern(64u * 1024 * 1024);
        ScanRequest request{};
        strcpy(request.name, "big");
        request.size = static_cast<uint32_t>(big.size());
        request.data = reinterpret_cast<const unsigned char*>(big.data());
        char details[kDetailsSize];
        // infected starts at 66 and error at 77, the same presets Scan uses, so an untouched field
        // can be seen.
        ScanResult result{0, 66, details};
        unread.error = 77;
        // This call blocks in the test's own thread until the idle limit ends it.
        unread.result = other.ScanFile(0, &request, &result, &unread.error, 0, 0);
        unread.infected = result.infected;
    }
    scan.join();
    query.join();
    EXPECT_EQ(unanswered.result, 0);
    EXPECT_EQ(unanswered.error, 1002);
    EXPECT_EQ(unanswered.infected, 66);
    EXPECT_EQ(unread.result, 0);
    EXPECT_EQ(unread.error, 1002);
    // A failed version query keeps the version line and then adds an "Error -" line.
    EXPECT_EQ(version.rfind(std::string(kVersionLine) + "\nError -", 0), 0u) << version;
}

}  // namespace
}  // namespace tolveav::test
