/*
 * Runs a loopback scan service for the bench, with worker threads that each accept connections and
 * serve them one at a time. Each worker has its own block buffer. Serve reads a command up to its
 * NUL, then skips chunks framed by 4-byte big-endian lengths until a zero length, counts the
 * stream and replies. Stop must set the flag before the wake-up connections, then join.
 */
#include "sink.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace tolveav::bench {

bool Sink::Start(int workers) {
    std::string ignored;
    // Port 0 lets the system pick a free port, which Listen stores in port_; its error text is
    // dropped.
    listener_ = sys::Listen("127.0.0.1", 0, port_, ignored, {256});
    if (!listener_.valid()) return false;
    // Threads capture this, so they must be joined (Stop, also run by the destructor) before the
    // Sink goes away.
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Loop(); });
    return true;
}

void Sink::Stop() {
    if (threads_.empty()) return;
    // Set first so that every accept woken below returns instead of serving.
    stopping_ = true;
    // Each connection wakes one accept.
    for (size_t i = 0; i < threads_.size(); ++i) sys::Connect(port_);
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

void Sink::Loop() {
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBlock]);
    for (;;) {
        sys::Socket connection = sys::Accept(listener_);
        if (stopping_) return;
        if (connection.valid()) Serve(connection, buffer.get());
    }
}

void Sink::Serve(const sys::Socket& connection, unsigned char* buffer) {
    // The phase and partial cell outlive each Receive, so a command or length cell may be split
    // across blocks.
    enum class Phase { kCommand, kLength, kPayload, kDone };
    Phase phase = Phase::kCommand;
    size_t commandLength = 0;
    unsigned char cell[4];
    size_t cellFill = 0;
    uint32_t payloadLeft = 0;
    while (phase != Phase::kDone) {
        long got = sys::Receive(connection, buffer, kBlock);
        if (got <= 0) return;
        size_t size = static_cast<size_t>(got);
        for (size_t i = 0; i < size && phase != Phase::kDone;) {
            if (phase == Phase::kCommand) {
                const void* nul = std::memchr(buffer + i, 0, size - i);
                if (nul == nullptr) {
                    commandLength += size - i;
                    // A command with no NUL within 1024 bytes drops the connection uncounted.
                    if (commandLength > 1024) return;
                    i = size;
                } else {
                    i = static_cast<size_t>(static_cast<const unsigned char*>(nul) - buffer) + 1;
                    phase = Phase::kLength;
                }
            } else if (phase == Phase::kLength) {
                // Bytes 00 00 20 00 build the length 8192.
                cell[cellFill++] = buffer[i++];
                if (cellFill == 4) {
                    cellFill = 0;
                    payloadLeft = uint32_t{cell[0]} << 24 | uint32_t{cell[1]} << 16 |
                                  uint32_t{cell[2]} << 8 | uint32_t{cell[3]};
                    // A zero cell is the terminator; any bytes after it in the same block are
                    // ignored.
                    phase = payloadLeft == 0 ? Phase::kDone : Phase::kPayload;
                }
            } else {
                size_t take = std::min<size_t>(payloadLeft, size - i);
                i += take;
                payloadLeft -= static_cast<uint32_t>(take);
                if (payloadLeft == 0) phase = Phase::kLength;
            }
        }
    }
    // Reached only after the terminator; an early close returns above without counting.
    ++streams_;
    static const char kReply[] = "stream: OK";
    // sizeof keeps the trailing NUL, so the reply goes out with its terminator.
    sys::Piece reply{kReply, sizeof kReply};
    sys::SendGathered(connection, &reply, 1);
    sys::ShutdownSend(connection);
    while (sys::Receive(connection, buffer, kBlock) > 0) {
    }
}

}  // namespace tolveav::bench
