// The stand-in service's socket and file calls on POSIX systems.
#include "net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace standin::net {

bool Startup(std::string&) {
    // A send to a connection the client has dropped must fail, not end the service.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

void Socket::Close() {
    if (handle_ != kInvalid) {
        ::close(static_cast<int>(handle_));
        handle_ = kInvalid;
    }
}

Socket Listen(const std::string& address, uint16_t port, uint16_t& boundPort, std::string& error) {
    // Zeroed, so the unused address fields such as sin_zero or the IPv6 flow info and scope are 0.
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = 0;
    if (address == "127.0.0.1") {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // length tells bind which of the two address structures storage holds.
        length = sizeof *v4;
        family = AF_INET;
    } else if (address == "::1") {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        v6->sin6_addr = in6addr_loopback;
        length = sizeof *v6;
        family = AF_INET6;
    } else {
        // Any other address is refused before a socket exists.
        error = "bind address " + address + " is not 127.0.0.1 or ::1";
        return Socket();
    }
    // listener owns the descriptor from here, so each early return below closes it.
    Socket listener(::socket(family, SOCK_STREAM, 0));
    if (!listener.valid()) {
        error = std::string("socket: ") + strerror(errno);
        return Socket();
    }
    int fd = static_cast<int>(listener.handle());
    int on = 1;
    // A restarted service takes its fixed port back at once.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        error = "bind " + address + ":" + std::to_string(port) + ": " + strerror(errno);
        return Socket();
    }
    // Up to about 64 connections can wait for Accept.
    if (::listen(fd, 64) != 0) {
        error = std::string("listen: ") + strerror(errno);
        return Socket();
    }
    // getsockname reads back the port actually in use, the one the system picked when port 0 asked
    // for any free port.
    length = sizeof storage;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        error = std::string("getsockname: ") + strerror(errno);
        return Socket();
    }
    // family chooses which structure to read the port from, and ntohs turns it back to host byte
    // order.
    boundPort = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return listener;
}

Socket Accept(const Socket& listener) {
    for (;;) {
        int fd = ::accept(static_cast<int>(listener.handle()), nullptr, nullptr);
        if (fd >= 0) return Socket(fd);
        // An interruption by a signal tries again; any other error gives an invalid socket.
        if (errno != EINTR) return Socket();
    }
}

long Receive(const Socket& socket, void* buffer, size_t size, int waitMs) {
    int fd = static_cast<int>(socket.handle());
    // A negative waitMs skips poll and blocks in recv.
    if (waitMs >= 0) {
        pollfd entry{fd, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&entry, 1, waitMs);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) return -2;
        if (ready < 0) return -1;
    }
    for (;;) {
        ssize_t got = ::recv(fd, buffer, size, 0);
        // 0 from recv is the peer's orderly end and is passed through as 0.
        if (got >= 0) return static_cast<long>(got);
        if (errno != EINTR) return -1;
    }
}

bool SendAll(const Socket& socket, const void* data, size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL keeps a broken connection from raising SIGPIPE on this call; after a short
        // send the loop continues from where it stopped.
        ssize_t sent = ::send(static_cast<int>(socket.handle()), next, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        next += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// SHUT_WR sends the end of the stream but leaves the socket open for reading.
void ShutdownSend(const Socket& socket) { ::shutdown(static_cast<int>(socket.handle()), SHUT_WR); }

void Reset(Socket& socket) {
    // Linger on with a zero timeout makes close discard unsent data and send a reset.
    linger option{1, 0};
    setsockopt(static_cast<int>(socket.handle()), SOL_SOCKET, SO_LINGER, &option, sizeof option);
    socket.Close();
}

void WaitPeerClosedWithoutReading(const Socket& socket) {
#if defined(POLLRDHUP)
    // POLLRDHUP reports the peer's end even while unread bytes are queued.
    pollfd entry{static_cast<int>(socket.handle()), POLLRDHUP, 0};
    for (;;) {
        entry.revents = 0;
        int ready = ::poll(&entry, 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        // A poll error or any of the hang-up, error or invalid flags ends the wait; other wakeups
        // loop.
        if (ready < 0 || (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return;
    }
#else
    (void)socket;
    // Without POLLRDHUP, pause waits through signals for good, so the connection is held until the
    // process ends.
    for (;;) pause();
#endif
}

bool RenameReplacing(const std::string& from, const std::string& to) {
    // On POSIX, rename replaces a file already at to.
    return std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace standin::net
