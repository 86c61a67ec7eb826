// The items that the bench scans, and their bytes on the wire as a client
// streams them: zINSTREAM, each chunk behind its length, the terminator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol.h"

namespace tolveav::bench {

constexpr size_t kChunk = protocol::kChunkSize;
extern const unsigned char kTerminator[4];
extern const unsigned char kFullChunkLength[4];

void StoreBigEndian(uint32_t value, unsigned char* cell);

// An item of pseudo-random bytes, every page written, so that it is resident
// before anything is timed and a scanner finds nothing in it; empty when
// there is no memory for it.
std::unique_ptr<unsigned char[]> MakeItem(size_t size, uint64_t seed);

// The item as the plug-in sends it with encrypt on.
std::unique_ptr<unsigned char[]> Transformed(const unsigned char* data, size_t size);

// The whole stream of a small item, as one block of bytes.
std::string StreamBytes(const unsigned char* data, size_t size);

}  // namespace tolveav::bench
