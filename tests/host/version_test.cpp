// The version text, through the loaded plug-in, against the stand-in service.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hostfixture.h"
#include "standin.h"

namespace tolveav::test {
namespace {

class Version : public PluginTest {
protected:
    // The version text for a buffer of `size` bytes (a guard byte follows).
    std::string Text(int32_t size = 1024) {
        // Allocates the stated size plus 8 guard bytes, all filled with 'X'. A size of zero or
        // less gives only the 8 guard bytes.
        std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 0) + 8, 'X');
        // Passes the stated size, not the real length, so any write beyond it shows up in the
        // guard bytes.
        plugin.GetVersionDetails(buffer.data(), size);
        lastBuffer.assign(buffer.begin(), buffer.end());
        // strnlen is bounded by the whole buffer, so a text without a NUL cannot cause a read past
        // the end.
        return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
    }
    void InitializeAgainst(const std::string& servers) {
        WriteSettings("servers=" + servers + "\ndetectserver=0\nautostart=0\n");
        // Initialize must return 0, or the test stops here.
        ASSERT_EQ(Initialize(), 0);
    }

    std::string lastBuffer;
};

TEST_F(Version, ShowsTheReplyAsTheDatabaseLineOrWhole) {
    struct Case {
        const char* reply;  // the stand-in's version= setting
        const char* engine;
    };
    // Only a reply of exactly three '/'-separated fields becomes the database line, and the first
    // field may be empty. A quoted part keeps its slash, and a backslashed slash or an unclosed
    // quote leaves the reply shown whole. printf directives come through as plain text.
    const Case cases[] = {
        {"ClamAV 1.4.6/27131/Sat Dec 12 08:00:00 2026", "AV Database 27131 - Updated Sat Dec 12 08:00:00 2026"},
        {"ClamAV 1.4.6", "ClamAV 1.4.6"},
        {"a/b", "a/b"},
        {"a/b/c/d", "a/b/c/d"},
        {"/x/y", "AV Database x - Updated y"},
        {"a/\"b/x\"/c", "AV Database \"b/x\" - Updated c"},
        {"a\\/b/c", "a\\/b/c"},
        {"\"a/b/c", "\"a/b/c"},
        {"%s%n/%x/%d", "AV Database %x - Updated %d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        StandinService service;
        ASSERT_TRUE(service.Start({std::string("version=") + c.reply})) << service.error();
        // Each case starts from a freshly loaded plug-in, so no earlier server affects it.
        Reload();
        InitializeAgainst("127.0.0.1:" + std::to_string(service.port()));
        EXPECT_EQ(Text(), std::string(kVersionLine) + "\n" + c.engine);
    }
}

TEST_F(Version, AnEmptyReplyEndsTheTextWithItsLineFeed) {
    StandinService service;
    ASSERT_TRUE(service.Start({"mode=nulonly"})) << service.error();
    InitializeAgainst("127.0.0.1:" + std::to_string(service.port()));
    // A bare NUL reply leaves only the line feed after the version line.
    EXPECT_EQ(Text(), std::string(kVersionLine) + "\n");
}

TEST_F(Version, CutsToOneLessThanTheStatedSize) {
    StandinService service;
    ASSERT_TRUE(service.Start({})) << service.error();
    InitializeAgainst("127.0.0.1:" + std::to_string(service.port()));
    // A stated size of the line's length plus 2: the line, cut before its
    // line feed, and a NUL; the buffer's last byte is never written.
    const int lineSize = static_cast<int>(sizeof kVersionLine - 1) + 2;
    // With a line of length L and a stated size of L + 2, the text is L bytes with the NUL at
    // index L, and index L + 1 keeps its 'X'.
    EXPECT_EQ(Text(lineSize), kVersionLine);
    EXPECT_EQ(lastBuffer[lineSize - 1], 'X') << "the last byte is never written";
    // A stated size of 2 leaves room only for the NUL, and the next byte stays 'X'.
    EXPECT_EQ(Text(2), "");
    EXPECT_EQ(lastBuffer[0], '\0');
    EXPECT_EQ(lastBuffer[1], 'X');
    // Stated sizes of 1, 0 and -5 write nothing at all, not even a NUL.
    for (int32_t size : {1, 0, -5}) {
        Text(size);
        EXPECT_EQ(lastBuffer[0], 'X') << "size " << size;
    }
}

TEST_F(Version, AsksOnlyTheFirstServer) {
    StandinService second;
    ASSERT_TRUE(second.Start({})) << second.error();
    EnableDefaultLog();
    InitializeAgainst("127.0.0.1:1 127.0.0.1:" + std::to_string(second.port()));
    EXPECT_EQ(Text(), std::string(kVersionLine) + "\nAV Engine version unknown");
    EXPECT_TRUE(LogMessages().empty()) << "the query logs nothing";
}

TEST_F(Version, ServicesThatDoNotAnswerGiveTheClientsError) {
    for (const char* mode : {"nonul", "close"}) {
        SCOPED_TRACE(mode);
        StandinService service;
        ASSERT_TRUE(service.Start({std::string("mode=") + mode})) << service.error();
        Reload();
        InitializeAgainst("127.0.0.1:" + std::to_string(service.port()));
        std::string text = Text();
        // rfind(…, 0) == 0 checks that the text starts with the version line followed by "\nError
        // -".
        EXPECT_EQ(text.rfind(std::string(kVersionLine) + "\nError -", 0), 0u) << text;
        EXPECT_GT(text.size(), 30u) << "the client's reason follows";
    }
}

TEST_F(Version, BeforeAnyInitializationTheEngineIsUnknown) {
    // The text is read without any Initialize call.
    EXPECT_EQ(Text(), std::string(kVersionLine) + "\nAV Engine version unknown");
}

}  // namespace
}  // namespace tolveav::test
