// A version reply of any content through its split at "/", the engine line
// made from it, and the version text written into a host buffer of a fuzzed
// stated size: 0, 1 and negative sizes write nothing, any other size gets the
// text cut to size - 2 characters and its NUL, and no byte after them changes.
// The real buffer is the stated size up to 4096 bytes; beyond that the text
// must still stop at its own end, well inside it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "avclient/versionquery.h"
#include "fuzzcheck.h"

namespace {

using namespace tolveav;
using tolveav::fuzz::Check;
using tolveav::fuzz::CText;

constexpr int32_t kLargestRealBuffer = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    int32_t stated = input.ConsumeBool() ? input.ConsumeIntegral<int32_t>()
                                         : input.ConsumeIntegralInRange<int32_t>(-2, 1100);
    std::string reply = input.ConsumeRemainingBytesAsString();

    // The parts put back together with "/" are the reply.
    std::vector<std::string> parts = SplitVersionReply(reply);
    Check(parts.empty() == reply.empty(), "parts of an empty reply");
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) joined += (i > 0 ? "/" : "") + parts[i];
    Check(joined == reply, "the parts do not make up the reply");

    // Three parts give the database line, anything else the reply itself,
    // either cut at 999 characters.
    std::string engine = EngineText(reply);
    std::string expectedEngine = parts.size() == 3
                                     ? "AV Database " + CText(parts[1]) + " - Updated " + CText(parts[2])
                                     : CText(reply);
    Check(engine == expectedEngine.substr(0, kMessageSize - 1), "engine text", engine);

    size_t real = stated <= 0 ? 0 : static_cast<size_t>(std::min(stated, kLargestRealBuffer));
    tolveav::fuzz::ExactBuffer buffer(real, 'X');
    WriteVersionText(engine.c_str(), buffer.data(), stated);
    if (stated <= 1) {
        Check(buffer.UntouchedFrom(0, 'X'), "a buffer of size 1 or less was written");
        return 0;
    }
    std::string text = std::string("TOLVEAV Version ") + kPluginVersion + "\n" + engine;
    text = text.substr(0, static_cast<size_t>(stated) - 2);
    Check(text.size() + 1 < real, "the text does not fit the real buffer");
    Check(std::string(buffer.data()) == text, "version text", buffer.data());
    Check(buffer.UntouchedFrom(text.size() + 1, 'X'), "a byte after the text changed");
    return 0;
}
