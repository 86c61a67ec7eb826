// Buffered reading from one connection of the stand-in service, with a copy
// of every byte it hands out in the record file, so that a test sees the
// wire bytes as the service took them.
#pragma once

#include <cstddef>
#include <memory>

#include "file.h"
#include "sys/sockets.h"

namespace tolveav::standin {

// Reads the connection until recording stops.
class Reader {
public:
    Reader(const sys::Socket& socket, File record);

    // Up to max bytes, waiting for some when none are buffered; 0 when the
    // connection ended or broke.
    size_t Take(size_t max, const unsigned char*& data);

    bool ReadExact(unsigned char* out, size_t size);

    // Closes the record file, so that a test sees all of it.
    void StopRecording() { record_.reset(); }
    unsigned long long total() const { return total_; }

private:
    static constexpr size_t kBufferSize = 64 * 1024;

    const sys::Socket& socket_;
    std::unique_ptr<unsigned char[]> buffer_;
    size_t pos_ = 0;
    size_t end_ = 0;
    unsigned long long total_ = 0;
    File record_;
};

}  // namespace tolveav::standin
