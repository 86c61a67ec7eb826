// Bounded copies and formatting never write past their buffer.
#include "boundedtext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

namespace tolveav {
namespace {

// All three functions must agree for each size. Size 0 writes nothing and size 1 only the NUL;
// otherwise at most size-1 characters and a NUL, so size 4 gives "abc". The byte at index size
// must still be 'X'.
TEST(BoundedText, CutsAndTerminates) {
    struct Case {
        size_t size;
        const char* expected;  // nullptr: buffer untouched
    };
    const Case cases[] = {{0, nullptr}, {1, ""}, {4, "abc"}, {7, "abcdef"}, {50, "abcdef"}};
    for (const Case& c : cases) {
        char copied[64];
        char viewed[64];
        char formatted[64];
        memset(copied, 'X', sizeof copied);
        memset(viewed, 'X', sizeof viewed);
        memset(formatted, 'X', sizeof formatted);
        CopyBounded(copied, c.size, "abcdef");
        // The view covers 6 of the 8 characters, so "gh" appearing would show a search for a NUL
        // instead of use of the view's length.
        CopyBounded(viewed, c.size, std::string_view("abcdefgh", 6));
        FormatBounded(formatted, c.size, "%s%s", "abc", "def");
        for (const char* buffer : {copied, viewed, formatted}) {
            if (c.expected == nullptr) {
                EXPECT_EQ(buffer[0], 'X') << "size 0 wrote";
            } else {
                EXPECT_STREQ(buffer, c.expected) << "size " << c.size;
                EXPECT_EQ(buffer[c.size], 'X') << "wrote past size " << c.size;
            }
        }
    }
}

TEST(BoundedText, ATextOfKnownLengthEndsAtANulInside) {
    char buffer[16];
    memset(buffer, 'X', sizeof buffer);
    // The view's length is 5, but copying must stop at the embedded NUL.
    CopyBounded(buffer, sizeof buffer, std::string_view("ab\0cd", 5));
    EXPECT_STREQ(buffer, "ab");
    // buffer[3] lies after the NUL at index 2, so 'X' there shows that neither 'c' nor 'd' was
    // copied.
    EXPECT_EQ(buffer[3], 'X') << "nothing written after the NUL";
}

TEST(BoundedText, FormatsUnsigned32BitCodes) {
    char buffer[32];
    // The largest 32-bit value, passed as unsigned long for %lu, must print in full and not wrap
    // to a negative number.
    FormatBounded(buffer, sizeof buffer, "Error %lu", static_cast<unsigned long>(4294967295u));
    EXPECT_STREQ(buffer, "Error 4294967295");
}

}  // namespace
}  // namespace tolveav
