// The TCP client's socket calls on Windows: Winsock 2, kept non-blocking so
// that select() can bound every wait by the connect timeout or an idle
// limit. select() rather than WSAPoll: before Windows 10 2004, WSAPoll does
// not report a failed connect.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "socket.h"

namespace tolveav::platform::sock {
namespace {

static_assert(sizeof(SOCKET) <= sizeof(Handle), "a SOCKET must fit in a Handle");

#if !defined(WSA_FLAG_NO_HANDLE_INHERIT)
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

SOCKET ToSocket(Handle handle) { return static_cast<SOCKET>(handle); }

const ADDRINFOA& Info(const Address& address) { return reinterpret_cast<const ADDRINFOA&>(address); }

// Starts Winsock for the process on first use, and never stops it: the host
// calls the plug-in on many threads at once, and a start and cleanup per
// connection wound Wine's count of starts down to nothing, which stopped
// Winsock for the whole host (its own sockets failed with
// WSANOTINITIALISED). A start that failed is tried again at the next connect.
// The one-time start is the system's own (InitOnceExecuteOnce), which holds
// no handle: a lock object would be left behind each time the host unloads
// the plug-in.
BOOL CALLBACK StartWinsock(PINIT_ONCE, PVOID, PVOID*) {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

bool WinsockStarted() {
    static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    return InitOnceExecuteOnce(&once, &StartWinsock, nullptr, nullptr) != FALSE;
}

// The error code of a failed send or receive, with "it would block" as kPending.
int FailureOf(int error) { return error == WSAEWOULDBLOCK ? kPending : error; }

}  // namespace

bool Start(const char*& reason) {
    if (WinsockStarted()) return true;
    reason = "Winsock could not be started";
    return false;
}

bool Resolve(const char* host, const char* port, Address*& first, char (&reason)[kReasonSize]) {
    ADDRINFOA hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    ADDRINFOA* found = nullptr;
    // getaddrinfo returns a Winsock error code, which FormatMessage knows.
    int resolved = getaddrinfo(host, port, &hints, &found);
    if (resolved != 0) ErrorText(resolved, reason);
    first = reinterpret_cast<Address*>(found);
    return resolved == 0;
}

const Address* NextAddress(const Address& address) {
    return reinterpret_cast<const Address*>(Info(address).ai_next);
}

void FreeAddresses(Address* first) { freeaddrinfo(reinterpret_cast<ADDRINFOA*>(first)); }

Handle Open(const Address& address, int& error) {
    const ADDRINFOA& info = Info(address);
    SOCKET socket = WSASocketW(info.ai_family, info.ai_socktype, info.ai_protocol, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {
        // Windows before 7 SP1 does not know the flag; clear inheritance afterwards.
        socket = WSASocketW(info.ai_family, info.ai_socktype, info.ai_protocol, nullptr, 0,
                            WSA_FLAG_OVERLAPPED);
        if (socket != INVALID_SOCKET) {
            SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
        }
    }
    if (socket == INVALID_SOCKET) {
        error = WSAGetLastError();
        return kNoHandle;
    }
    u_long nonBlocking = 1;
    if (ioctlsocket(socket, FIONBIO, &nonBlocking) != 0) {
        error = WSAGetLastError();
        closesocket(socket);
        return kNoHandle;
    }
    // A length prefix and the chunk behind it must not wait for an ACK.
    BOOL noDelay = TRUE;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay),
               sizeof noDelay);
    return static_cast<Handle>(socket);
}

void Close(Handle handle) { closesocket(ToSocket(handle)); }

int StartConnect(Handle handle, const Address& address) {
    const ADDRINFOA& info = Info(address);
    if (connect(ToSocket(handle), info.ai_addr, static_cast<int>(info.ai_addrlen)) == 0) return 0;
    int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK ? kPending : error;
}

int ConnectResult(Handle handle) {
    int error = 0;
    int length = sizeof error;
    if (getsockopt(ToSocket(handle), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                   &length) != 0) {
        return WSAGetLastError();
    }
    return error;
}

Waited Wait(Handle handle, Readiness readiness, int timeoutMs, int& error) {
    SOCKET socket = ToSocket(handle);
    fd_set readSet;
    fd_set writeSet;
    fd_set exceptSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&exceptSet);
    if (readiness == Readiness::kRead) {
        FD_SET(socket, &readSet);
    } else {
        FD_SET(socket, &writeSet);
        // A connect that failed shows in the exception set, not as writable.
        if (readiness == Readiness::kConnect) FD_SET(socket, &exceptSet);
    }
    timeval timeout{};
    if (timeoutMs >= 0) {
        timeout.tv_sec = timeoutMs / 1000;
        timeout.tv_usec = (timeoutMs % 1000) * 1000;
    }
    // The first argument is ignored by Winsock.
    int result = select(0, &readSet, &writeSet, &exceptSet, timeoutMs >= 0 ? &timeout : nullptr);
    if (result == SOCKET_ERROR) {
        error = WSAGetLastError();
        return Waited::kFailed;
    }
    return result > 0 ? Waited::kReady : Waited::kTimedOut;
}

size_t Send(Handle handle, const TcpClient::Slice* slices, size_t count, int& error) {
    WSABUF parts[kMaxSlicesPerSend];
    size_t most = std::min(count, kMaxSlicesPerSend);
    DWORD used = 0;
    while (used < most) {
        const TcpClient::Slice& slice = slices[used];
        parts[used].buf = static_cast<char*>(const_cast<void*>(slice.data));
        // A WSABUF holds at most ULONG_MAX bytes; the rest goes in a later call.
        parts[used].len = static_cast<ULONG>(std::min<size_t>(slice.size, ULONG_MAX));
        if (parts[used++].len != slice.size) break;
    }
    for (;;) {
        DWORD sent = 0;
        if (WSASend(ToSocket(handle), parts, used, &sent, 0, nullptr, nullptr) == 0) {
            error = 0;
            return sent;
        }
        error = WSAGetLastError();
        if (error != WSAEINTR) {
            error = FailureOf(error);
            return 0;
        }
    }
}

size_t Receive(Handle handle, void* buffer, size_t size, int& error) {
    int most = static_cast<int>(std::min<size_t>(size, INT_MAX));
    for (;;) {
        int got = recv(ToSocket(handle), static_cast<char*>(buffer), most, 0);
        if (got >= 0) {
            error = 0;
            return static_cast<size_t>(got);
        }
        error = WSAGetLastError();
        if (error != WSAEINTR) {
            error = FailureOf(error);
            return 0;
        }
    }
}

bool ShutdownSend(Handle handle) { return shutdown(ToSocket(handle), SD_SEND) == 0; }

void ErrorText(int error, char (&reason)[kReasonSize]) {
    // Without its line end and final full stop, so that it reads like the
    // POSIX texts inside a sentence.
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
}

}  // namespace tolveav::platform::sock
