// Loopback sockets on Windows: Winsock 2, sockets made without inheritance,
// select for the waits and WSASend for the gathered sends.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>

#include "sys/inet.h"
#include "sys/sockets.h"
#include "sys/sockets_os.h"

#if !defined(WSA_FLAG_NO_HANDLE_INHERIT)
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

namespace tolveav::sys {
namespace {

SOCKET Raw(Handle socket) { return static_cast<SOCKET>(socket); }

// Winsock takes lengths as int.
int Clamped(size_t size) { return static_cast<int>(std::min<size_t>(size, 1u << 30)); }

}  // namespace

namespace os {

bool StartSockets(std::string& error) {
    WSADATA data;
    int code = WSAStartup(MAKEWORD(2, 2), &data);
    if (code != 0) error = "WSAStartup: error " + std::to_string(code);
    return code == 0;
}

void ChooseBrokenPipes(BrokenPipes) {}

std::string LastErrorText() { return "error " + std::to_string(WSAGetLastError()); }

Handle OpenSocket(bool ipv6) {
    SOCKET socket = WSASocketW(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return socket == INVALID_SOCKET ? kNoSocket : static_cast<Handle>(socket);
}

void CloseSocket(Handle socket) { closesocket(Raw(socket)); }

// Windows' SO_REUSEADDR would let a second listener share the port; this
// keeps it to one.
void ReservePort(Handle socket) {
    BOOL on = TRUE;
    setsockopt(Raw(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
}

void SetReceiveBuffer(Handle socket, int bytes) {
    setsockopt(Raw(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

void SetNoDelay(Handle socket) {
    BOOL on = TRUE;
    setsockopt(Raw(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

bool Bind(Handle socket, bool ipv6, uint16_t port) { return inet::Bind(Raw(socket), ipv6, port); }

bool Connect(Handle socket, uint16_t port) { return inet::Connect(Raw(socket), port); }

bool StartListening(Handle socket, int backlog) { return ::listen(Raw(socket), backlog) == 0; }

uint16_t LocalPort(Handle socket) { return inet::LocalPort(Raw(socket)); }

Handle Accept(Handle listener) {
    SOCKET connection = ::accept(Raw(listener), nullptr, nullptr);
    return connection == INVALID_SOCKET ? kNoSocket : static_cast<Handle>(connection);
}

int WaitReadable(Handle socket, int waitMs) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Raw(socket), &readable);
    timeval limit{waitMs / 1000, (waitMs % 1000) * 1000};
    // The first argument is ignored by Winsock.
    int ready = ::select(0, &readable, nullptr, nullptr, waitMs < 0 ? nullptr : &limit);
    return ready == SOCKET_ERROR ? -1 : ready;
}

long SendSome(Handle socket, const Piece* pieces, size_t count) {
    WSABUF parts[kMaxPieces];
    count = std::min(count, kMaxPieces);
    for (size_t i = 0; i < count; ++i) {
        parts[i].buf = const_cast<char*>(static_cast<const char*>(pieces[i].data));
        parts[i].len = static_cast<ULONG>(Clamped(pieces[i].size));
    }
    DWORD sent = 0;
    if (WSASend(Raw(socket), parts, static_cast<DWORD>(count), &sent, 0, nullptr, nullptr) != 0) return -1;
    return static_cast<long>(sent);
}

long ReceiveSome(Handle socket, void* buffer, size_t size) {
    int got = ::recv(Raw(socket), static_cast<char*>(buffer), Clamped(size), 0);
    return got == SOCKET_ERROR ? -1 : got;
}

void ResetOnClose(Handle socket) {
    linger option{1, 0};
    setsockopt(Raw(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option), sizeof option);
}

}  // namespace os

void ShutdownSend(const Socket& socket) { ::shutdown(Raw(socket.handle()), SD_SEND); }

void WaitPeerClosedWithoutReading(const Socket&) {
    // Winsock reports the peer's end only after the pending bytes are read,
    // so the connection is held until the program ends.
    for (;;) Sleep(INFINITE);
}

Handle FindSocketConnectedTo(uint16_t peerPort) {
    // Socket handles are small multiples of four.
    for (Handle value = 4; value < 0x10000; value += 4) {
        if (inet::Ipv4PeerPort(Raw(value)) == peerPort) return value;
    }
    return kNoSocket;
}

bool ReadSocketFlags(Handle socket, SocketFlags& flags) {
    int noDelay = 0;
    int length = sizeof noDelay;
    DWORD handleFlags = 0;
    if (getsockopt(Raw(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&noDelay), &length) != 0 ||
        !GetHandleInformation(reinterpret_cast<HANDLE>(Raw(socket)), &handleFlags)) {
        return false;
    }
    flags.noDelay = noDelay != 0;
    flags.passesToChildren = (handleFlags & HANDLE_FLAG_INHERIT) != 0;
    return true;
}

// Windows words it by its language and version.
std::string RefusedConnectionText() { return ""; }

}  // namespace tolveav::sys
