/*
 * Builds the items the bench scans and the wire bytes a client sends for them. MakeItem fills a
 * buffer with xorshift output so that every byte is written. Transformed gives the copy the
 * plug-in sends with encrypt on. StreamBytes frames an item as the stream command, then
 * length-prefixed chunks of at most kChunk bytes, then a zero-length terminator. StoreBigEndian
 * writes those length cells, and the two constant cells let senders reuse the full-chunk length
 * and the terminator without building them.
 */
#include "items.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace tolveav::bench {

const unsigned char kTerminator[4] = {0, 0, 0, 0};
// Only the low two bytes are set, so this cell equals kChunk only while kChunk fits in 16 bits;
// 8192, for example, gives 00 00 20 00.
const unsigned char kFullChunkLength[4] = {0, 0, kChunk >> 8 & 0xFF, kChunk & 0xFF};

// Writes the most significant byte first, so 1024 becomes 00 00 04 00; the cell must hold four
// bytes.
void StoreBigEndian(uint32_t value, unsigned char* cell) {
    cell[0] = static_cast<unsigned char>(value >> 24);
    cell[1] = static_cast<unsigned char>(value >> 16);
    cell[2] = static_cast<unsigned char>(value >> 8);
    cell[3] = static_cast<unsigned char>(value);
}

std::unique_ptr<unsigned char[]> MakeItem(size_t size, uint64_t seed) {
    std::unique_ptr<unsigned char[]> item(new (std::nothrow) unsigned char[size]);
    if (!item) return item;
    // The +1 keeps a seed of 0 from giving state 0, which xorshift would never leave; seed 0
    // starts at 1.
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(item.get() + i, &state, 8);
    }
    // The tail of fewer than 8 bytes holds its own indices, e.g. for size 13, bytes 8 to 12 hold 8
    // to 12.
    for (; i < size; ++i) item[i] = static_cast<unsigned char>(i);
    return item;
}

std::unique_ptr<unsigned char[]> Transformed(const unsigned char* data, size_t size) {
    // Unlike MakeItem, this uses plain new, so a failed allocation throws rather than giving an
    // empty pointer.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[size]);
    // The subtraction wraps modulo 256.
    for (size_t i = 0; i < size; ++i) copy[i] = static_cast<unsigned char>(data[i] - protocol::kTransformValue);
    return copy;
}

std::string StreamBytes(const unsigned char* data, size_t size) {
    std::string bytes(protocol::kInstream, sizeof protocol::kInstream);
    for (size_t offset = 0; offset < size;) {
        // A 1024-byte item with 8 KiB chunks gives one chunk of 1024; a size of 0 gives only the
        // command and the terminator.
        size_t n = std::min(kChunk, size - offset);
        unsigned char length[4];
        StoreBigEndian(static_cast<uint32_t>(n), length);
        bytes.append(reinterpret_cast<const char*>(length), 4);
        bytes.append(reinterpret_cast<const char*>(data + offset), n);
        offset += n;
    }
    bytes.append(reinterpret_cast<const char*>(kTerminator), 4);
    return bytes;
}

}  // namespace tolveav::bench
