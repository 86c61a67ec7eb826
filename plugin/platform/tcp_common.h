// What the two TCP client implementations share: the time left of a limit,
// the error texts, the walk over the caller's slices as bytes go out, and the
// reply collected up to its terminator. Only tcp_posix.cpp and tcp_win32.cpp
// include it.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform.h"

namespace tolveav::platform::tcp {

using Clock = std::chrono::steady_clock;

// Longest host name that is worth resolving; DNS names stop at 253.
constexpr size_t kMaxHostLength = 255;
// Bytes read per receive call; also the most that a receive holds beyond maxLength.
constexpr size_t kReadBlock = 4096;

inline uint64_t ElapsedMs(Clock::time_point since) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
    return elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count());
}

// Milliseconds left of a limit that started at `since`: -1 for no limit (0),
// 0 once it has passed.
inline int RemainingMs(uint32_t limitMs, Clock::time_point since) {
    if (limitMs == 0) return -1;
    uint64_t elapsed = ElapsedMs(since);
    if (elapsed >= limitMs) return 0;
    return static_cast<int>(std::min<uint64_t>(limitMs - elapsed, INT_MAX));
}

inline void SetError(char (&buffer)[512], const char* operation, const char* endpoint,
                     const char* reason) {
    std::snprintf(buffer, sizeof buffer, "%s %s: %s", operation, endpoint, reason);
}

// "<operation> <endpoint>: <what> <ms> ms", for the limits that pass.
inline void SetLimitError(char (&buffer)[512], const char* operation, const char* endpoint,
                          const char* what, uint32_t ms) {
    char reason[96];
    std::snprintf(reason, sizeof reason, "%s %u ms", what, static_cast<unsigned>(ms));
    SetError(buffer, operation, endpoint, reason);
}

inline void SetTooLongError(char (&buffer)[512], const char* endpoint, size_t maxLength) {
    char reason[96];
    std::snprintf(reason, sizeof reason, "reply longer than %lu bytes", static_cast<unsigned long>(maxLength));
    SetError(buffer, "receive from", endpoint, reason);
}

// Forms "host:port" for the error texts (an IPv6 address in brackets, so
// that the port stays readable) and checks what a connect needs before any
// name lookup; false, with lastError set, when the target cannot be valid.
inline bool PrepareTarget(const char*& host, uint16_t port, char (&endpoint)[300],
                          char (&shownHost)[kMaxHostLength + 1], char (&lastError)[512]) {
    if (host == nullptr) host = "";
    size_t hostLength = strnlen(host, kMaxHostLength + 1);
    bool bracket = std::memchr(host, ':', hostLength) != nullptr;
    std::snprintf(endpoint, sizeof endpoint, "%s%.*s%s:%u", bracket ? "[" : "",
                  static_cast<int>(std::min(hostLength, kMaxHostLength)), host, bracket ? "]" : "",
                  static_cast<unsigned>(port));
    std::snprintf(shownHost, sizeof shownHost, "%.*s", static_cast<int>(kMaxHostLength), host);
    if (hostLength == 0) {
        SetError(lastError, "resolve", "\"\"", "no host name given");
        return false;
    }
    if (hostLength > kMaxHostLength) {
        SetError(lastError, "resolve", shownHost, "host name too long");
        return false;
    }
    if (port == 0) {
        SetError(lastError, "connect", endpoint, "port 0 is not valid");
        return false;
    }
    return true;
}

// The caller's slices as bytes go out: where the unsent bytes begin.
class SliceCursor {
public:
    SliceCursor(const TcpClient::Slice* slices, size_t count)
        : slices_(slices), count_(slices != nullptr ? count : 0) {}

    // True once every byte has gone out.
    bool Done() {
        while (index_ < count_ && offset_ >= slices_[index_].size) {
            ++index_;
            offset_ = 0;
        }
        return index_ == count_;
    }

    // Hands the unsent bytes of up to `most` slices, in order, to
    // add(data, size), which returns false to stop early; gives the number
    // handed over.
    template <typename Add>
    size_t Gather(size_t most, Add add) const {
        size_t used = 0;
        for (size_t i = index_; i < count_ && used < most; ++i) {
            size_t skip = i == index_ ? offset_ : 0;
            if (slices_[i].size <= skip) continue;
            ++used;
            if (!add(static_cast<const char*>(slices_[i].data) + skip, slices_[i].size - skip)) break;
        }
        return used;
    }

    // Moves past `sent` bytes that went out.
    void Advance(size_t sent) {
        while (sent > 0) {
            size_t inSlice = slices_[index_].size - offset_;
            if (sent < inSlice) {
                offset_ += sent;
                return;
            }
            sent -= inSlice;
            ++index_;
            offset_ = 0;
        }
    }

private:
    const TcpClient::Slice* slices_;
    size_t count_;
    size_t index_ = 0;   // first slice with bytes left
    size_t offset_ = 0;  // bytes of slices_[index_] already sent
};

enum class Collected { kMore, kComplete, kTooLong };

// Adds a received block to the reply: the bytes before the terminator, if
// the block holds one, else all of them, as long as the reply stays within
// maxLength.
inline Collected CollectBlock(std::string& reply, const char* block, size_t size,
                              unsigned char terminator, size_t maxLength) {
    const void* end = std::memchr(block, terminator, size);
    size_t before = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - block) : size;
    if (before > maxLength - reply.size()) return Collected::kTooLong;
    reply.append(block, before);
    return end != nullptr ? Collected::kComplete : Collected::kMore;
}

}  // namespace tolveav::platform::tcp
