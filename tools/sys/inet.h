// The Berkeley socket calls that POSIX and Winsock share to the letter but
// for the type of a socket: loopback addresses and the calls that take them.
// Only sockets_posix.cpp and sockets_win32.cpp include it, each after its
// system's socket headers, and call it with its own socket type.
#pragma once

#include <cstdint>

namespace tolveav::sys::inet {

// 127.0.0.1 or ::1 with the port, in storage; gives the address's length.
inline socklen_t Loopback(bool ipv6, uint16_t port, sockaddr_storage& storage) {
    storage = sockaddr_storage{};
    if (ipv6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        v6.sin6_addr = in6addr_loopback;
        return sizeof v6;
    }
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof v4;
}

template <typename Raw>
bool Bind(Raw socket, bool ipv6, uint16_t port) {
    sockaddr_storage address;
    socklen_t length = Loopback(ipv6, port, address);
    return ::bind(socket, reinterpret_cast<sockaddr*>(&address), length) == 0;
}

template <typename Raw>
bool Connect(Raw socket, uint16_t port) {
    sockaddr_storage address;
    socklen_t length = Loopback(false, port, address);
    return ::connect(socket, reinterpret_cast<sockaddr*>(&address), length) == 0;
}

// The port of an IPv4 or IPv6 address; 0 for any other family.
inline uint16_t PortOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return 0;
}

// The port that the socket is bound to; 0 when the system does not tell.
template <typename Raw>
uint16_t LocalPort(Raw socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return PortOf(address);
}

// The port of the socket's peer when the peer is on IPv4; 0 otherwise, and
// for a value that names no connected socket.
template <typename Raw>
uint16_t Ipv4PeerPort(Raw socket) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return address.ss_family == AF_INET ? PortOf(address) : 0;
}

}  // namespace tolveav::sys::inet
