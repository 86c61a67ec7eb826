// Loopback sockets on POSIX systems (Linux): descriptors closed across exec,
// poll for the waits, and sendmsg, which can be told not to raise SIGPIPE,
// for every send.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "sys/inet.h"
#include "sys/sockets.h"
#include "sys/sockets_os.h"

namespace tolveav::sys {
namespace {

int Fd(Handle socket) { return static_cast<int>(socket); }

void SetFlag(Handle socket, int level, int option) {
    int on = 1;
    setsockopt(Fd(socket), level, option, &on, sizeof on);
}

// poll, resumed after a signal; the wait starts anew, which only lengthens it.
int Poll(pollfd& entry, int waitMs) {
    int ready;
    do {
        ready = ::poll(&entry, 1, waitMs);
    } while (ready < 0 && errno == EINTR);
    return ready;
}

}  // namespace

namespace os {

bool StartSockets(std::string&) { return true; }

void ChooseBrokenPipes(BrokenPipes pipes) {
    if (pipes == BrokenPipes::kIgnored) signal(SIGPIPE, SIG_IGN);
}

std::string LastErrorText() { return std::strerror(errno); }

Handle OpenSocket(bool ipv6) { return ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

void CloseSocket(Handle socket) { ::close(Fd(socket)); }

// SO_REUSEADDR lets a listener bind over connections of its predecessor
// that wait out their end; on Linux it lets no two listeners share a port.
void ReservePort(Handle socket) { SetFlag(socket, SOL_SOCKET, SO_REUSEADDR); }

void SetReceiveBuffer(Handle socket, int bytes) {
    setsockopt(Fd(socket), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void SetNoDelay(Handle socket) { SetFlag(socket, IPPROTO_TCP, TCP_NODELAY); }

bool Bind(Handle socket, bool ipv6, uint16_t port) { return inet::Bind(Fd(socket), ipv6, port); }

bool Connect(Handle socket, uint16_t port) { return inet::Connect(Fd(socket), port); }

bool StartListening(Handle socket, int backlog) { return ::listen(Fd(socket), backlog) == 0; }

uint16_t LocalPort(Handle socket) { return inet::LocalPort(Fd(socket)); }

Handle Accept(Handle listener) {
    for (;;) {
        int fd = accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0 || errno != EINTR) return fd < 0 ? kNoSocket : fd;
    }
}

int WaitReadable(Handle socket, int waitMs) {
    pollfd entry{Fd(socket), POLLIN, 0};
    int ready = Poll(entry, waitMs);
    return ready < 0 ? -1 : ready;
}

long SendSome(Handle socket, const Piece* pieces, size_t count) {
    iovec parts[kMaxPieces];
    count = std::min(count, kMaxPieces);
    for (size_t i = 0; i < count; ++i) parts[i] = {const_cast<void*>(pieces[i].data), pieces[i].size};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    for (;;) {
        ssize_t sent = ::sendmsg(Fd(socket), &message, MSG_NOSIGNAL);
        if (sent >= 0 || errno != EINTR) return static_cast<long>(sent);
    }
}

long ReceiveSome(Handle socket, void* buffer, size_t size) {
    for (;;) {
        ssize_t got = ::recv(Fd(socket), buffer, size, 0);
        if (got >= 0 || errno != EINTR) return static_cast<long>(got);
    }
}

void ResetOnClose(Handle socket) {
    linger option{1, 0};
    setsockopt(Fd(socket), SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

}  // namespace os

void ShutdownSend(const Socket& socket) { ::shutdown(Fd(socket.handle()), SHUT_WR); }

void WaitPeerClosedWithoutReading(const Socket& socket) {
    // POLLRDHUP reports the peer's end even while unread bytes are queued.
    pollfd entry{Fd(socket.handle()), POLLRDHUP, 0};
    for (;;) {
        entry.revents = 0;
        if (Poll(entry, -1) < 0 || (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) return;
    }
}

Handle FindSocketConnectedTo(uint16_t peerPort) {
    for (int fd = 0; fd < 4096; ++fd) {
        if (inet::Ipv4PeerPort(fd) == peerPort) return fd;
    }
    return kNoSocket;
}

bool ReadSocketFlags(Handle socket, SocketFlags& flags) {
    int noDelay = 0;
    socklen_t length = sizeof noDelay;
    int descriptorFlags = fcntl(Fd(socket), F_GETFD);
    if (getsockopt(Fd(socket), IPPROTO_TCP, TCP_NODELAY, &noDelay, &length) != 0 || descriptorFlags < 0) return false;
    flags.noDelay = noDelay != 0;
    flags.passesToChildren = (descriptorFlags & FD_CLOEXEC) == 0;
    return true;
}

std::string RefusedConnectionText() { return std::strerror(ECONNREFUSED); }

}  // namespace tolveav::sys
