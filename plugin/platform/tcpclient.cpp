// The TCP client, written once for every system: connecting within a time
// limit over the host's addresses, the walk over a gathered send's slices,
// the idle limits of sends and reads, the reply up to its terminator, the
// bounded close and the error texts. The system's own calls are in socket.h.
#include "tcpclient.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "socket.h"

namespace tolveav::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Longest host name that is worth resolving; DNS names stop at 253.
constexpr size_t kMaxHostLength = 255;
// Bytes read per receive call; also the most that a receive holds beyond maxLength.
constexpr size_t kReadBlock = 4096;
// Room for a port number as text.
constexpr size_t kPortTextSize = 8;
// Room for a reason that the client words itself, such as a passed limit.
constexpr size_t kOwnReasonSize = 96;

static_assert(sock::kNoHandle == -1, "TcpClient documents -1 as its unconnected handle");

uint64_t ElapsedMs(Clock::time_point since) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
    return elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count());
}

// Milliseconds left of a limit that started at `since`: -1 for no limit (0),
// 0 once it has passed.
int RemainingMs(uint32_t limitMs, Clock::time_point since) {
    if (limitMs == 0) return -1;
    uint64_t elapsed = ElapsedMs(since);
    if (elapsed >= limitMs) return 0;
    return static_cast<int>(std::min<uint64_t>(limitMs - elapsed, INT_MAX));
}

// "<operation> <endpoint>: <reason>", the form of every error text, cut to
// the buffer; a format that fails leaves it empty.
template <size_t N>
void SetError(char (&buffer)[N], const char* operation, const char* endpoint, const char* reason) {
    if (std::snprintf(buffer, N, "%s %s: %s", operation, endpoint, reason) < 0) buffer[0] = '\0';
}

template <size_t N>
void SetSystemError(char (&buffer)[N], const char* operation, const char* endpoint, int error) {
    char reason[sock::kReasonSize];
    sock::ErrorText(error, reason);
    SetError(buffer, operation, endpoint, reason);
}

// "<operation> <endpoint>: <what> <ms> ms", for the limits that pass.
template <size_t N>
void SetLimitError(char (&buffer)[N], const char* operation, const char* endpoint,
                   const char* what, uint32_t ms) {
    char reason[kOwnReasonSize];
    std::snprintf(reason, sizeof reason, "%s %u ms", what, static_cast<unsigned>(ms));
    SetError(buffer, operation, endpoint, reason);
}

// Forms "host:port" for the error texts (an IPv6 address in brackets, so
// that the port stays readable) and checks what a connect needs before any
// name lookup; false, with lastError set, when the target cannot be valid.
template <size_t E, size_t N>
bool PrepareTarget(const char*& host, uint16_t port, char (&endpoint)[E],
                   char (&shownHost)[kMaxHostLength + 1], char (&lastError)[N]) {
    if (host == nullptr) host = "";
    size_t hostLength = strnlen(host, kMaxHostLength + 1);
    bool bracket = std::memchr(host, ':', hostLength) != nullptr;
    std::snprintf(endpoint, E, "%s%.*s%s:%u", bracket ? "[" : "",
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

// The socket of one connect attempt, closed unless the attempt keeps it.
class AttemptSocket {
public:
    explicit AttemptSocket(sock::Handle handle) : handle_(handle) {}
    ~AttemptSocket() {
        if (handle_ != sock::kNoHandle) sock::Close(handle_);
    }
    AttemptSocket(const AttemptSocket&) = delete;
    AttemptSocket& operator=(const AttemptSocket&) = delete;

    sock::Handle handle() const { return handle_; }
    sock::Handle Keep() {
        sock::Handle kept = handle_;
        handle_ = sock::kNoHandle;
        return kept;
    }

private:
    sock::Handle handle_;
};

// The resolver's list of a host's addresses, freed once the connect is over.
struct AddressesFree {
    void operator()(sock::Address* first) const { sock::FreeAddresses(first); }
};
using AddressList = std::unique_ptr<sock::Address, AddressesFree>;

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

    // Fills parts with the unsent bytes of up to `most` slices, in order,
    // passing over empty ones; gives the number filled.
    size_t Gather(TcpClient::Slice* parts, size_t most) const {
        size_t used = 0;
        for (size_t i = index_; i < count_ && used < most; ++i) {
            size_t skip = i == index_ ? offset_ : 0;
            if (slices_[i].size <= skip) continue;
            parts[used++] = {static_cast<const char*>(slices_[i].data) + skip, slices_[i].size - skip};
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
Collected CollectBlock(std::string& reply, const char* block, size_t size,
                       unsigned char terminator, size_t maxLength) {
    const void* end = std::memchr(block, terminator, size);
    size_t before = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - block) : size;
    if (before > maxLength - reply.size()) return Collected::kTooLong;
    reply.append(block, before);
    return end != nullptr ? Collected::kComplete : Collected::kMore;
}

// The idle limit of a send or a read, and how its failures read.
struct IdleLimit {
    sock::Readiness readiness;
    uint32_t ms;            // 0: no limit
    const char* operation;  // "send to", "receive from"
    const char* passed;     // what the error says when the limit passes
};

// After a call that would have blocked: waits for the socket within what is
// left of the idle limit since the last progress. False, with lastError
// set, when the wait fails or the limit passes.
template <size_t N>
bool AwaitProgress(sock::Handle handle, const IdleLimit& limit, Clock::time_point lastProgress,
                   const char* endpoint, char (&lastError)[N]) {
    int error = 0;
    switch (sock::Wait(handle, limit.readiness, RemainingMs(limit.ms, lastProgress), error)) {
    case sock::Waited::kReady:
        return true;
    case sock::Waited::kTimedOut:
        SetLimitError(lastError, limit.operation, endpoint, limit.passed, limit.ms);
        return false;
    case sock::Waited::kFailed:
        break;
    }
    SetSystemError(lastError, limit.operation, endpoint, error);
    return false;
}

}  // namespace

TcpClient::TcpClient() : socket_(sock::kNoHandle) {}

TcpClient::~TcpClient() {
    if (socket_ != sock::kNoHandle) sock::Close(socket_);
}

bool TcpClient::Connect(const char* host, uint16_t port, uint32_t timeoutMs) {
    // A new connection replaces one still open, which closes without waiting.
    if (socket_ != sock::kNoHandle) {
        sock::Close(socket_);
        socket_ = sock::kNoHandle;
    }
    char shownHost[kMaxHostLength + 1];
    bool valid = PrepareTarget(host, port, endpoint_, shownHost, lastError_);
    // The endpoint is formed first, so that this error can name it.
    const char* notStarted = nullptr;
    if (!sock::Start(notStarted)) {
        SetError(lastError_, "connect", endpoint_, notStarted);
        return false;
    }
    if (!valid) return false;

    // As with the idle limits, a timeout of 0 sets no limit of our own.
    Clock::time_point start = Clock::now();
    char portText[kPortTextSize];
    std::snprintf(portText, sizeof portText, "%u", static_cast<unsigned>(port));
    sock::Address* first = nullptr;
    char reason[sock::kReasonSize];
    if (!sock::Resolve(host, portText, first, reason)) {
        SetError(lastError_, "resolve", shownHost, reason);
        return false;
    }
    AddressList addresses(first);

    // Errors of single addresses count only when no address works.
    char failure[sizeof lastError_];
    SetError(failure, "connect", endpoint_, "no address to connect to");
    for (const sock::Address* address = first; address != nullptr;
         address = sock::NextAddress(*address)) {
        if (RemainingMs(timeoutMs, start) == 0) {
            SetLimitError(failure, "connect", endpoint_, "timed out after", timeoutMs);
            break;
        }
        int error = 0;
        AttemptSocket attempt(sock::Open(*address, error));
        if (attempt.handle() == sock::kNoHandle) {
            SetSystemError(failure, "connect", endpoint_, error);
            continue;
        }
        error = sock::StartConnect(attempt.handle(), *address);
        if (error == sock::kPending) {
            sock::Waited waited = sock::Wait(attempt.handle(), sock::Readiness::kConnect,
                                             RemainingMs(timeoutMs, start), error);
            if (waited == sock::Waited::kTimedOut) {
                SetLimitError(failure, "connect", endpoint_, "timed out after", timeoutMs);
                break;  // The whole attempt has used its time.
            }
            if (waited == sock::Waited::kReady) error = sock::ConnectResult(attempt.handle());
        }
        if (error != 0) {
            SetSystemError(failure, "connect", endpoint_, error);
            continue;
        }
        socket_ = attempt.Keep();
        break;
    }
    if (socket_ == sock::kNoHandle) std::memcpy(lastError_, failure, sizeof lastError_);
    return socket_ != sock::kNoHandle;
}

void TcpClient::SetSendIdleLimit(uint32_t ms) { sendIdleMs_ = ms; }

void TcpClient::SetReadIdleLimit(uint32_t ms) { readIdleMs_ = ms; }

bool TcpClient::Send(const Slice* slices, size_t count) {
    if (socket_ == sock::kNoHandle) {
        SetError(lastError_, "send to", endpoint_, "not connected");
        return false;
    }
    const IdleLimit limit{sock::Readiness::kWrite, sendIdleMs_, "send to", "no byte could be sent for"};
    SliceCursor cursor(slices, count);
    Slice parts[sock::kMaxSlicesPerSend];
    Clock::time_point lastProgress = Clock::now();
    while (!cursor.Done()) {
        int error = 0;
        size_t sent = sock::Send(socket_, parts, cursor.Gather(parts, sock::kMaxSlicesPerSend), error);
        if (sent > 0) {
            cursor.Advance(sent);
            lastProgress = Clock::now();
            continue;
        }
        if (error == 0) {
            SetError(lastError_, "send to", endpoint_, "the connection accepts no more data");
            return false;
        }
        if (error != sock::kPending) {
            SetSystemError(lastError_, "send to", endpoint_, error);
            return false;
        }
        if (!AwaitProgress(socket_, limit, lastProgress, endpoint_, lastError_)) return false;
    }
    return true;
}

bool TcpClient::ReceiveUntilByte(unsigned char terminator, std::string& out, size_t maxLength) {
    if (socket_ == sock::kNoHandle) {
        SetError(lastError_, "receive from", endpoint_, "not connected");
        return false;
    }
    const IdleLimit limit{sock::Readiness::kRead, readIdleMs_, "receive from", "no data for"};
    std::string reply;  // bytes before the terminator, at most maxLength of them
    char block[kReadBlock];
    Clock::time_point lastProgress = Clock::now();
    for (;;) {
        int error = 0;
        size_t got = sock::Receive(socket_, block, sizeof block, error);
        if (got > 0) {
            Collected collected = CollectBlock(reply, block, got, terminator, maxLength);
            if (collected == Collected::kTooLong) {
                char reason[kOwnReasonSize];
                std::snprintf(reason, sizeof reason, "reply longer than %lu bytes",
                              static_cast<unsigned long>(maxLength));
                SetError(lastError_, "receive from", endpoint_, reason);
                return false;
            }
            if (collected == Collected::kComplete) {
                out.append(reply);
                return true;
            }
            lastProgress = Clock::now();
            continue;
        }
        if (error == 0) {
            SetError(lastError_, "receive from", endpoint_,
                     "connection closed before the end of the reply");
            return false;
        }
        if (error != sock::kPending) {
            SetSystemError(lastError_, "receive from", endpoint_, error);
            return false;
        }
        if (!AwaitProgress(socket_, limit, lastProgress, endpoint_, lastError_)) return false;
    }
}

void TcpClient::Close(uint32_t waitMs) {
    if (socket_ == sock::kNoHandle) return;
    sock::Handle handle = socket_;
    socket_ = sock::kNoHandle;
    if (sock::ShutdownSend(handle) && waitMs > 0) {
        // Drain whatever the peer still sends until its end of stream, so that
        // the close does not turn into a reset, but never past waitMs.
        Clock::time_point start = Clock::now();
        char block[kReadBlock];
        for (;;) {
            int remaining = RemainingMs(waitMs, start);
            if (remaining == 0) break;
            int error = 0;
            if (sock::Wait(handle, sock::Readiness::kRead, remaining, error) != sock::Waited::kReady) break;
            // Nothing read and nothing pending: the peer's end, or a failure.
            if (sock::Receive(handle, block, sizeof block, error) == 0 && error != sock::kPending) break;
        }
    }
    sock::Close(handle);
}

bool TcpClient::IsConnected() const { return socket_ != sock::kNoHandle; }

}  // namespace tolveav::platform
