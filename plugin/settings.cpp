/*
 * Reads the settings file's keys through the platform profile reader and turns the servers value
 * into endpoints. SplitServerList cuts the value at each space, ParseServerEntry splits each piece
 * at its first colon and reads the port with LeadingNumber, and BuildServerList appends the
 * results in order. LoadScannerSettings looks for tolveav.ini before tolve.ini and leaves settings
 * as they are when neither file exists.
 */
#include "settings.h"

#include <climits>

#include "platform/platform.h"

namespace tolveav {
namespace {

using platform::kPathSeparator;

// Any nonzero integer counts as true; the bool default goes in as 0 or 1.
bool ReadFlag(const char* key, int32_t fallback, const char* path) {
    return platform::ReadProfileInt(kSettingsSection, key, fallback, path) != 0;
}

// The port text's number as the C runtime's atoi reads it on a 32-bit long:
// white space, an optional sign, decimal digits; beyond the signed 32-bit
// range it takes the nearer bound.
int32_t LeadingNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        // Capping at 2^31 keeps the int64 from overflowing on long digit runs and lets
        // "-2147483648" come out exact; "99999999999" stops at 2147483648 and then becomes
        // INT32_MAX below.
        if (magnitude > int64_t{INT32_MAX} + 1) magnitude = int64_t{INT32_MAX} + 1;
    }
    int64_t number = negative ? -magnitude : magnitude;
    // Only the positive side can pass the range, since the magnitude never exceeds 2^31.
    if (number > INT32_MAX) return INT32_MAX;
    return static_cast<int32_t>(number);
}

}  // namespace

void LoadScannerSettings(const char* baseDirectory, ScannerSettings& settings,
                         char (&logfile)[kPathSize]) {
    // Cleared first, so it reads empty when no file is found and the function returns early.
    logfile[0] = '\0';
    char path[kPathSize];
    FormatBounded(path, sizeof path, "%s%ctolveav.ini", baseDirectory, kPathSeparator);
    if (!platform::FileExists(path)) {
        FormatBounded(path, sizeof path, "%s%ctolve.ini", baseDirectory, kPathSeparator);
        if (!platform::FileExists(path)) return;
    }

    // The fallbacks come from a fresh ScannerSettings rather than from settings, so a key missing
    // from the file sets the built-in value instead of keeping the caller's.
    const ScannerSettings defaults;
    platform::ReadProfileString(kSettingsSection, "servers", kDefaultServers, settings.servers,
                                sizeof settings.servers, path);
    settings.encrypt = ReadFlag("encrypt", defaults.encrypt, path);
    settings.autostart = ReadFlag("autostart", defaults.autostart, path);
    settings.autorestart = ReadFlag("autorestart", defaults.autorestart, path);
    settings.detectserver = ReadFlag("detectserver", defaults.detectserver, path);
    settings.startwait =
        platform::ReadProfileInt(kSettingsSection, "startwait", defaults.startwait, path);
    settings.connectwait =
        platform::ReadProfileInt(kSettingsSection, "connectwait", defaults.connectwait, path);
    settings.restartcount =
        platform::ReadProfileInt(kSettingsSection, "restartcount", defaults.restartcount, path);
    platform::ReadProfileString(kSettingsSection, "logfile", "", logfile, sizeof logfile, path);
}

std::vector<std::string_view> SplitServerList(std::string_view value) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (;;) {
        // "a  b" gives "a", "", "b"; an empty value gives one empty piece.
        size_t space = value.find(' ', start);
        if (space == std::string_view::npos) {
            pieces.push_back(value.substr(start));
            return pieces;
        }
        pieces.push_back(value.substr(start, space - start));
        start = space + 1;
    }
}

ServerEntry ParseServerEntry(std::string_view piece) {
    size_t colon = piece.find(':');
    if (colon == std::string_view::npos) return ServerEntry{std::string(piece), kDefaultPort};
    // Only the low 16 bits of the number are kept.
    auto port = static_cast<uint16_t>(static_cast<uint32_t>(LeadingNumber(piece.substr(colon + 1))));
    // "h:70000" keeps 70000 − 65536 = 4464, "h:-1" gives 65535, and "h:" gives 0. The host ends at
    // the first colon, so an IPv6 address is cut there.
    return ServerEntry{std::string(piece.substr(0, colon)), port};
}

void BuildServerList(const char* value, ServerList& list) {
    for (std::string_view piece : SplitServerList(value)) list.push_back(ParseServerEntry(piece));
}

}  // namespace tolveav
