#include "avclient/stream.h"

#include <cstring>
#include <memory>
#include <new>

#include "protocol.h"

namespace tolveav {
namespace {

using platform::TcpClient;

// The 4-byte big-endian length cell in front of a chunk.
void StoreBigEndian(uint32_t value, unsigned char* cell) {
    cell[0] = static_cast<unsigned char>(value >> 24);
    cell[1] = static_cast<unsigned char>(value >> 16);
    cell[2] = static_cast<unsigned char>(value >> 8);
    cell[3] = static_cast<unsigned char>(value);
}

constexpr size_t kLengthSize = 4;
const unsigned char kTerminator[kLengthSize] = {0, 0, 0, 0};
// Every chunk but the last has the full size, so one cell serves them all.
const unsigned char kFullChunkLength[kLengthSize] = {
    static_cast<unsigned char>(protocol::kChunkSize >> 24), static_cast<unsigned char>(protocol::kChunkSize >> 16),
    static_cast<unsigned char>(protocol::kChunkSize >> 8), static_cast<unsigned char>(protocol::kChunkSize)};

// Chunks handed to the connection in one gathered send. One send per chunk
// costs a system call, and on loopback a wake-up of the service, for every
// 8 KiB, which halves the throughput. Straight from the host's bytes a batch
// is 128 chunks (1 MiB) of slices; a transformed batch is copied first, into
// a buffer of 64 chunks (512 KiB), which stays in the processor's cache
// between the transform and the system's copy (measured best of 8 to 128).
constexpr uint32_t kDirectBatchChunks = 128;
constexpr uint32_t kTransformBatchChunks = 64;
constexpr size_t kTransformBatchBytes = kTransformBatchChunks * (kLengthSize + protocol::kChunkSize);

// Writes each byte reduced by the transform value, a machine word of bytes
// at a time, four words to a step: with the top bit of every byte set first,
// no borrow crosses into the next byte, and the top bits are put right
// afterwards.
void Transform(const unsigned char* in, unsigned char* out, size_t size) {
    static_assert(protocol::kTransformValue < 0x80, "the borrow-free subtraction needs a value below 0x80");
    using Word = size_t;
    constexpr Word kOnes = ~Word{0} / 0xFF;  // 0x0101...01
    constexpr Word kTopBits = kOnes * 0x80;
    constexpr Word kValues = kOnes * protocol::kTransformValue;
    constexpr size_t kStep = 4 * sizeof(Word);
    size_t i = 0;
    for (; i + kStep <= size; i += kStep) {
        Word words[4];
        memcpy(words, in + i, sizeof words);
        for (Word& word : words) word = ((word | kTopBits) - kValues) ^ (~word & kTopBits);
        memcpy(out + i, words, sizeof words);
    }
    for (; i < size; ++i) out[i] = static_cast<unsigned char>(in[i] - protocol::kTransformValue);
}

// Encrypt off: the chunks go straight from the host's bytes, each batch one
// gathered send of length cells and chunk pointers. The command rides with
// the first batch and the terminator with the last, so a small item leaves
// in a single send.
bool SendDirect(TcpClient& client, const ScanRequest& request) {
    TcpClient::Slice slices[2 * kDirectBatchChunks + 2];
    unsigned char lastLength[kLengthSize];
    size_t used = 0;
    slices[used++] = {protocol::kInstream, sizeof protocol::kInstream};
    uint32_t offset = 0;
    for (;;) {
        for (uint32_t i = 0; i < kDirectBatchChunks && offset < request.size; ++i) {
            uint32_t n = request.size - offset;
            if (n > protocol::kChunkSize) n = protocol::kChunkSize;
            const unsigned char* length = kFullChunkLength;
            if (n != protocol::kChunkSize) {
                StoreBigEndian(n, lastLength);
                length = lastLength;
            }
            slices[used++] = {length, kLengthSize};
            slices[used++] = {request.data + offset, n};
            offset += n;
        }
        bool last = offset == request.size;
        if (last) slices[used++] = {kTerminator, kLengthSize};
        if (!client.Send(slices, used)) return false;
        if (last) return true;
        used = 0;
    }
}

// Encrypt on: each batch of chunks is transformed, behind its length cells,
// into one buffer and sent from there. The buffer is on the heap, sized to
// the item up to kTransformBatchBytes: the host's scanning threads may have small
// stacks. Without memory for it, a stack buffer of one chunk does the same
// work a chunk at a time, so the wire bytes never depend on the heap.
bool SendTransformed(TcpClient& client, const ScanRequest& request) {
    unsigned char oneChunk[kLengthSize + protocol::kChunkSize];
    uint64_t chunks = (uint64_t{request.size} + protocol::kChunkSize - 1) / protocol::kChunkSize;
    uint64_t needed = chunks * kLengthSize + request.size;
    std::unique_ptr<unsigned char[]> heap;
    unsigned char* batch = oneChunk;
    uint32_t batchChunks = 1;
    if (needed > sizeof oneChunk) {
        size_t capacity = needed < kTransformBatchBytes ? static_cast<size_t>(needed) : kTransformBatchBytes;
        heap.reset(new (std::nothrow) unsigned char[capacity]);
        if (heap) {
            batch = heap.get();
            batchChunks = kTransformBatchChunks;
        }
    }
    TcpClient::Slice slices[3];
    size_t used = 0;
    slices[used++] = {protocol::kInstream, sizeof protocol::kInstream};
    uint32_t offset = 0;
    for (;;) {
        size_t fill = 0;
        for (uint32_t i = 0; i < batchChunks && offset < request.size; ++i) {
            uint32_t n = request.size - offset;
            if (n > protocol::kChunkSize) n = protocol::kChunkSize;
            StoreBigEndian(n, batch + fill);
            fill += kLengthSize;
            Transform(request.data + offset, batch + fill, n);
            fill += n;
            offset += n;
        }
        if (fill > 0) slices[used++] = {batch, fill};
        bool last = offset == request.size;
        if (last) slices[used++] = {kTerminator, kLengthSize};
        if (!client.Send(slices, used)) return false;
        if (last) return true;
        used = 0;
    }
}

}  // namespace

bool SendStream(TcpClient& client, bool encrypt, const ScanRequest& request) {
    return encrypt ? SendTransformed(client, request) : SendDirect(client, request);
}

}  // namespace tolveav
