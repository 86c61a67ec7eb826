// A scan reply of any content through its judgement, and for a find, the
// write of the item's and the threat's names into a details buffer of exactly
// 306 bytes: AddressSanitizer's redzones on both sides catch any write past
// it, and every byte beyond the two texts must keep the host's content.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "avclient/scan.h"
#include "fuzzcheck.h"
#include "protocol.h"

namespace {

using namespace tolveav;
using tolveav::fuzz::Check;

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The bytes [begin, begin + size) of details after a copy of `text` cut to
// size - 1: the text, its NUL, then the host's bytes.
void CheckField(const char* details, size_t size, const std::string& text, const char* what) {
    size_t length = std::min(text.size(), size - 1);
    Check(std::string(details, length) == text.substr(0, length) && details[length] == '\0', what, text);
    for (size_t i = length + 1; i < size; ++i) Check(details[i] == 'D', what, "a byte past the text changed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    std::string reply = input.ConsumeRandomLengthString(70000);
    // The host's name field, up to all 256 bytes without a NUL.
    std::string nameBytes = input.ConsumeRemainingBytesAsString().substr(0, 256);

    Judgement judgement = JudgeReply(reply);
    std::string_view prefix = protocol::kReplyPrefix;
    std::string_view rest = StartsWith(reply, prefix) ? std::string_view(reply).substr(prefix.size()) : "";
    switch (judgement.verdict) {
        case Verdict::kFound:
            Check(StartsWith(reply, prefix) && EndsWith(rest, protocol::kReplyFoundSuffix), "a find without its form",
                  reply);
            Check(judgement.threat.data() == reply.data() + prefix.size() &&
                      judgement.threat.size() == rest.size() - (sizeof protocol::kReplyFoundSuffix - 1),
                  "the threat is not the reply's middle", reply);
            break;
        case Verdict::kClean:
            Check(reply.empty() || (StartsWith(reply, prefix) && !EndsWith(rest, protocol::kReplyErrorSuffix)),
                  "clean without the reply's form", reply);
            break;
        case Verdict::kUnexpected:
            Check(!reply.empty() && (!StartsWith(reply, prefix) || EndsWith(rest, protocol::kReplyErrorSuffix)),
                  "unexpected for a reply of the clean form", reply);
            break;
    }
    if (judgement.verdict != Verdict::kFound) return 0;

    ScanRequest request{};
    memcpy(request.name, nameBytes.data(), nameBytes.size());
    tolveav::fuzz::ExactBuffer details(kDetailsSize, 'D');
    ScanResult result{55, 66, details.data()};
    WriteFind(request, judgement.threat, &result);
    Check(result.reserved == 55 && result.infected == 1, "the result record");
    std::string name(request.name, strnlen(request.name, sizeof request.name));
    CheckField(details.data(), kDetailsNameSize, name, "item name");
    CheckField(details.data() + kDetailsThreatOffset, kDetailsThreatSize,
               tolveav::fuzz::CText(std::string(judgement.threat)), "threat name");
    return 0;
}
