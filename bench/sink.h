// The sink: an AV service that reads the stream in large blocks, follows the
// lengths to the terminator without looking at the bytes, and answers
// "stream: OK". Both the plug-in and the raw senders go to it. For the
// sequential figures one thread serves one connection after the other; for
// concurrency a pool of threads waits in accept.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "measure.h"
#include "sys/sockets.h"

namespace tolveav::bench {

class Sink {
public:
    ~Sink() { Stop(); }

    // workers threads accept connections in turn; one serves them strictly
    // one after the other.
    bool Start(int workers = 1);
    void Stop();

    uint16_t port() const { return port_; }
    uint64_t streams() const { return streams_; }

private:
    static constexpr size_t kBlock = kMiB;

    void Loop();
    void Serve(const sys::Socket& connection, unsigned char* buffer);

    sys::Socket listener_;
    uint16_t port_ = 0;
    std::vector<std::thread> threads_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> streams_{0};
};

}  // namespace tolveav::bench
