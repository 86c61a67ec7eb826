// The TCP client's socket calls on POSIX: BSD sockets, kept non-blocking so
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
#include <cstdio>
#include <cstring>

#include "socket.h"

namespace tolveav::platform::sock {
namespace {

#if !defined(IOV_MAX)
#define IOV_MAX 16  // the least that POSIX allows
#endif
// Slices handed to one sendmsg call, where the system allows fewer than the client gathers.
constexpr size_t kMaxIovecs = IOV_MAX < kMaxSlicesPerSend ? IOV_MAX : kMaxSlicesPerSend;

#if !defined(MSG_NOSIGNAL)
#define MSG_NOSIGNAL 0  // Systems without it use SO_NOSIGPIPE, set on the socket.
#endif

const struct addrinfo& Info(const Address& address) {
    return reinterpret_cast<const struct addrinfo&>(address);
}

// The error code of a failed send or receive, with "it would block" as kPending.
int FailureOf(int error) { return error == EAGAIN || error == EWOULDBLOCK ? kPending : error; }

// A new socket that child processes do not inherit, non-blocking.
int OpenNonBlocking(const struct addrinfo& info) {
#if defined(SOCK_CLOEXEC) && defined(SOCK_NONBLOCK)
    int fd = socket(info.ai_family, info.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, info.ai_protocol);
    if (fd >= 0) return fd;
    if (errno != EINVAL) return -1;
#endif
    int fd2 = socket(info.ai_family, info.ai_socktype, info.ai_protocol);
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

}  // namespace

bool Start(const char*& /*reason*/) {
    // Nothing to start. A peer's reset raises no SIGPIPE in the host: sends
    // carry MSG_NOSIGNAL, or the socket SO_NOSIGPIPE where that is missing.
    return true;
}

bool Resolve(const char* host, const char* port, Address*& first, char (&reason)[kReasonSize]) {
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo* found = nullptr;
    int resolved = getaddrinfo(host, port, &hints, &found);
    if (resolved == EAI_SYSTEM) {
        ErrorText(errno, reason);
    } else if (resolved != 0) {
        std::snprintf(reason, sizeof reason, "%s", gai_strerror(resolved));
    }
    first = reinterpret_cast<Address*>(found);
    return resolved == 0;
}

const Address* NextAddress(const Address& address) {
    return reinterpret_cast<const Address*>(Info(address).ai_next);
}

void FreeAddresses(Address* first) { freeaddrinfo(reinterpret_cast<struct addrinfo*>(first)); }

Handle Open(const Address& address, int& error) {
    int fd = OpenNonBlocking(Info(address));
    if (fd < 0) {
        error = errno;
        return kNoHandle;
    }
    int on = 1;
#if defined(SO_NOSIGPIPE)
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    // A length prefix and the chunk behind it must not wait for an ACK.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

void Close(Handle handle) {
    // close() releases the descriptor even when it reports EINTR; no retry.
    close(static_cast<int>(handle));
}

int StartConnect(Handle handle, const Address& address) {
    const struct addrinfo& info = Info(address);
    if (connect(static_cast<int>(handle), info.ai_addr, info.ai_addrlen) == 0) return 0;
    int error = errno;
    // An interrupted connect goes on in the background, as one in progress.
    return error == EINPROGRESS || error == EINTR ? kPending : error;
}

int ConnectResult(Handle handle) {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(static_cast<int>(handle), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

Waited Wait(Handle handle, Readiness readiness, int timeoutMs, int& error) {
    // A connect has ended, either way, when the socket turns writable.
    struct pollfd entry {};
    entry.fd = static_cast<int>(handle);
    entry.events = readiness == Readiness::kRead ? POLLIN : POLLOUT;
    // A signal cuts poll() short; the wait goes on for the time that is left.
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        int left = timeoutMs;
        if (timeoutMs > 0) {
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start).count();
            left = elapsed >= timeoutMs ? 0 : timeoutMs - static_cast<int>(elapsed);
        }
        int result = poll(&entry, 1, left);
        if (result > 0) return Waited::kReady;
        if (result == 0) return Waited::kTimedOut;
        if (errno != EINTR) {
            error = errno;
            return Waited::kFailed;
        }
    }
}

size_t Send(Handle handle, const TcpClient::Slice* slices, size_t count, int& error) {
    struct iovec parts[kMaxIovecs];
    size_t used = std::min(count, kMaxIovecs);
    for (size_t i = 0; i < used; ++i) {
        parts[i].iov_base = const_cast<void*>(slices[i].data);
        parts[i].iov_len = slices[i].size;
    }
    struct msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = used;
    for (;;) {
        ssize_t sent = sendmsg(static_cast<int>(handle), &message, MSG_NOSIGNAL);
        if (sent > 0) return static_cast<size_t>(sent);
        // A send that takes no byte of a non-empty message finds the connection shut.
        error = sent == 0 ? EPIPE : errno;
        if (error != EINTR) {
            error = FailureOf(error);
            return 0;
        }
    }
}

size_t Receive(Handle handle, void* buffer, size_t size, int& error) {
    for (;;) {
        ssize_t got = recv(static_cast<int>(handle), buffer, size, 0);
        if (got >= 0) {
            error = 0;
            return static_cast<size_t>(got);
        }
        if (errno != EINTR) {
            error = FailureOf(errno);
            return 0;
        }
    }
}

bool ShutdownSend(Handle handle) { return shutdown(static_cast<int>(handle), SHUT_WR) == 0; }

void ErrorText(int error, char (&reason)[kReasonSize]) {
    // The XSI and the GNU strerror_r differ; strerror_l would need a locale
    // object. This picks whichever this C library has.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    const char* text = strerror_r(error, reason, sizeof reason);
#else
    const char* text = strerror_r(error, reason, sizeof reason) == 0 ? reason : nullptr;
#endif
    if (text == nullptr || *text == '\0') {
        std::snprintf(reason, sizeof reason, "error %d", error);
    } else if (text != reason) {
        std::snprintf(reason, sizeof reason, "%s", text);
    }
}

}  // namespace tolveav::platform::sock
