// The TCP client that carries a scan or a version query to the AV service.
// Its logic is written once in tcpclient.cpp, over the few socket calls that
// socket_posix.cpp and socket_win32.cpp implement (socket.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolveav::platform {

// A TCP client connection with read-idle and send-idle limits. Each scan or
// version query owns one; clients share nothing but, on Windows, Winsock,
// which the first connect starts for the process.
class TcpClient {
public:
    TcpClient();
    ~TcpClient();  // closes a connection still open, without waiting
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    // Connects to host (a name, an IPv4 or an IPv6 address) and port, trying
    // the host's addresses in turn, all within timeoutMs. On failure the
    // client stays unconnected, ready for another attempt, and LastError()
    // says what failed and why.
    bool Connect(const char* host, uint16_t port, uint32_t timeoutMs);

    // A send fails when it can hand no byte to the connection for this long.
    void SetSendIdleLimit(uint32_t ms);
    // A read fails when no byte arrives for this long.
    void SetReadIdleLimit(uint32_t ms);

    struct Slice {
        const void* data;
        size_t size;
    };
    // Sends every byte of the slices, in order, or fails: the send-idle limit
    // passed, or the connection ended or broke. Slices go out together where
    // the system allows (one gathered send), so a short slice followed by a
    // long one costs no extra round trip.
    bool Send(const Slice* slices, size_t count);
    bool Send(const void* data, size_t size) {
        Slice slice{data, size};
        return Send(&slice, 1);
    }

    // Reads until a byte of value `terminator` arrives and appends the bytes
    // before it to out; anything after it is ignored. Fails, appending
    // nothing, when the read-idle limit passes, the connection ends or breaks
    // first, or more than maxLength bytes arrive without the terminator.
    bool ReceiveUntilByte(unsigned char terminator, std::string& out, size_t maxLength);

    // Ends the connection: stops sending, waits at most waitMs for the peer to
    // close its side, then releases the socket. Does nothing when unconnected.
    void Close(uint32_t waitMs);

    bool IsConnected() const;

    // What the last failed operation did and why, with its endpoint, e.g.
    // "connect 127.0.0.1:3313: Connection refused". Empty before any failure.
    const char* LastError() const { return lastError_; }

private:
    // Room for "host:port": a host name of up to 255 characters, brackets, a port.
    static constexpr size_t kEndpointSize = 300;
    // Room for an error text with its endpoint and the system's reason.
    static constexpr size_t kErrorSize = 512;

    intptr_t socket_;  // the system's socket handle; -1 when unconnected
    uint32_t sendIdleMs_ = 0;  // 0: no limit
    uint32_t readIdleMs_ = 0;  // 0: no limit
    char endpoint_[kEndpointSize] = "";  // "host:port" of the connection, for error texts
    char lastError_[kErrorSize] = "";
};

}  // namespace tolveav::platform
