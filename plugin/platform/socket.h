// The socket calls under the TCP client: only what differs between the
// systems, implemented once each by socket_posix.cpp and socket_win32.cpp
// under the same names. The client (tcpclient.cpp) checks the arguments,
// keeps the time limits and words the errors; these calls do none of that.
// Only the platform layer includes this header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tcpclient.h"

namespace tolveav::platform::sock {

// The system's socket handle, wide enough for a 64-bit Windows SOCKET.
using Handle = intptr_t;
inline constexpr Handle kNoHandle = -1;

// An error code of these calls that means "it would block": a send or a
// receive has to wait for the socket, a connect goes on in the background.
// The systems' own codes are all positive.
inline constexpr int kPending = -1;

// Most slices that one Send hands to the system; the system may take fewer.
inline constexpr size_t kMaxSlicesPerSend = 512;

// Room for the system's text of an error.
inline constexpr size_t kReasonSize = 256;

// Starts the system's sockets for the process, once; later calls only report.
// False, with reason set to a short text, when sockets cannot be used.
bool Start(const char*& reason);

// One of a host's addresses, in the system's own form; opaque above.
struct Address;

// Resolves host and port (a decimal number) to the host's TCP addresses,
// in the resolver's order: the first of them, to be freed with
// FreeAddresses. False, with the system's text in reason, when the host
// cannot be resolved.
bool Resolve(const char* host, const char* port, Address*& first, char (&reason)[kReasonSize]);
// The address after this one, or nullptr.
const Address* NextAddress(const Address& address);
void FreeAddresses(Address* first);

// A new non-blocking TCP socket for the address's family that child
// processes do not inherit, sending without delay (TCP_NODELAY). kNoHandle,
// with the system's error code, on failure.
Handle Open(const Address& address, int& error);
// Releases the socket at once.
void Close(Handle handle);

// Starts connecting to the address: 0 when connected at once, kPending
// while it goes on, else the system's error code.
int StartConnect(Handle handle, const Address& address);
// How a pending connect ended, once Wait reported kConnect ready: 0 when
// connected, else the system's error code.
int ConnectResult(Handle handle);

enum class Readiness { kRead, kWrite, kConnect };
enum class Waited { kReady, kTimedOut, kFailed };
// Waits until the socket is ready as asked (kConnect: a pending connect has
// ended, either way) or timeoutMs passes; -1 waits without a limit.
// kFailed comes with the system's error code.
Waited Wait(Handle handle, Readiness readiness, int timeoutMs, int& error);

// One gathered send of the slices, in order (at most kMaxSlicesPerSend, each
// of them non-empty): the bytes that the system took. 0 when it took none,
// with error kPending when the send buffer is full, the system's code when
// the send failed, and 0 when the system took nothing but named no error.
size_t Send(Handle handle, const TcpClient::Slice* slices, size_t count, int& error);
// One receive into buffer: the bytes that arrived. 0 when none did, with
// error kPending when none are waiting, the system's code when the receive
// failed, and 0 at the peer's end of stream.
size_t Receive(Handle handle, void* buffer, size_t size, int& error);
// Ends the sending side; false when the system refused.
bool ShutdownSend(Handle handle);

// The system's text for one of its error codes, without a line end, as it
// reads inside a sentence; "error <code>" when the system has none.
void ErrorText(int error, char (&reason)[kReasonSize]);

}  // namespace tolveav::platform::sock
