// The stand-in service's socket and file calls on Windows (Winsock).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "net.h"

namespace standin::net {

namespace {

// Handle keeps the SOCKET as intptr_t; INVALID_SOCKET, with all bits set, reads as kInvalid (-1).
SOCKET Raw(const Socket& socket) { return static_cast<SOCKET>(socket.handle()); }

std::string ErrorText(const char* what, int code) {
    return std::string(what) + ": error " + std::to_string(code);
}

}  // namespace

// Asks for Winsock 2.2; the other socket calls here need this to have succeeded.
bool Startup(std::string& error) {
    WSADATA data;
    int code = WSAStartup(MAKEWORD(2, 2), &data);
    if (code != 0) {
        // WSAStartup returns its error code directly, not through WSAGetLastError.
        error = ErrorText("WSAStartup", code);
        return false;
    }
    return true;
}

void Socket::Close() {
    if (handle_ != kInvalid) {
        closesocket(static_cast<SOCKET>(handle_));
        handle_ = kInvalid;
    }
}

Socket Listen(const std::string& address, uint16_t port, uint16_t& boundPort, std::string& error) {
    sockaddr_storage storage{};
    // An int here, where the Winsock calls below expect the address length.
    int length = 0;
    int family = 0;
    if (address == "127.0.0.1") {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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
        error = "bind address " + address + " is not 127.0.0.1 or ::1";
        return Socket();
    }
    SOCKET raw = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (raw == INVALID_SOCKET) {
        error = ErrorText("socket", WSAGetLastError());
        return Socket();
    }
    // listener owns the SOCKET from here, so each failure below closes it.
    Socket listener(static_cast<Handle>(raw));
    // Windows' SO_REUSEADDR would let a second service share the port; this
    // keeps it to one.
    BOOL on = TRUE;
    setsockopt(raw, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    if (::bind(raw, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        // The address and port go into the leading text, with the Winsock code after them.
        error = ErrorText(("bind " + address + ":" + std::to_string(port)).c_str(), WSAGetLastError());
        return Socket();
    }
    if (::listen(raw, 64) != 0) {
        error = ErrorText("listen", WSAGetLastError());
        return Socket();
    }
    length = sizeof storage;
    // Reads back the port actually bound, the free one chosen when port 0 was asked for.
    if (getsockname(raw, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
        error = ErrorText("getsockname", WSAGetLastError());
        return Socket();
    }
    boundPort = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return listener;
}

Socket Accept(const Socket& listener) {
    // Any failure of accept gives an invalid socket.
    SOCKET raw = ::accept(Raw(listener), nullptr, nullptr);
    if (raw == INVALID_SOCKET) return Socket();
    return Socket(static_cast<Handle>(raw));
}

long Receive(const Socket& socket, void* buffer, size_t size, int waitMs) {
    // Winsock ignores select's first argument, so 0 is passed.
    if (waitMs >= 0) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(Raw(socket), &readable);
        // waitMs is split into seconds and microseconds: 2500 ms becomes {2, 500000}.
        timeval limit{waitMs / 1000, (waitMs % 1000) * 1000};
        int ready = ::select(0, &readable, nullptr, nullptr, &limit);
        // -2 when the time passed with nothing to read, -1 when select failed.
        if (ready == 0) return -2;
        if (ready < 0) return -1;
    }
    // recv takes an int length, so a request is capped at 0x10000000 bytes and may return fewer
    // than size.
    int want = size > 0x10000000 ? 0x10000000 : static_cast<int>(size);
    int got = ::recv(Raw(socket), static_cast<char*>(buffer), want, 0);
    // SOCKET_ERROR becomes -1, and 0 is the peer's orderly end.
    return got == SOCKET_ERROR ? -1 : got;
}

bool SendAll(const Socket& socket, const void* data, size_t size) {
    const char* next = static_cast<const char*>(data);
    while (size > 0) {
        // The same cap applies to send; the loop carries on with the rest, including after a short
        // send.
        int want = size > 0x10000000 ? 0x10000000 : static_cast<int>(size);
        int sent = ::send(Raw(socket), next, want, 0);
        // No flag is needed here, since Winsock raises no SIGPIPE.
        if (sent == SOCKET_ERROR) return false;
        next += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// SD_SEND stops sending and leaves reading open.
void ShutdownSend(const Socket& socket) { ::shutdown(Raw(socket), SD_SEND); }

void Reset(Socket& socket) {
    linger option{1, 0};
    // A zero linger timeout makes closesocket abort the connection with a reset.
    setsockopt(Raw(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option), sizeof option);
    socket.Close();
}

void WaitPeerClosedWithoutReading(const Socket&) {
    // Winsock reports the peer's end only after the pending bytes are read,
    // so the connection is held until the service ends.
    for (;;) Sleep(INFINITE);
}

bool RenameReplacing(const std::string& from, const std::string& to) {
    // MOVEFILE_REPLACE_EXISTING lets the move replace a file already at to; nonzero means success.
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace standin::net
