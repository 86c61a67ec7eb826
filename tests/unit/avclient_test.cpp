// The judgement of scan replies, the record of a find, and the version
// reply's split.
#include "avclient/scan.h"
#include "avclient/versionquery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "failing_new.h"

namespace tolveav {
namespace {

// The rows fix the edges. The prefix must be exactly "stream: ", and a find needs " FOUND" as the
// very last characters, so a trailing blank or line feed makes the reply clean. The threat is
// everything in between, even when empty or holding blanks. An empty reply counts as clean, and an
// ERROR reply is unexpected even after the prefix.
TEST(JudgeReply, Table) {
    struct Case {
        const char* reply;
        Verdict verdict;
        const char* threat;
    };
    const Case cases[] = {
        {"stream: OK", Verdict::kClean, ""},
        {"", Verdict::kClean, ""},
        {"stream: Eicar-Test-Signature FOUND", Verdict::kFound, "Eicar-Test-Signature"},
        {"stream:  FOUND", Verdict::kFound, ""},
        {"stream: FOUND", Verdict::kClean, ""},
        {"stream: x FOUND ", Verdict::kClean, ""},
        {"stream: ok", Verdict::kClean, ""},
        {"stream: something else", Verdict::kClean, ""},
        {"stream: ", Verdict::kClean, ""},
        {"STREAM: OK", Verdict::kUnexpected, ""},
        {"Stream: x FOUND", Verdict::kUnexpected, ""},
        {"stream:OK", Verdict::kUnexpected, ""},
        {"UNKNOWN COMMAND", Verdict::kUnexpected, ""},
        {"INSTREAM size limit exceeded. ERROR", Verdict::kUnexpected, ""},
        {"stream: Can't allocate memory ERROR", Verdict::kUnexpected, ""},
        {"stream: x FOUND\n", Verdict::kClean, ""},
        {"stream: a b c FOUND", Verdict::kFound, "a b c"},
    };
    for (const Case& c : cases) {
        Judgement judgement = JudgeReply(c.reply);
        // The reply is printed in quotes so that blanks and line feeds in a failing row can be
        // seen.
        EXPECT_EQ(judgement.verdict, c.verdict) << '"' << c.reply << '"';
        EXPECT_EQ(judgement.threat, c.threat) << '"' << c.reply << '"';
    }
}

TEST(WriteFind, WritesTheWholeRecordWithoutMemoryOfItsOwn) {
    // A record half written (infected set, the threat's name missing) must
    // never reach the host, also when memory runs out.
    ScanRequest request{};
    strcpy(request.name, "item.eml");
    char details[kDetailsSize];
    // Filling with 'D' makes every byte that WriteFind touches show up.
    memset(details, 'D', sizeof details);
    // reserved starts at 55 and must keep it; infected starts at 66, so the later check for 1
    // shows that it was set.
    ScanResult result{55, 66, details};
    const std::string threat = "Eicar-Test-Signature " + std::string(60, 'x');
    {
        test::FailingAllocations noMemory;
        WriteFind(request, threat, &result);
        // Zero attempts shows that WriteFind asked for no memory at all, not just that it got
        // through the failures.
        EXPECT_EQ(noMemory.attempts(), 0);
    }
    EXPECT_EQ(result.reserved, 55);
    EXPECT_EQ(result.infected, 1);
    EXPECT_STREQ(details, "item.eml");
    // The 81-character threat is expected cut to its first 49 characters.
    EXPECT_EQ(std::string(details + kDetailsThreatOffset), threat.substr(0, 49));
    // sizeof "item.eml" is 9, the byte just after the name's NUL.
    EXPECT_EQ(details[sizeof "item.eml"], 'D') << "nothing written after the name's NUL";
}

// A slash splits the reply unless it sits inside double quotes or after a single backslash. A
// doubled backslash protects nothing, an unclosed quote protects to the end, and empty parts and
// blanks are kept.
TEST(VersionReply, SplitsAtUnprotectedSlashes) {
    struct Case {
        const char* reply;
        std::vector<std::string> parts;
    };
    const Case cases[] = {
        {"", {}},
        {"ClamAV 1.4.6", {"ClamAV 1.4.6"}},
        {"a/b", {"a", "b"}},
        {"d1/d2/d3", {"d1", "d2", "d3"}},
        {"/b/c", {"", "b", "c"}},
        {"a/b/", {"a", "b", ""}},
        {"a//c", {"a", "", "c"}},
        {"a/\"b/x\"/c", {"a", "\"b/x\"", "c"}},
        {"a\\/b/c", {"a\\/b", "c"}},
        {"\"a/b/c", {"\"a/b/c"}},
        {"a\\\\/b", {"a\\\\", "b"}},
        {"a/b/c/d", {"a", "b", "c", "d"}},
        {"  a / b ", {"  a ", " b "}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitVersionReply(c.reply), c.parts) << c.reply;
}

// A reply of exactly three parts becomes "AV Database <second> - Updated <third>", and any other
// count is returned unchanged. Percent signs pass through as they are, and results are cut to 999
// characters, so 1500 'r' gives 999.
TEST(VersionReply, EngineText) {
    struct Case {
        std::string reply;
        std::string text;
    };
    const Case cases[] = {
        {"ClamAV 1.4.6/27131/Sat Dec 12 08:00:00 2026",
         "AV Database 27131 - Updated Sat Dec 12 08:00:00 2026"},
        {"ClamAV 1.4.6", "ClamAV 1.4.6"},
        {"a/b", "a/b"},
        {"a/b/c/d", "a/b/c/d"},
        {"", ""},
        {"/x/y", "AV Database x - Updated y"},
        {"a/b/", "AV Database b - Updated "},
        {"a//c", "AV Database  - Updated c"},
        {"a/\"b/x\"/c", "AV Database \"b/x\" - Updated c"},
        {"a\\/b/c", "a\\/b/c"},
        {"%s%n/%x/%d", "AV Database %x - Updated %d"},
        {std::string(1500, 'r'), std::string(999, 'r')},
        {"a/" + std::string(1500, 'b') + "/c", ("AV Database " + std::string(1500, 'b')).substr(0, 999)},
    };
    // Only the first 40 characters of the reply are printed, because some rows hold 1500.
    for (const Case& c : cases) EXPECT_EQ(EngineText(c.reply), c.text) << c.reply.substr(0, 40);
}

}  // namespace
}  // namespace tolveav
