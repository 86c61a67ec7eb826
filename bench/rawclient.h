// The raw clients, the references: nothing but the wire bytes of a scan,
// sent as fast as the system takes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sys/sockets.h"

namespace tolveav::bench {

// Reads up to the reply's NUL byte; false when the connection ends first.
bool ReadReply(const sys::Socket& socket, std::string* reply = nullptr);

// Streams an item as the plug-in must (8 KiB chunks behind their lengths) in
// 1 MiB writes: each a gathered send of length cells and pointers into the
// item.
bool RawStream(uint16_t port, const unsigned char* data, size_t size);

// A minimal client: connect, send the whole stream, read the reply, close.
bool RawExchange(uint16_t port, const std::string& stream);

}  // namespace tolveav::bench
