// The settings file and the list of AV service endpoints built from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "boundedtext.h"

namespace tolveav {

inline constexpr char kSettingsSection[] = "tolveav";
inline constexpr char kDefaultServers[] = "127.0.0.1:3313";
inline constexpr uint16_t kDefaultPort = 3313;

// The values of the settings file's keys. The member initialisers are the
// built-in values, which equal the defaults given to the profile reader.
struct ScannerSettings {
    char servers[kMessageSize] = "127.0.0.1:3313";
    bool encrypt = false;
    bool autostart = true;
    bool autorestart = true;
    bool detectserver = true;
    int32_t startwait = 120;    // seconds
    int32_t connectwait = 10;   // seconds
    int32_t restartcount = 3;   // read and kept; nothing consults it
};

// One AV service endpoint. The host is used as written, possibly empty.
struct ServerEntry {
    std::string host;
    uint16_t port = kDefaultPort;

    bool operator==(const ServerEntry& other) const {
        return host == other.host && port == other.port;
    }
};

// The endpoints in the order in which they are tried. It only ever grows.
using ServerList = std::vector<ServerEntry>;

// Chooses tolveav.ini (or, when it is missing, tolve.ini) in baseDirectory and
// reads its keys into settings; without either file settings keep what they
// hold. logfile receives the `logfile` value (empty when none was read).
void LoadScannerSettings(const char* baseDirectory, ScannerSettings& settings,
                         char (&logfile)[kPathSize]);

// Every single space ends a piece: n spaces give n + 1 pieces, empty ones
// included. The pieces refer into value.
std::vector<std::string_view> SplitServerList(std::string_view value);

// "host" or "host:port"; see the settings section of the README.
ServerEntry ParseServerEntry(std::string_view piece);

// Appends one entry per piece of value to list, in order.
void BuildServerList(const char* value, ServerList& list);

}  // namespace tolveav
