/*
 * Buffers one socket's bytes in 64 KiB reads, refilling only once all are taken; ReadExact loops
 * over Take until its buffer is filled, and each handed-out byte also goes to the record file
 * while it is open.
 */
#include "reader.h"

#include <algorithm>
#include <cstring>

namespace tolveav::standin {

Reader::Reader(const sys::Socket& socket, File record)
    : socket_(socket), buffer_(new unsigned char[kBufferSize]), record_(std::move(record)) {}

size_t Reader::Take(size_t max, const unsigned char*& data) {
    if (pos_ == end_) {
        long got = sys::Receive(socket_, buffer_.get(), kBufferSize);
        if (got <= 0) return 0;
        pos_ = 0;
        end_ = static_cast<size_t>(got);
    }
    size_t count = std::min(max, end_ - pos_);
    data = buffer_.get() + pos_;
    pos_ += count;
    total_ += count;
    // Only bytes handed out are recorded, so a buffered tail that is never read stays out of the
    // file.
    if (record_) std::fwrite(data, 1, count, record_.get());
    return count;
}

bool Reader::ReadExact(unsigned char* out, size_t size) {
    while (size > 0) {
        const unsigned char* data = nullptr;
        size_t count = Take(size, data);
        if (count == 0) return false;
        std::memcpy(out, data, count);
        out += count;
        size -= count;
    }
    return true;
}

}  // namespace tolveav::standin
