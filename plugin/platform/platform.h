// The operating-system services that the plug-in uses, behind one neutral
// interface. platform_win32.cpp and platform_posix.cpp implement it; the build
// picks one. Nothing above this layer asks which system it runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolveav::platform {

#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// True when a file or folder exists at the path (existence only, no access test).
bool FileExists(const char* path);

// Profile (INI) reading with the rules of the Win32 profile functions: the
// value of `key` in `[section]` of the file, or `fallback` when the file,
// the section or the key is missing. The text is cut to size - 1 characters
// and always NUL-terminated (size 0 writes nothing); the result is its length.
uint32_t ReadProfileString(const char* section, const char* key, const char* fallback,
                           char* buffer, uint32_t size, const char* path);
// The integer of the value's leading decimal digits with their sign, or
// `fallback` when the key is missing or its value empty.
int32_t ReadProfileInt(const char* section, const char* key, int32_t fallback, const char* path);

// Milliseconds since an arbitrary start, as an unsigned 32-bit count that
// wraps about every 49.7 days; differences taken modulo 2^32 stay right
// across the wrap.
uint32_t TickCountMs();
// Suspends the calling thread.
void SleepMs(uint32_t ms);

// Local broken-down time, as the log writes it.
struct LocalTime {
    int year;    // in full, e.g. 2021
    int month;   // 1..12
    int day;     // 1..31
    int hour;    // 0..23
    int minute;  // 0..59
    int second;  // 0..60
};
// The current local time; false when the clock cannot be converted.
bool CurrentLocalTime(LocalTime& out);

}  // namespace tolveav::platform

namespace tolveav::platform {

// A TCP client connection with read-idle and send-idle limits. Each scan or
// version query owns one; clients share nothing but, on Windows, Winsock,
// which the first connect starts for the process.
class TcpClient {
public:
    TcpClient();
    ~TcpClient();  // closes a connection still open, without waiting
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    // Connects to host (a name, an IPv4 or an IPv6 address) and port, trying
    // the host's addresses in turn, all within timeoutMs. On failure the
    // client stays unconnected, ready for another attempt, and LastError()
    // says what failed and why.
    bool Connect(const char* host, uint16_t port, uint32_t timeoutMs);

    // A send fails when it can hand no byte to the connection for this long.
    void SetSendIdleLimit(uint32_t ms);
    // A read fails when no byte arrives for this long.
    void SetReadIdleLimit(uint32_t ms);

    struct Slice {
        const void* data;
        size_t size;
    };
    // Sends every byte of the slices, in order, or fails: the send-idle limit
    // passed, or the connection ended or broke. Slices go out together where
    // the system allows (one gathered send), so a short slice followed by a
    // long one costs no extra round trip.
    bool Send(const Slice* slices, size_t count);
    bool Send(const void* data, size_t size) {
        Slice slice{data, size};
        return Send(&slice, 1);
    }

    // Reads until a byte of value `terminator` arrives and appends the bytes
    // before it to out; anything after it is ignored. Fails, appending
    // nothing, when the read-idle limit passes, the connection ends or breaks
    // first, or more than maxLength bytes arrive without the terminator.
    bool ReceiveUntilByte(unsigned char terminator, std::string& out, size_t maxLength);

    // Ends the connection: stops sending, waits at most waitMs for the peer to
    // close its side, then releases the socket. Does nothing when unconnected.
    void Close(uint32_t waitMs);

    bool IsConnected() const;

    // What the last failed operation did and why, with its endpoint, e.g.
    // "connect 127.0.0.1:3313: Connection refused". Empty before any failure.
    const char* LastError() const { return lastError_; }

private:
    intptr_t socket_;  // the system's socket handle; -1 when unconnected
    uint32_t sendIdleMs_ = 0;  // 0: no limit
    uint32_t readIdleMs_ = 0;  // 0: no limit
    char endpoint_[300] = "";  // "host:port" of the connection, for error texts
    char lastError_[512] = "";
};

}  // namespace tolveav::platform
