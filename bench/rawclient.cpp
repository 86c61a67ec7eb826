/*
 * Reference clients that speak the stream protocol directly over a loopback connection. RawStream
 * sends an item in batches of gathered pieces, and RawExchange sends a prebuilt stream in one
 * send. Both finish with ReadReply, which waits for the service's NUL-terminated answer.
 */
#include "rawclient.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "items.h"
#include "measure.h"

namespace tolveav::bench {

bool ReadReply(const sys::Socket& socket, std::string* reply) {
    char block[256];
    for (;;) {
        long got = sys::Receive(socket, block, sizeof block);
        if (got <= 0) return false;
        // The reply ends at the first NUL; any bytes after it in the same block are dropped. A
        // null reply only waits for the end.
        const void* end = std::memchr(block, 0, static_cast<size_t>(got));
        size_t before = end ? static_cast<size_t>(static_cast<const char*>(end) - block) : static_cast<size_t>(got);
        if (reply != nullptr) reply->append(block, before);
        if (end != nullptr) return true;
    }
}

bool RawStream(uint16_t port, const unsigned char* data, size_t size) {
    // With 8 KiB chunks this is 128 per write. The reserve covers a length piece and a data piece
    // per chunk, plus the command and the terminator.
    constexpr size_t kChunksPerWrite = kMiB / kChunk;
    sys::Socket socket = sys::Connect(port);
    if (!socket.valid()) return false;
    std::vector<sys::Piece> pieces;
    pieces.reserve(2 * kChunksPerWrite + 2);
    pieces.push_back({protocol::kInstream, sizeof protocol::kInstream});
    unsigned char lastLength[4];
    size_t chunks = 0;
    for (size_t offset = 0; offset < size;) {
        size_t n = std::min(kChunk, size - offset);
        // Full chunks share the constant cell, so only the last, shorter chunk needs its own
        // length cell.
        const unsigned char* length = kFullChunkLength;
        if (n != kChunk) {
            StoreBigEndian(static_cast<uint32_t>(n), lastLength);
            length = lastLength;
        }
        pieces.push_back({length, 4});
        pieces.push_back({data + offset, n});
        offset += n;
        // The terminator joins the final batch, so it leaves in the same gathered send.
        if (offset == size) pieces.push_back({kTerminator, 4});
        // A 32 MiB item has 4096 chunks and goes out in 32 sends; the first send also carries the
        // command.
        if (++chunks == kChunksPerWrite || offset == size) {
            if (!sys::SendGathered(socket, pieces.data(), pieces.size())) return false;
            pieces.clear();
            chunks = 0;
        }
    }
    return ReadReply(socket);
}

bool RawExchange(uint16_t port, const std::string& stream) {
    sys::Socket socket = sys::Connect(port);
    if (!socket.valid()) return false;
    sys::Piece piece{stream.data(), stream.size()};
    return sys::SendGathered(socket, &piece, 1) && ReadReply(socket);
}

}  // namespace tolveav::bench
