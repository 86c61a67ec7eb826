// A profile (INI) file reader for systems without the Win32 profile
// functions. It follows the rules of Windows' own reader, so that a settings
// file means the same on both builds:
// - lines end at CR or LF; blanks around a line, a key and a value are dropped;
// - "[name]" opens a section (the name runs to the line's last "]");
// - "key=value" sets a key; a line without "=" names a key without a value;
// - section and key names match without regard to ASCII letter case;
// - only the first section of a name is searched, and its first matching key
//   wins; a key without "=" gives the default;
// - a UTF-8 byte-order mark at the start is skipped.
// Comment lines need no rule of their own: ";x=1" is a key named ";x".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolveav::platform {

// The raw value of key in section, or nothing when the file, the section or
// the key is missing, or the key has no "=".
std::optional<std::string> FindIniValue(const char* path, const char* section, const char* key);

// The text that GetPrivateProfileStringA would copy: one pair of matching
// quotes (' or ") around the value dropped, cut to size - 1 characters.
uint32_t CopyIniValue(const std::string& value, char* buffer, uint32_t size);

// What GetPrivateProfileIntA gives: fallback when the key is missing or its
// value empty; otherwise, from the value as CopyIniValue gives it in 30 bytes,
// control characters and blanks skipped, an optional sign, an optional base
// prefix ("0x", "0o", "0b"), then digits accumulated modulo 2^32.
int32_t ReadIniInt(const char* path, const char* section, const char* key, int32_t fallback);

}  // namespace tolveav::platform
