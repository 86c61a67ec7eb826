// Loopback sockets for the tooling: the stand-in service, the tests' own
// peers and the bench's sink and raw clients. Plain blocking sockets, each
// owned by a Socket; waits are bounded where a caller asks for a limit.
// sockets.cpp holds what reads the same everywhere, sockets_posix.cpp and
// sockets_win32.cpp the calls that differ; the build picks one of the two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolveav::sys {

// The system's socket handle as a number: a descriptor or a Winsock SOCKET.
using Handle = intptr_t;
inline constexpr Handle kNoSocket = -1;

// What a send to a connection that the peer dropped does besides failing.
// The sends of this layer never raise SIGPIPE; the choice is for the code
// that a program runs besides (a loaded plug-in, say). Windows has no such
// signal and ignores the choice.
enum class BrokenPipes {
    kIgnored,    // the signal is ignored: a program that must outlive its peers
    kSignalled,  // left as it is: a test that must see a send that would end a host
};

// Starts the system's sockets for the process before any other call here:
// Winsock, once for the process's life, as a host starts it; elsewhere
// nothing but the choice of pipes. False, with error set, when the start
// failed.
bool StartSockets(std::string& error, BrokenPipes pipes = BrokenPipes::kIgnored);

// A socket that closes itself when it goes.
class Socket {
public:
    Socket() = default;
    explicit Socket(Handle handle) : handle_(handle) {}
    ~Socket() { Close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoSocket; }
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            Close();
            handle_ = other.handle_;
            other.handle_ = kNoSocket;
        }
        return *this;
    }

    bool valid() const { return handle_ != kNoSocket; }
    Handle handle() const { return handle_; }
    void Close();

private:
    Handle handle_ = kNoSocket;
};

struct ListenOptions {
    int backlog = 64;
    // Above 0: the receive buffer of the accepted sockets, so that a peer
    // that does not read stalls its sender sooner.
    int receiveBuffer = 0;
};

// Listens on a loopback address ("127.0.0.1" or "::1") and port (0: any
// free port); sets boundPort to the port in use. A restarted service takes
// its fixed port back at once, and no second listener shares it. On failure
// the socket is invalid and error says why.
Socket Listen(const std::string& address, uint16_t port, uint16_t& boundPort, std::string& error,
              const ListenOptions& options = {});

// The next connection, waiting for good when waitMs is negative and at most
// waitMs otherwise; an invalid socket when none came or accepting failed.
Socket Accept(const Socket& listener, int waitMs = -1);

// Connects to 127.0.0.1:port without a name lookup, with TCP_NODELAY set as
// the plug-in sets it; an invalid socket when the connect failed.
Socket Connect(uint16_t port);

struct Piece {
    const void* data;
    size_t size;
};
// Sends every byte of the pieces in order, as many pieces at a time as the
// system takes in one gathered send; false when the connection ended or broke.
bool SendGathered(const Socket& socket, const Piece* pieces, size_t count);
bool SendAll(const Socket& socket, const void* data, size_t size);

inline constexpr long kReceiveFailed = -1;
inline constexpr long kReceiveTimedOut = -2;
// Reads what is there, up to size bytes, waiting for at least one byte: for
// good when waitMs is negative, at most waitMs otherwise. Gives the count, 0
// when the peer ended the connection, kReceiveFailed on an error and
// kReceiveTimedOut when the wait passed.
long Receive(const Socket& socket, void* buffer, size_t size, int waitMs = -1);

// Tells the peer that nothing more will be sent.
void ShutdownSend(const Socket& socket);

// Closes so that the peer sees a reset instead of an orderly end.
void CloseWithReset(Socket& socket);

// Waits, without reading, until the peer closes its side where the system can
// tell that apart from pending data; elsewhere waits for good.
void WaitPeerClosedWithoutReading(const Socket& socket);

// What a test checks on a connection that the code under test made, found
// among this process's sockets by its peer's port on 127.0.0.1.
Handle FindSocketConnectedTo(uint16_t peerPort);  // kNoSocket when none
struct SocketFlags {
    bool noDelay = false;          // TCP_NODELAY
    bool passesToChildren = true;  // a started program would inherit it
};
// False when the system does not tell.
bool ReadSocketFlags(Handle socket, SocketFlags& flags);

// The system's own text for a refused connection, as an error text that
// quotes the system shows it; empty where the text depends on the system's
// language and version (Windows).
std::string RefusedConnectionText();

}  // namespace tolveav::sys
