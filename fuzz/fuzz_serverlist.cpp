// The `servers` value of any content, cut as the settings buffer cuts it,
// through the split into pieces, the parse of each piece and the list built
// from them. The port must read as the C runtime's atoi reads it on a 32-bit
// long, keeping its low 16 bits.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzzcheck.h"
#include "settings.h"

namespace {

using namespace tolveav;
using tolveav::fuzz::Check;

uint16_t ReferencePort(std::string_view text) {
    std::string digits(text);
    long number = std::strtol(digits.c_str(), nullptr, 10);
    if (number > INT32_MAX) number = INT32_MAX;
    if (number < INT32_MIN) number = INT32_MIN;
    return static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(number)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string raw(reinterpret_cast<const char*>(data), size);
    ScannerSettings settings;
    CopyBounded(settings.servers, sizeof settings.servers, raw.c_str());
    std::string value(settings.servers);
    Check(value.size() <= 999, "the value is longer than 999 characters");

    // Every single space ends a piece; the pieces put back together are the value.
    std::vector<std::string_view> pieces = SplitServerList(value);
    size_t spaces = 0;
    for (char c : value) spaces += c == ' ';
    Check(pieces.size() == spaces + 1, "piece count", value);
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += pieces[i];
        Check(pieces[i].data() >= value.data() && pieces[i].data() + pieces[i].size() <= value.data() + value.size(),
              "a piece outside the value");
    }
    Check(joined == value, "the pieces do not make up the value", value);

    // The list keeps what it held and gains one entry per piece.
    ServerList list{ServerEntry{"kept", 1}};
    BuildServerList(settings.servers, list);
    Check(list.size() == pieces.size() + 1 && list[0] == (ServerEntry{"kept", 1}), "the list did not just grow");
    for (size_t i = 0; i < pieces.size(); ++i) {
        std::string_view piece = pieces[i];
        const ServerEntry& entry = list[i + 1];
        Check(entry == ParseServerEntry(piece), "the list differs from the parsed pieces");
        size_t colon = piece.find(':');
        Check(entry.host == piece.substr(0, colon), "host", std::string(piece));
        uint16_t port = colon == std::string_view::npos ? kDefaultPort : ReferencePort(piece.substr(colon + 1));
        Check(entry.port == port, "port", std::string(piece) + " -> " + std::to_string(entry.port));
    }
    return 0;
}
