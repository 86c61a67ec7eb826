// The AV service's wire protocol (clamd's "zINSTREAM" and "zVERSION"), shared
// by the plug-in and the project's stand-in service.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolveav::protocol {

// Commands, each sent with its terminating NUL byte.
inline constexpr char kInstream[] = "zINSTREAM";  // 10 bytes on the wire
inline constexpr char kVersion[] = "zVERSION";    // 9 bytes on the wire

// Chunks of the stream: each behind its length as 4 big-endian bytes; a zero
// length ends the stream.
inline constexpr size_t kChunkSize = 8192;

// With `encrypt` on, each payload byte is sent reduced by this value (modulo
// 256); the service adds it back. Command, lengths and terminator are never
// transformed.
inline constexpr unsigned char kTransformValue = 0x5A;

// Replies, each ended by a NUL byte.
inline constexpr char kReplyPrefix[] = "stream: ";
inline constexpr char kReplyClean[] = "stream: OK";
inline constexpr char kReplyFoundSuffix[] = " FOUND";
inline constexpr char kReplyErrorSuffix[] = " ERROR";

}  // namespace tolveav::protocol
