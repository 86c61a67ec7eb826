// Win32 implementation of the TCP client: Winsock 2, kept non-blocking so
// that select() can bound every wait by the connect timeout or an idle limit.
// select() rather than WSAPoll: before Windows 10 2004, WSAPoll does not
// report a failed connect.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform.h"
#include "tcp_common.h"

namespace tolveav::platform {
namespace {

constexpr intptr_t kNoSocket = -1;  // INVALID_SOCKET as intptr_t
// Slices handed to one WSASend call; the rest follow in the next call.
constexpr size_t kMaxGather = 512;

#if !defined(WSA_FLAG_NO_HANDLE_INHERIT)
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

using namespace tcp;

SOCKET ToSocket(intptr_t value) { return static_cast<SOCKET>(value); }

enum class Readiness { Read, Write, Connect };

// Waits until the socket is ready or timeoutMs passes (-1: no limit). A
// connect that failed shows in the exception set. Returns 1 when ready, 0 on
// timeout, -1 on error (WSAGetLastError() tells).
int WaitFor(SOCKET socket, Readiness readiness, int timeoutMs) {
    fd_set readSet;
    fd_set writeSet;
    fd_set exceptSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&exceptSet);
    if (readiness == Readiness::Read) {
        FD_SET(socket, &readSet);
    } else {
        FD_SET(socket, &writeSet);
        if (readiness == Readiness::Connect) FD_SET(socket, &exceptSet);
    }
    timeval timeout{};
    if (timeoutMs >= 0) {
        timeout.tv_sec = timeoutMs / 1000;
        timeout.tv_usec = (timeoutMs % 1000) * 1000;
    }
    // The first argument is ignored by Winsock.
    int result = select(0, &readSet, &writeSet, &exceptSet, timeoutMs >= 0 ? &timeout : nullptr);
    if (result == SOCKET_ERROR) return -1;
    return result > 0 ? 1 : 0;
}

// The system's text for a Winsock error code, without its line end and
// final full stop, so that it reads like the POSIX texts inside a sentence.
void SetWsaError(char (&buffer)[512], const char* operation, const char* endpoint, int error) {
    char reason[256];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, static_cast<DWORD>(error), 0, reason, sizeof reason,
                                  nullptr);
    if (length >= sizeof reason) length = 0;
    while (length > 0 && (reason[length - 1] == '\r' || reason[length - 1] == '\n' ||
                          reason[length - 1] == ' ' || reason[length - 1] == '.')) {
        --length;
    }
    if (length == 0) {
        std::snprintf(reason, sizeof reason, "error %d", error);
    } else {
        reason[length] = '\0';
    }
    SetError(buffer, operation, endpoint, reason);
}

// A new socket that child processes do not inherit, non-blocking.
SOCKET OpenSocket(const ADDRINFOA& address) {
    SOCKET socket = WSASocketW(address.ai_family, address.ai_socktype, address.ai_protocol,
                               nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        // Windows before 7 SP1 does not know the flag; clear inheritance afterwards.
        socket = WSASocketW(address.ai_family, address.ai_socktype, address.ai_protocol, nullptr,
                            0, WSA_FLAG_OVERLAPPED);
        if (socket != INVALID_SOCKET) {
            SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
        }
    }
    if (socket == INVALID_SOCKET) return INVALID_SOCKET;
    u_long nonBlocking = 1;
    if (ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
        int error = WSAGetLastError();
        closesocket(socket);
        WSASetLastError(error);
        return INVALID_SOCKET;
    }
    return socket;
}

// Starts Winsock for the process on first use, and never stops it: the host
// calls the plug-in on many threads at once, and a start and cleanup per
// connection wound Wine's count of starts down to nothing, which stopped
// Winsock for the whole host (its own sockets failed with
// WSANOTINITIALISED). A start that failed is tried again at the next connect.
bool WinsockStarted() {
    static std::atomic<bool> started{false};
    static std::mutex starting;
    if (started.load()) return true;
    std::lock_guard<std::mutex> lock(starting);
    if (!started.load()) {
        WSADATA data;
        started.store(WSAStartup(MAKEWORD(2, 2), &data) == 0);
    }
    return started.load();
}

}  // namespace

TcpClient::TcpClient() : socket_(kNoSocket) {}

TcpClient::~TcpClient() {
    if (socket_ != kNoSocket) closesocket(ToSocket(socket_));
}

bool TcpClient::Connect(const char* host, uint16_t port, uint32_t timeoutMs) {
    // A new connection replaces one still open, which closes without waiting.
    if (socket_ != kNoSocket) {
        closesocket(ToSocket(socket_));
        socket_ = kNoSocket;
    }
    char shownHost[kMaxHostLength + 1];
    bool valid = PrepareTarget(host, port, endpoint_, shownHost, lastError_);
    if (!WinsockStarted()) {
        SetError(lastError_, "connect", endpoint_, "Winsock could not be started");
        return false;
    }
    if (!valid) return false;

    // As with the idle limits, a timeout of 0 sets no limit of our own.
    Clock::time_point start = Clock::now();
    ADDRINFOA hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    char service[8];
    std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
    ADDRINFOA* addresses = nullptr;
    // getaddrinfo returns a Winsock error code, which FormatMessage knows.
    int resolved = getaddrinfo(host, service, &hints, &addresses);
    if (resolved != 0) {
        SetWsaError(lastError_, "resolve", shownHost, resolved);
        return false;
    }

    // Errors of single addresses count only when no address works.
    char failure[sizeof lastError_];
    SetError(failure, "connect", endpoint_, "no address to connect to");
    for (ADDRINFOA* address = addresses; address != nullptr; address = address->ai_next) {
        int remaining = RemainingMs(timeoutMs, start);
        if (remaining == 0) {
            SetLimitError(failure, "connect", endpoint_, "timed out after", timeoutMs);
            break;
        }
        SOCKET socket = OpenSocket(*address);
        if (socket == INVALID_SOCKET) {
            SetWsaError(failure, "connect", endpoint_, WSAGetLastError());
            continue;
        }
        int error = 0;
        if (connect(socket, address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0) {
            error = WSAGetLastError();
            if (error == WSAEWOULDBLOCK) {
                int ready = WaitFor(socket, Readiness::Connect, RemainingMs(timeoutMs, start));
                if (ready == 0) {
                    SetLimitError(failure, "connect", endpoint_, "timed out after", timeoutMs);
                    closesocket(socket);
                    break;  // The whole attempt has used its time.
                }
                if (ready < 0) {
                    error = WSAGetLastError();
                } else {
                    int length = sizeof error;
                    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                                   &length) != 0) {
                        error = WSAGetLastError();
                    }
                }
            }
        }
        if (error != 0) {
            SetWsaError(failure, "connect", endpoint_, error);
            closesocket(socket);
            continue;
        }
        // A length prefix and the chunk behind it must not wait for an ACK.
        BOOL noDelay = TRUE;
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
                   sizeof noDelay);
        socket_ = static_cast<intptr_t>(socket);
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
    SOCKET socket = ToSocket(socket_);
    SliceCursor cursor(slices, count);
    Clock::time_point lastProgress = Clock::now();
    while (!cursor.Done()) {
        WSABUF parts[kMaxGather];
        DWORD used = static_cast<DWORD>(
            cursor.Gather(kMaxGather, [&parts, n = size_t{0}](const char* data, size_t size) mutable {
                parts[n].buf = const_cast<char*>(data);
                // A WSABUF holds at most ULONG_MAX bytes; the rest goes in a later call.
                parts[n].len = static_cast<ULONG>(std::min<size_t>(size, ULONG_MAX));
                return parts[n++].len == size;
            }));
        DWORD sent = 0;
        if (WSASend(socket, parts, used, &sent, 0, nullptr, nullptr) == 0) {
            if (sent == 0) {
                SetError(lastError_, "send to", endpoint_, "the connection accepts no more data");
                return false;
            }
            cursor.Advance(sent);
            lastProgress = Clock::now();
            continue;
        }
        int error = WSAGetLastError();
        if (error == WSAEINTR) continue;
        if (error != WSAEWOULDBLOCK) {
            SetWsaError(lastError_, "send to", endpoint_, error);
            return false;
        }
        int ready = WaitFor(socket, Readiness::Write, RemainingMs(sendIdleMs_, lastProgress));
        if (ready < 0) {
            SetWsaError(lastError_, "send to", endpoint_, WSAGetLastError());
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
    SOCKET socket = ToSocket(socket_);
    std::string reply;  // bytes before the terminator, at most maxLength of them
    char block[kReadBlock];
    Clock::time_point lastProgress = Clock::now();
    for (;;) {
        int got = recv(socket, block, static_cast<int>(sizeof block), 0);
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
        int error = WSAGetLastError();
        if (error == WSAEINTR) continue;
        if (error != WSAEWOULDBLOCK) {
            SetWsaError(lastError_, "receive from", endpoint_, error);
            return false;
        }
        int ready = WaitFor(socket, Readiness::Read, RemainingMs(readIdleMs_, lastProgress));
        if (ready < 0) {
            SetWsaError(lastError_, "receive from", endpoint_, WSAGetLastError());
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
    SOCKET socket = ToSocket(socket_);
    socket_ = kNoSocket;
    if (shutdown(socket, SD_SEND) == 0 && waitMs > 0) {
        // Drain whatever the peer still sends until its end of stream, so that
        // the close does not turn into a reset, but never past waitMs.
        Clock::time_point start = Clock::now();
        char block[kReadBlock];
        for (;;) {
            int remaining = RemainingMs(waitMs, start);
            if (remaining == 0) break;
            if (WaitFor(socket, Readiness::Read, remaining) <= 0) break;
            int got = recv(socket, block, static_cast<int>(sizeof block), 0);
            if (got == 0) break;
            if (got < 0 && WSAGetLastError() != WSAEWOULDBLOCK) break;
        }
    }
    closesocket(socket);
}

bool TcpClient::IsConnected() const { return socket_ != kNoSocket; }

}  // namespace tolveav::platform
