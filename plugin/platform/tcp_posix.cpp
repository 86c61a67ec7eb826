// POSIX implementation of the TCP client: BSD sockets, kept non-blocking so
// that poll() can bound every wait by the connect timeout or an idle limit.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "tcp_common.h"

namespace tolveav::platform {
namespace {

constexpr intptr_t kNoSocket = -1;

#if !defined(IOV_MAX)
#define IOV_MAX 16  // the least that POSIX allows
#endif
// Slices handed to one sendmsg call; the rest follow in the next call.
constexpr size_t kMaxGather = IOV_MAX < 512 ? IOV_MAX : 512;

#if !defined(MSG_NOSIGNAL)
#define MSG_NOSIGNAL 0  // Systems without it use SO_NOSIGPIPE, set on the socket.
#endif

using namespace tcp;

// Waits until the socket is ready for `events` or timeoutMs passes (-1: no
// limit). Returns 1 when ready, 0 on timeout, -1 on error with errno set.
int WaitFor(int fd, short events, int timeoutMs) {
    Clock::time_point start = Clock::now();
    for (;;) {
        int left = timeoutMs;
        if (timeoutMs > 0) {
            uint64_t elapsed = ElapsedMs(start);
            left = elapsed >= static_cast<uint64_t>(timeoutMs)
                       ? 0
                       : timeoutMs - static_cast<int>(elapsed);
        }
        struct pollfd entry {};
        entry.fd = fd;
        entry.events = events;
        int result = poll(&entry, 1, left);
        if (result >= 0) return result > 0 ? 1 : 0;
        if (errno != EINTR) return -1;
    }
}

void SetErrno(char (&buffer)[512], const char* operation, const char* endpoint, int error) {
    char reason[256];
    // The XSI and the GNU strerror_r differ; strerror_l would need a locale
    // object. This picks whichever this C library has.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    const char* text = strerror_r(error, reason, sizeof reason);
#else
    const char* text = strerror_r(error, reason, sizeof reason) == 0 ? reason : nullptr;
#endif
    if (text == nullptr || *text == '\0') {
        std::snprintf(reason, sizeof reason, "error %d", error);
        text = reason;
    }
    SetError(buffer, operation, endpoint, text);
}

// A new socket that child processes do not inherit, non-blocking.
int OpenSocket(const struct addrinfo& address) {
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
    int fd = socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                    address.ai_protocol);
    if (fd >= 0) return fd;
    if (errno != EINVAL) return -1;
#endif
    int fd2 = socket(address.ai_family, address.ai_socktype, address.ai_protocol);
    if (fd2 < 0) return -1;
    int fdFlags = fcntl(fd2, F_GETFD);
    int flFlags = fcntl(fd2, F_GETFL);
    if (fdFlags < 0 || flFlags < 0 || fcntl(fd2, F_SETFD, fdFlags | FD_CLOEXEC) < 0 ||
        fcntl(fd2, F_SETFL, flFlags | O_NONBLOCK) < 0) {
        int saved = errno;
        close(fd2);
        errno = saved;
        return -1;
    }
    return fd2;
}

void CloseSocket(int fd) {
    // close() releases the descriptor even when it reports EINTR; no retry.
    close(fd);
}

}  // namespace

TcpClient::TcpClient() : socket_(kNoSocket) {}

TcpClient::~TcpClient() {
    if (socket_ != kNoSocket) CloseSocket(static_cast<int>(socket_));
}

bool TcpClient::Connect(const char* host, uint16_t port, uint32_t timeoutMs) {
    // A new connection replaces one still open, which closes without waiting.
    if (socket_ != kNoSocket) {
        CloseSocket(static_cast<int>(socket_));
        socket_ = kNoSocket;
    }
    char shownHost[kMaxHostLength + 1];
    if (!PrepareTarget(host, port, endpoint_, shownHost, lastError_)) return false;

    // As with the idle limits, a timeout of 0 sets no limit of our own.
    Clock::time_point start = Clock::now();
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    char service[8];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    struct addrinfo* addresses = nullptr;
    int resolved = getaddrinfo(host, service, &hints, &addresses);
    if (resolved != 0) {
        if (resolved == EAI_SYSTEM) {
            SetErrno(lastError_, "resolve", shownHost, errno);
        } else {
            SetError(lastError_, "resolve", shownHost, gai_strerror(resolved));
        }
        return false;
    }

    // Errors of single addresses count only when no address works.
    char failure[sizeof lastError_];
    SetError(failure, "connect", endpoint_, "no address to connect to");
    for (struct addrinfo* address = addresses; address != nullptr; address = address->ai_next) {
        int remaining = RemainingMs(timeoutMs, start);
        if (remaining == 0) {
            SetLimitError(failure, "connect", endpoint_, "timed out after", timeoutMs);
            break;
        }
        int fd = OpenSocket(*address);
        if (fd < 0) {
            SetErrno(failure, "connect", endpoint_, errno);
            continue;
        }
#if defined(SO_NOSIGPIPE)
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
        int error = 0;
        if (connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
            error = errno;
            // An interrupted connect goes on in the background, as one in progress.
            if (error == EINPROGRESS || error == EINTR) {
                int ready = WaitFor(fd, POLLOUT, RemainingMs(timeoutMs, start));
                if (ready == 0) {
                    SetLimitError(failure, "connect", endpoint_, "timed out after", timeoutMs);
                    CloseSocket(fd);
                    break;  // The whole attempt has used its time.
                }
                error = errno;
                if (ready > 0) {
                    socklen_t length = sizeof error;
                    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
                }
            }
        }
        if (error != 0) {
            SetErrno(failure, "connect", endpoint_, error);
            CloseSocket(fd);
            continue;
        }
        // A length prefix and the chunk behind it must not wait for an ACK.
        int noDelay = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        socket_ = fd;
        break;
    }
    freeaddrinfo(addresses);
    if (socket_ == kNoSocket) std::memcpy(lastError_, failure, sizeof lastError_);
    return socket_ != kNoSocket;
}

void TcpClient::SetSendIdleLimit(uint32_t ms) { sendIdleMs_ = ms; }

void TcpClient::SetReadIdleLimit(uint32_t ms) { readIdleMs_ = ms; }

bool TcpClient::Send(const Slice* slices, size_t count) {
    if (socket_ == kNoSocket) {
        SetError(lastError_, "send to", endpoint_, "not connected");
        return false;
    }
    int fd = static_cast<int>(socket_);
    SliceCursor cursor(slices, count);
    Clock::time_point lastProgress = Clock::now();
    while (!cursor.Done()) {
        struct iovec parts[kMaxGather];
        size_t used = cursor.Gather(kMaxGather, [&parts, n = size_t{0}](const char* data, size_t size) mutable {
            parts[n].iov_base = const_cast<char*>(data);
            parts[n++].iov_len = size;
            return true;
        });
        struct msghdr message {};
        message.msg_iov = parts;
        message.msg_iovlen = used;
        ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent > 0) {
            cursor.Advance(static_cast<size_t>(sent));
            lastProgress = Clock::now();
            continue;
        }
        int error = sent == 0 ? EPIPE : errno;
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK) {
            SetErrno(lastError_, "send to", endpoint_, error);
            return false;
        }
        int ready = WaitFor(fd, POLLOUT, RemainingMs(sendIdleMs_, lastProgress));
        if (ready < 0) {
            SetErrno(lastError_, "send to", endpoint_, errno);
            return false;
        }
        if (ready == 0) {
            SetLimitError(lastError_, "send to", endpoint_, "no byte could be sent for", sendIdleMs_);
            return false;
        }
    }
    return true;
}

bool TcpClient::ReceiveUntilByte(unsigned char terminator, std::string& out, size_t maxLength) {
    if (socket_ == kNoSocket) {
        SetError(lastError_, "receive from", endpoint_, "not connected");
        return false;
    }
    int fd = static_cast<int>(socket_);
    std::string reply;  // bytes before the terminator, at most maxLength of them
    char block[kReadBlock];
    Clock::time_point lastProgress = Clock::now();
    for (;;) {
        ssize_t got = recv(fd, block, sizeof block, 0);
        if (got > 0) {
            Collected collected = CollectBlock(reply, block, static_cast<size_t>(got), terminator, maxLength);
            if (collected == Collected::kTooLong) {
                SetTooLongError(lastError_, endpoint_, maxLength);
                return false;
            }
            if (collected == Collected::kComplete) {
                out.append(reply);
                return true;
            }
            lastProgress = Clock::now();
            continue;
        }
        if (got == 0) {
            SetError(lastError_, "receive from", endpoint_,
                     "connection closed before the end of the reply");
            return false;
        }
        int error = errno;
        if (error == EINTR) continue;
        if (error != EAGAIN && error != EWOULDBLOCK) {
            SetErrno(lastError_, "receive from", endpoint_, error);
            return false;
        }
        int ready = WaitFor(fd, POLLIN, RemainingMs(readIdleMs_, lastProgress));
        if (ready < 0) {
            SetErrno(lastError_, "receive from", endpoint_, errno);
            return false;
        }
        if (ready == 0) {
            SetLimitError(lastError_, "receive from", endpoint_, "no data for", readIdleMs_);
            return false;
        }
    }
}

void TcpClient::Close(uint32_t waitMs) {
    if (socket_ == kNoSocket) return;
    int fd = static_cast<int>(socket_);
    socket_ = kNoSocket;
    if (shutdown(fd, SHUT_WR) == 0 && waitMs > 0) {
        // Drain whatever the peer still sends until its end of stream, so that
        // the close does not turn into a reset, but never past waitMs.
        Clock::time_point start = Clock::now();
        char block[kReadBlock];
        for (;;) {
            int remaining = RemainingMs(waitMs, start);
            if (remaining == 0) break;
            int ready = WaitFor(fd, POLLIN, remaining);
            if (ready <= 0) break;
            ssize_t got = recv(fd, block, sizeof block, 0);
            if (got == 0) break;
            if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) break;
        }
    }
    CloseSocket(fd);
}

bool TcpClient::IsConnected() const { return socket_ != kNoSocket; }

}  // namespace tolveav::platform
