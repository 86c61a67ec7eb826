#include "connection.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "protocol.h"

namespace tolveav::standin {
namespace {

// clamd refuses chunks above its stream limit the same way.
constexpr uint32_t kMaxChunk = 25u * 1024 * 1024;
constexpr char kSizeLimitReply[] = "INSTREAM size limit exceeded. ERROR";
constexpr char kUnknownReply[] = "UNKNOWN COMMAND";
// Command bytes read while waiting for a NUL; a longer command is handled as unknown.
constexpr size_t kMaxCommand = 1024;

// A text for the log line: printable bytes as they are, any other as \xHH,
// cut at max.
std::string Printable(const std::string& text, size_t max) {
    std::string out;
    for (size_t i = 0; i < text.size() && i < max; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    if (text.size() > max) out += "...";
    return out;
}

// Connections run on threads of their own; their lines must not interleave.
std::mutex g_logMutex;

}  // namespace

void Connection::Run() {
    Serve();
    if (!config_.log.empty()) {
        std::lock_guard<std::mutex> lock(g_logMutex);
        // The file is opened in append mode for each connection and closed by File when the block
        // ends, while the mutex is still held.
        File file(std::fopen(config_.log.c_str(), "ab"));
        if (file) {
            // reader_ is null when Serve returned before reading (Close, NeverRead), so bytes then
            // shows 0.
            std::fprintf(file.get(), "command=%s bytes=%llu outcome=%s\n",
                         Printable(command_, 64).c_str(), reader_ ? reader_->total() : 0ULL,
                         Printable(outcome_, 200).c_str());
        }
    }
}

void Connection::Serve() {
    if (config_.mode == Mode::Close) {
        outcome_ = "closed at once";
        return;
    }
    if (config_.mode == Mode::NeverRead) {
        outcome_ = "never read";
        sys::WaitPeerClosedWithoutReading(socket_);
        return;
    }
    File record;
    // Opened with "wb", so each connection overwrites the record of the one before.
    if (!config_.record.empty()) record.reset(std::fopen(config_.record.c_str(), "wb"));
    reader_.reset(new Reader(socket_, std::move(record)));

    bool terminated = false;
    if (!ReadCommand(terminated)) {
        outcome_ = "ended before the command";
        return;
    }
    std::string reply;
    // Only a NUL-ended zINSTREAM reads a stream; a command cut off at kMaxCommand never matches
    // it.
    if (terminated && command_ == protocol::kInstream) {
        if (config_.mode == Mode::Early) {
            // In Early mode the reply goes out before any chunk is read, so the client gets the
            // answer while it is still sending.
            std::string early = config_.fixedReply ? config_.reply : protocol::kReplyClean;
            sys::SendAll(socket_, early.c_str(), early.size() + 1);
        }
        Detector detector;
        switch (ReadStream(detector)) {
            case Stream::Broken:
                outcome_ = "ended inside the stream";
                return;
            case Stream::WasReset:
                outcome_ = "reset";
                return;
            case Stream::TooLarge:
                reply = kSizeLimitReply;
                break;
            case Stream::Complete:
                reply = config_.fixedReply ? config_.reply : detector.Verdict();
                break;
        }
    } else if (config_.mode == Mode::Reset) {
        reader_->StopRecording();
        sys::CloseWithReset(socket_);
        outcome_ = "reset";
        return;
    } else if (terminated && command_ == protocol::kVersion) {
        reply = config_.version;
    } else {
        reply = kUnknownReply;
    }
    reader_->StopRecording();
    outcome_ = reply;
    Answer(reply);
}

bool Connection::ReadCommand(bool& terminated) {
    // Stops with terminated still false after kMaxCommand bytes without a NUL, and Serve then
    // handles it as a command other than zINSTREAM.
    while (command_.size() < kMaxCommand) {
        unsigned char c;
        if (!reader_->ReadExact(&c, 1)) return false;
        if (c == 0) {
            terminated = true;
            return true;
        }
        command_ += static_cast<char>(c);
    }
    return true;
}

Connection::Stream Connection::ReadStream(Detector& detector) {
    for (bool first = true;; first = false) {
        unsigned char prefix[4];
        if (!reader_->ReadExact(prefix, 4)) return Stream::Broken;
        // Each chunk begins with a four-byte big-endian length: 00 00 01 00 is 256 bytes, and 00
        // 00 00 00 ends the stream.
        uint32_t length = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) |
                          (uint32_t{prefix[2]} << 8) | uint32_t{prefix[3]};
        // Checked before any data is read, so the bytes of an oversized chunk are never read.
        if (length > kMaxChunk) return Stream::TooLarge;
        while (length > 0) {
            const unsigned char* data = nullptr;
            // Take can return less than length, so the loop repeats until the chunk is used up; a
            // count of 0 means the connection ended.
            size_t count = reader_->Take(length, data);
            if (count == 0) return Stream::Broken;
            length -= static_cast<uint32_t>(count);
            // Each byte gets kTransformValue added, wrapping at 256, before the detector sees it,
            // in pieces of at most 4096 bytes.
            if (config_.encrypt) {
                unsigned char plain[4096];
                for (size_t done = 0; done < count;) {
                    size_t part = std::min(count - done, sizeof plain);
                    for (size_t i = 0; i < part; ++i)
                        plain[i] = static_cast<unsigned char>(data[done + i] + protocol::kTransformValue);
                    detector.Feed(plain, part);
                    done += part;
                }
            } else {
                detector.Feed(data, count);
            }
        }
        // In Reset mode the reset comes after the first chunk, whether that chunk held data or was
        // the ending zero length.
        if (first && config_.mode == Mode::Reset) {
            reader_->StopRecording();
            sys::CloseWithReset(socket_);
            return Stream::WasReset;
        }
        // The zero length that ends the stream has been read and recorded.
        if (prefix[0] == 0 && prefix[1] == 0 && prefix[2] == 0 && prefix[3] == 0) return Stream::Complete;
    }
}

}  // namespace tolveav::standin
