// The few socket and file calls of the stand-in service that differ between
// systems. net_posix.cpp and net_win32.cpp implement them; the build picks one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace standin::net {

using Handle = intptr_t;
inline constexpr Handle kInvalid = -1;

// Once per process before any other call: starts Winsock, or makes a send to
// a closed connection fail with an error instead of raising SIGPIPE.
bool Startup(std::string& error);

// A socket that closes itself when it goes.
class Socket {
public:
    Socket() = default;
    explicit Socket(Handle handle) : handle_(handle) {}
    ~Socket() { Close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = kInvalid; }
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            Close();
            handle_ = other.handle_;
            other.handle_ = kInvalid;
        }
        return *this;
    }

    bool valid() const { return handle_ != kInvalid; }
    Handle handle() const { return handle_; }
    void Close();

private:
    Handle handle_ = kInvalid;
};

// Listens on a loopback address ("127.0.0.1" or "::1") and port (0: any free
// port); sets boundPort to the port in use. On failure the socket is invalid
// and error says why.
Socket Listen(const std::string& address, uint16_t port, uint16_t& boundPort, std::string& error);

// Waits for the next connection; an invalid socket when accepting failed.
Socket Accept(const Socket& listener);

// Reads what is there, up to size bytes, waiting for at least one byte when
// waitMs is negative or at most waitMs otherwise. Returns the count, 0 when
// the peer ended the connection, -1 on an error and -2 when the wait passed.
long Receive(const Socket& socket, void* buffer, size_t size, int waitMs = -1);

// Sends all bytes; false when the connection ended or broke.
bool SendAll(const Socket& socket, const void* data, size_t size);

// Tells the peer that nothing more will be sent.
void ShutdownSend(const Socket& socket);

// Closes so that the peer sees a reset instead of an orderly end.
void Reset(Socket& socket);

// Waits, without reading, until the peer closes its side where the system can
// tell that apart from pending data; elsewhere waits for good.
void WaitPeerClosedWithoutReading(const Socket& socket);

// Renames from to to, replacing a file already at to.
bool RenameReplacing(const std::string& from, const std::string& to);

}  // namespace standin::net
