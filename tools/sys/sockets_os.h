// The socket calls that sockets.cpp builds on. sockets_posix.cpp and
// sockets_win32.cpp define them, together with the functions of sockets.h
// that are one system call and nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sys/sockets.h"

namespace tolveav::sys::os {

// Starts the system's sockets; called once for the process.
bool StartSockets(std::string& error);
void ChooseBrokenPipes(BrokenPipes pipes);

// The system's text for the last failed socket call of this thread.
std::string LastErrorText();

// A TCP socket of the family, not passed to started programs.
Handle OpenSocket(bool ipv6);
void CloseSocket(Handle socket);

// Lets a listener take its port back at once after a restart, and keeps
// any other socket from sharing it.
void ReservePort(Handle socket);
void SetReceiveBuffer(Handle socket, int bytes);
void SetNoDelay(Handle socket);

// Binds to, or connects to, the loopback address with the port.
bool Bind(Handle socket, bool ipv6, uint16_t port);
bool Connect(Handle socket, uint16_t port);
bool StartListening(Handle socket, int backlog);
// The port that the socket is bound to; 0 when the system does not tell.
uint16_t LocalPort(Handle socket);

// The next connection, not passed to started programs; kNoSocket on failure.
Handle Accept(Handle listener);

// Waits until the socket has bytes to read or the peer's end: for good when
// waitMs is negative. 1 when it has, 0 when the wait passed, -1 on an error.
int WaitReadable(Handle socket, int waitMs);

// The most pieces that one gathered send takes.
inline constexpr size_t kMaxPieces = 1024;
// One gathered send of up to kMaxPieces pieces: the bytes that went out, or
// -1 when the connection ended or broke.
long SendSome(Handle socket, const Piece* pieces, size_t count);

// One receive: the count, 0 at the peer's end, -1 on an error.
long ReceiveSome(Handle socket, void* buffer, size_t size);

// Makes the next close reset the connection.
void ResetOnClose(Handle socket);

}  // namespace tolveav::sys::os
