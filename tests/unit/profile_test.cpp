// One table of settings-file cases, run against this platform's profile
// reader: Windows' own under Wine, the project's reader natively. Both builds
// must give the same values.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "testsupport.h"

namespace tolveav {
namespace {

using platform::ReadProfileInt;
using platform::ReadProfileString;

// One row of the table. A number of 0 in the expected value is what ReadProfileInt gives when the
// text has no leading digits, as in "abc" or "-".
struct ProfileCase {
    const char* label;
    const char* file;  // content of the settings file
    const char* key;   // looked up in section [tolveav]
    const char* text;  // ReadProfileString with default "dflt" and 1000 bytes
    int32_t number;    // ReadProfileInt with default 77
};

// Some numbers traced. "0x1F" gives 31, "0o17" gives 15 and "0b101" gives 5. The 30-character
// value "000…0123" is cut to its first 29 characters, 27 zeros and "12", so it reads as 12.
// 4294967297 is 2^32+1 and wraps to 1, and 2147483648 wraps to INT32_MIN. An empty value, quoted
// or not, gives "" as text but the default 77 as a number.
const ProfileCase kCases[] = {
    {"plain", "[tolveav]\nkey=value\n", "key", "value", 0},
    {"crlf", "[tolveav]\r\nkey=value\r\n", "key", "value", 0},
    {"cr only", "[tolveav]\rkey=12\r", "key", "12", 12},
    {"no final newline", "[tolveav]\nkey=5", "key", "5", 5},
    {"missing key", "[tolveav]\nother=1\n", "key", "dflt", 77},
    {"missing section", "[other]\nkey=1\n", "key", "dflt", 77},
    {"key before any section", "key=1\n[tolveav]\n", "key", "dflt", 77},
    {"section name case", "[TolveAV]\nkey=1\n", "key", "1", 1},
    {"key name case", "[tolveav]\nKEY=1\n", "key", "1", 1},
    {"blanks around key and value", "[tolveav]\n  key \t=  spaced value \t\n", "key",
     "spaced value", 0},
    {"blanks around section", "  [tolveav]  \nkey=1\n", "key", "1", 1},
    {"double quotes", "[tolveav]\nkey=\"quoted value\"\n", "key", "quoted value", 0},
    {"single quotes", "[tolveav]\nkey='quoted'\n", "key", "quoted", 0},
    {"quotes keep inner blanks", "[tolveav]\nkey=\"  x  \"\n", "key", "  x  ", 0},
    {"unmatched quotes", "[tolveav]\nkey=\"abc'\n", "key", "\"abc'", 0},
    {"one quote only", "[tolveav]\nkey=\"\n", "key", "\"", 0},
    {"empty quotes", "[tolveav]\nkey=\"\"\n", "key", "", 77},
    {"quoted number", "[tolveav]\nkey=\"42\"\n", "key", "42", 42},
    {"empty value", "[tolveav]\nkey=\n", "key", "", 77},
    {"no equals sign", "[tolveav]\nkey\n", "key", "dflt", 77},
    {"equals in value", "[tolveav]\nkey=a=b\n", "key", "a=b", 0},
    {"first key wins", "[tolveav]\nkey=1\nkey=2\n", "key", "1", 1},
    {"first section wins", "[tolveav]\nkey=1\n[tolveav]\nkey=2\n", "key", "1", 1},
    {"only the first section is searched", "[tolveav]\nother=1\n[tolveav]\nkey=2\n", "key", "dflt", 77},
    {"semicolon comment", "[tolveav]\n;key=1\nkey=2\n", "key", "2", 2},
    {"hash is no comment", "[tolveav]\n#key=1\nkey=2\n", "key", "2", 2},
    {"inline text after value", "[tolveav]\nkey=3 ; note\n", "key", "3 ; note", 3},
    {"negative", "[tolveav]\nkey=-5\n", "key", "-5", -5},
    {"plus sign", "[tolveav]\nkey=+7\n", "key", "+7", 7},
    {"leading digits", "[tolveav]\nkey=12abc\n", "key", "12abc", 12},
    {"no digits", "[tolveav]\nkey=abc\n", "key", "abc", 0},
    {"sign alone", "[tolveav]\nkey=-\n", "key", "-", 0},
    {"hex prefix", "[tolveav]\nkey=0x1F\n", "key", "0x1F", 31},
    {"negative hex", "[tolveav]\nkey=-0x10\n", "key", "-0x10", -16},
    {"capital X is no prefix", "[tolveav]\nkey=0X10\n", "key", "0X10", 0},
    {"octal prefix", "[tolveav]\nkey=0o17\n", "key", "0o17", 15},
    {"binary prefix", "[tolveav]\nkey=0b101\n", "key", "0b101", 5},
    {"leading zero is decimal", "[tolveav]\nkey=010\n", "key", "010", 10},
    {"value cut to 29 characters", "[tolveav]\nkey=000000000000000000000000000123\n", "key",
     "000000000000000000000000000123", 12},
    {"wraps beyond 32 bits", "[tolveav]\nkey=4294967297\n", "key", "4294967297", 1},
    {"int32 max", "[tolveav]\nkey=2147483647\n", "key", "2147483647", 2147483647},
    {"above int32 max", "[tolveav]\nkey=2147483648\n", "key", "2147483648", INT32_MIN},
    {"blank lines and other sections", "\n\n[a]\nkey=9\n\n[tolveav]\n\nkey=8\n[b]\nkey=7\n", "key", "8", 8},
    {"section without closing bracket", "[tolveav\nkey=1\n", "key", "dflt", 77},
    {"text after the closing bracket", "[tolveav] x\nkey=1\n", "key", "1", 1},
    {"utf-8 byte-order mark", "\xEF\xBB\xBF[tolveav]\nkey=4\n", "key", "4", 4},
    {"tab inside value kept", "[tolveav]\nkey=a\tb\n", "key", "a\tb", 0},
};

// No state of its own. Each row of kCases runs as a separate test case.
class ProfileTable : public ::testing::TestWithParam<ProfileCase> {};

// Each row gets its own temporary folder, so no row sees another row's file.
TEST_P(ProfileTable, ReadsAsTheWin32Reader) {
    const ProfileCase& c = GetParam();
    test::TempDir dir;
    std::string path = dir.file("tolveav.ini");
    test::WriteFile(path, c.file);

    char buffer[1000];
    uint32_t length = ReadProfileString("tolveav", c.key, "dflt", buffer, sizeof buffer, path.c_str());
    EXPECT_EQ(std::string(buffer), c.text);
    // The returned length counts the copied characters without the terminator. When the key is
    // missing, the default "dflt" is copied and the length is 4.
    EXPECT_EQ(length, std::string(c.text).size());
    EXPECT_EQ(ReadProfileInt("tolveav", c.key, 77, path.c_str()), c.number);
}

// gtest test names may hold only letters, digits and underscores, so each other character becomes
// '_': "cr only" becomes "cr_only". Two labels that map to the same name would clash.
INSTANTIATE_TEST_SUITE_P(Cases, ProfileTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ProfileCase>& row) {
                             std::string name;
                             for (const char* p = row.param.label; *p; ++p)
                                 name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// A missing file is not an error. Both readers return their defaults, and the string reader still
// reports the default's length, 4.
TEST(Profile, MissingFileGivesDefaults) {
    test::TempDir dir;
    std::string path = dir.file("absent.ini");
    char buffer[16];
    EXPECT_EQ(ReadProfileString("tolveav", "key", "dflt", buffer, sizeof buffer, path.c_str()), 4u);
    EXPECT_STREQ(buffer, "dflt");
    EXPECT_EQ(ReadProfileInt("tolveav", "key", -3, path.c_str()), -3);
}

// The value is cut to the buffer's size less one; a quoted value keeps the
// Win32 reader's quirks at the boundary.
struct CutCase {
    const char* value;
    // This is the buffer size passed to ReadProfileString, not the size of the local array.
    uint32_t size;
    const char* text;
};

// An unquoted value gets size-1 characters: "abcdef" in 4 bytes gives "abc", and in 1 byte gives
// "". The quoted "abcd" fits whole in 6 bytes, as unquoted text of 4 characters would need 5. In 5
// bytes it still gives only "abc".
TEST(Profile, CutsToTheBuffer) {
    const CutCase cases[] = {
        {"abcdef", 4, "abc"}, {"abcdef", 7, "abcdef"}, {"abcdef", 1, ""},
        {"\"abcd\"", 10, "abcd"}, {"\"abcd\"", 6, "abcd"}, {"\"abcd\"", 5, "abc"},
        {"\"abcd\"", 4, "abc"},
    };
    test::TempDir dir;
    std::string path = dir.file("tolveav.ini");
    for (const CutCase& c : cases) {
        test::WriteFile(path, std::string("[tolveav]\nkey=") + c.value + "\n");
        char buffer[64];
        // The 'X' fill shows that no byte at index size or beyond is touched. The array is 64
        // bytes, so every size in the table must stay below 64.
        memset(buffer, 'X', sizeof buffer);
        ReadProfileString("tolveav", "key", "", buffer, c.size, path.c_str());
        EXPECT_EQ(std::string(buffer), c.text) << c.value << " in " << c.size << " bytes";
        EXPECT_EQ(buffer[c.size], 'X') << "written past the buffer";
    }
}

// 1200 characters read into a 1000-byte buffer leave 999 characters plus the terminator, and the
// returned length is 999.
TEST(Profile, LongValuesAreCutAt999) {
    test::TempDir dir;
    std::string path = dir.file("tolveav.ini");
    std::string value(1200, 'v');
    test::WriteFile(path, "[tolveav]\nkey=" + value + "\n");
    char buffer[1000];
    EXPECT_EQ(ReadProfileString("tolveav", "key", "", buffer, sizeof buffer, path.c_str()), 999u);
    EXPECT_EQ(std::string(buffer), value.substr(0, 999));
}

}  // namespace
}  // namespace tolveav
