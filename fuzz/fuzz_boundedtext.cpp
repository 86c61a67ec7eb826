// The bounded writers at fuzzed sizes: FormatBounded with each of the
// plug-in's message formats and fuzzed arguments, and CopyBounded from a
// terminated source and from one of exactly size - 1 readable bytes without a
// NUL. Each writes the full text cut to size - 1 characters and a NUL into a
// buffer of exactly that size (at most 4096 real bytes for larger stated
// sizes), and nothing at size 0.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "boundedtext.h"
#include "fuzzcheck.h"
#include "messages.h"

namespace {

using namespace tolveav;
using tolveav::fuzz::Check;
using tolveav::fuzz::ExactBuffer;

constexpr size_t kLargestRealBuffer = 4096;

// The whole text that a format gives, from the C library into a buffer of
// its full length.
template <typename... Args>
std::string Whole(const char* format, Args... args) {
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
    int length = std::snprintf(nullptr, 0, format, args...);
    Check(length >= 0, "the reference format failed");
    std::vector<char> text(static_cast<size_t>(length) + 1);
    std::snprintf(text.data(), text.size(), format, args...);
#pragma clang diagnostic pop
    return std::string(text.data(), static_cast<size_t>(length));
}

// The buffer after a bounded write of `whole` at the stated size.
void CheckWrite(ExactBuffer& buffer, size_t stated, const std::string& whole, const char* what) {
    if (stated == 0) {
        Check(buffer.UntouchedFrom(0, '#'), what, "size 0 was written");
        return;
    }
    std::string text = whole.substr(0, stated - 1);
    Check(text.size() < buffer.size() && std::string(buffer.data()) == text, what, text);
    Check(buffer.UntouchedFrom(text.size() + 1, '#'), what, "a byte after the text changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    size_t stated = input.ConsumeBool() ? input.ConsumeIntegral<size_t>() : input.ConsumeIntegralInRange<size_t>(0, 1100);
    int choice = input.ConsumeIntegralInRange<int>(0, 7);
    auto number = input.ConsumeIntegral<uint32_t>();
    std::string first = input.ConsumeRandomLengthString(2000);
    std::string second = input.ConsumeRemainingBytesAsString();
    const char* a = first.c_str();
    const char* b = second.c_str();
    auto code = static_cast<unsigned long>(number);

    ExactBuffer formatted(std::min(stated, kLargestRealBuffer), '#');
    char* out = formatted.data();
    std::string whole;
    switch (choice) {
        case 0:
            FormatBounded(out, stated, msg::kScanFile, a, code);
            whole = Whole(msg::kScanFile, a, code);
            break;
        case 1:
            FormatBounded(out, stated, msg::kGotResponse, a, b);
            whole = Whole(msg::kGotResponse, a, b);
            break;
        case 2:
            FormatBounded(out, stated, msg::kUnexpectedResponse, a);
            whole = Whole(msg::kUnexpectedResponse, a);
            break;
        case 3:
            FormatBounded(out, stated, msg::kErrorCode, code);
            whole = Whole(msg::kErrorCode, code);
            break;
        case 4:
            FormatBounded(out, stated, msg::kVersionText, a, b);
            whole = Whole(msg::kVersionText, a, b);
            break;
        case 5:
            FormatBounded(out, stated, msg::kEngineDatabase, a, b);
            whole = Whole(msg::kEngineDatabase, a, b);
            break;
        case 6:
            FormatBounded(out, stated, "%s%c%s", a, '/', b);
            whole = Whole("%s%c%s", a, '/', b);
            break;
        default:
            FormatBounded(out, stated, msg::kUpdateFailedMessage, code);
            whole = Whole(msg::kUpdateFailedMessage, code);
            break;
    }
    CheckWrite(formatted, stated, whole, "FormatBounded");

    ExactBuffer copied(std::min(stated, kLargestRealBuffer), '#');
    CopyBounded(copied.data(), stated, a);
    CheckWrite(copied, stated, std::string(a), "CopyBounded");

    // A source with no NUL within the size - 1 bytes that may be read.
    if (stated > 0 && stated <= kLargestRealBuffer) {
        std::string bytes = first.substr(0, stated - 1);
        for (char& c : bytes) c = c == '\0' ? '0' : c;
        bytes.resize(stated - 1, 's');
        ExactBuffer source(stated - 1, '#');
        memcpy(source.data(), bytes.data(), bytes.size());
        ExactBuffer unterminated(stated, '#');
        CopyBounded(unterminated.data(), stated, source.data());
        CheckWrite(unterminated, stated, bytes, "CopyBounded from an unterminated source");
    }
    return 0;
}
