// The version query: the first server's answer to "zVERSION", turned into
// the two-line version text of the host's display.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pluginversion.h"
#include "settings.h"

namespace tolveav {

// The plug-in's own version, shown in the version text.
inline constexpr char kPluginVersion[] = TOLVEAV_VERSION_TEXT;

// Splits a version reply at "/", where double quotes protect a stretch and a
// backslash protects the next character; both stay in the parts. An empty
// reply gives no parts.
std::vector<std::string> SplitVersionReply(std::string_view reply);

// The engine line of the version text for a reply that was read.
std::string EngineText(std::string_view reply);

// Asks the first server for its version and writes the two-line version
// text into the host's buffer, cut to size - 1 bytes so that its last byte
// is never written. A size below 2 writes nothing.
void QueryVersion(const ServerList& servers, char* buffer, int32_t size);

// The version text's last step: the plug-in's version and the engine line,
// written into the host's buffer as QueryVersion describes.
void WriteVersionText(const char* engine, char* buffer, int32_t size);

}  // namespace tolveav
