// What the loopback sockets do the same way on every system: the checks of a
// caller's arguments, the steps of a listen and a connect, the bounded
// waits, the walk over the pieces of a gathered send as bytes go out, and
// the start once for the process.
#include "sys/sockets.h"

#include <algorithm>
#include <vector>

#include "sys/sockets_os.h"

namespace tolveav::sys {

bool StartSockets(std::string& error, BrokenPipes pipes) {
    // Never undone: a stop would pull the sockets from under every other user
    // in the process, a loaded plug-in among them.
    static const std::string startError = [] {
        std::string failure;
        os::StartSockets(failure);
        return failure;
    }();
    if (!startError.empty()) {
        error = startError;
        return false;
    }
    os::ChooseBrokenPipes(pipes);
    return true;
}

void Socket::Close() {
    if (handle_ != kNoSocket) os::CloseSocket(handle_);
    handle_ = kNoSocket;
}

Socket Listen(const std::string& address, uint16_t port, uint16_t& boundPort, std::string& error,
              const ListenOptions& options) {
    if (address != "127.0.0.1" && address != "::1") {
        error = "bind address " + address + " is not 127.0.0.1 or ::1";
        return Socket();
    }
    auto failed = [&error](const std::string& call) {
        error = call + ": " + os::LastErrorText();
        return Socket();
    };
    bool ipv6 = address == "::1";
    Socket listener(os::OpenSocket(ipv6));
    if (!listener.valid()) return failed("socket");
    os::ReservePort(listener.handle());
    if (options.receiveBuffer > 0) os::SetReceiveBuffer(listener.handle(), options.receiveBuffer);
    if (!os::Bind(listener.handle(), ipv6, port)) return failed("bind " + address + ":" + std::to_string(port));
    if (!os::StartListening(listener.handle(), options.backlog)) return failed("listen");
    boundPort = os::LocalPort(listener.handle());
    if (boundPort == 0) return failed("getsockname");
    return listener;
}

Socket Accept(const Socket& listener, int waitMs) {
    if (waitMs >= 0 && os::WaitReadable(listener.handle(), waitMs) != 1) return Socket();
    return Socket(os::Accept(listener.handle()));
}

Socket Connect(uint16_t port) {
    Socket connection(os::OpenSocket(false));
    if (!connection.valid() || !os::Connect(connection.handle(), port)) return Socket();
    os::SetNoDelay(connection.handle());
    return connection;
}

bool SendGathered(const Socket& socket, const Piece* pieces, size_t count) {
    // A copy of the pieces, whose first unsent one is cut by what went out.
    std::vector<Piece> rest(pieces, pieces + count);
    Piece* next = rest.data();
    Piece* end = next + rest.size();
    size_t sent = 0;
    for (;;) {
        // Past the bytes that went out, and past empty pieces.
        while (next != end && sent >= next->size) {
            sent -= next->size;
            ++next;
        }
        if (next == end) return true;
        next->data = static_cast<const char*>(next->data) + sent;
        next->size -= sent;
        size_t pieceCount = std::min(static_cast<size_t>(end - next), os::kMaxPieces);
        long took = os::SendSome(socket.handle(), next, pieceCount);
        if (took <= 0) return false;
        sent = static_cast<size_t>(took);
    }
}

bool SendAll(const Socket& socket, const void* data, size_t size) {
    Piece piece{data, size};
    return SendGathered(socket, &piece, 1);
}

long Receive(const Socket& socket, void* buffer, size_t size, int waitMs) {
    if (waitMs >= 0) {
        int ready = os::WaitReadable(socket.handle(), waitMs);
        if (ready == 0) return kReceiveTimedOut;
        if (ready < 0) return kReceiveFailed;
    }
    long got = os::ReceiveSome(socket.handle(), buffer, size);
    return got < 0 ? kReceiveFailed : got;
}

void CloseWithReset(Socket& socket) {
    if (!socket.valid()) return;
    os::ResetOnClose(socket.handle());
    socket.Close();
}

}  // namespace tolveav::sys
