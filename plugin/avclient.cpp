#include "avclient.h"

#include <cstring>
#include <memory>
#include <new>

#include "avservice.h"
#include "boundedtext.h"
#include "messages.h"
#include "protocol.h"
#include "scanlog.h"

namespace tolveav {
namespace {

using platform::TcpClient;
using scanlog::WriteLogLine;
using scanlog::WriteLogLinef;

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The 4-byte big-endian length cell in front of a chunk.
void StoreBigEndian(uint32_t value, unsigned char* cell) {
    cell[0] = static_cast<unsigned char>(value >> 24);
    cell[1] = static_cast<unsigned char>(value >> 16);
    cell[2] = static_cast<unsigned char>(value >> 8);
    cell[3] = static_cast<unsigned char>(value);
}

constexpr size_t kLengthSize = 4;
const unsigned char kTerminator[kLengthSize] = {0, 0, 0, 0};
// Every chunk but the last has the full size, so one cell serves them all.
const unsigned char kFullChunkLength[kLengthSize] = {
    static_cast<unsigned char>(protocol::kChunkSize >> 24), static_cast<unsigned char>(protocol::kChunkSize >> 16),
    static_cast<unsigned char>(protocol::kChunkSize >> 8), static_cast<unsigned char>(protocol::kChunkSize)};

// Chunks handed to the connection in one gathered send. One send per chunk
// costs a system call, and on loopback a wake-up of the service, for every
// 8 KiB, which halves the throughput. Straight from the host's bytes a batch
// is 128 chunks (1 MiB) of slices; a transformed batch is copied first, into
// a buffer of 64 chunks (512 KiB), which stays in the processor's cache
// between the transform and the system's copy (measured best of 8 to 128).
constexpr uint32_t kDirectBatchChunks = 128;
constexpr uint32_t kTransformBatchChunks = 64;
constexpr size_t kTransformBatchBytes = kTransformBatchChunks * (kLengthSize + protocol::kChunkSize);

// Writes each byte reduced by the transform value, a machine word of bytes
// at a time, four words to a step: with the top bit of every byte set first,
// no borrow crosses into the next byte, and the top bits are put right
// afterwards.
void Transform(const unsigned char* in, unsigned char* out, size_t size) {
    static_assert(protocol::kTransformValue < 0x80, "the borrow-free subtraction needs a value below 0x80");
    using Word = size_t;
    constexpr Word kOnes = ~Word{0} / 0xFF;  // 0x0101...01
    constexpr Word kTopBits = kOnes * 0x80;
    constexpr Word kValues = kOnes * protocol::kTransformValue;
    constexpr size_t kStep = 4 * sizeof(Word);
    size_t i = 0;
    for (; i + kStep <= size; i += kStep) {
        Word words[4];
        memcpy(words, in + i, sizeof words);
        for (Word& word : words) word = ((word | kTopBits) - kValues) ^ (~word & kTopBits);
        memcpy(out + i, words, sizeof words);
    }
    for (; i < size; ++i) out[i] = static_cast<unsigned char>(in[i] - protocol::kTransformValue);
}

// Encrypt off: the chunks go straight from the host's bytes, each batch one
// gathered send of length cells and chunk pointers. The command rides with
// the first batch and the terminator with the last, so a small item leaves
// in a single send.
bool SendDirect(TcpClient& client, const ScanRequest& request) {
    TcpClient::Slice slices[2 * kDirectBatchChunks + 2];
    unsigned char lastLength[kLengthSize];
    size_t used = 0;
    slices[used++] = {protocol::kInstream, sizeof protocol::kInstream};
    uint32_t offset = 0;
    for (;;) {
        for (uint32_t i = 0; i < kDirectBatchChunks && offset < request.size; ++i) {
            uint32_t n = request.size - offset;
            if (n > protocol::kChunkSize) n = protocol::kChunkSize;
            const unsigned char* length = kFullChunkLength;
            if (n != protocol::kChunkSize) {
                StoreBigEndian(n, lastLength);
                length = lastLength;
            }
            slices[used++] = {length, kLengthSize};
            slices[used++] = {request.data + offset, n};
            offset += n;
        }
        bool last = offset == request.size;
        if (last) slices[used++] = {kTerminator, kLengthSize};
        if (!client.Send(slices, used)) return false;
        if (last) return true;
        used = 0;
    }
}

// Encrypt on: each batch of chunks is transformed, behind its length cells,
// into one buffer and sent from there. The buffer is on the heap, sized to
// the item up to kTransformBatchBytes: the host's scanning threads may have small
// stacks. Without memory for it, a stack buffer of one chunk does the same
// work a chunk at a time, so the wire bytes never depend on the heap.
bool SendTransformed(TcpClient& client, const ScanRequest& request) {
    unsigned char oneChunk[kLengthSize + protocol::kChunkSize];
    uint64_t chunks = (uint64_t{request.size} + protocol::kChunkSize - 1) / protocol::kChunkSize;
    uint64_t needed = chunks * kLengthSize + request.size;
    std::unique_ptr<unsigned char[]> heap;
    unsigned char* batch = oneChunk;
    uint32_t batchChunks = 1;
    if (needed > sizeof oneChunk) {
        size_t capacity = needed < kTransformBatchBytes ? static_cast<size_t>(needed) : kTransformBatchBytes;
        heap.reset(new (std::nothrow) unsigned char[capacity]);
        if (heap) {
            batch = heap.get();
            batchChunks = kTransformBatchChunks;
        }
    }
    TcpClient::Slice slices[3];
    size_t used = 0;
    slices[used++] = {protocol::kInstream, sizeof protocol::kInstream};
    uint32_t offset = 0;
    for (;;) {
        size_t fill = 0;
        for (uint32_t i = 0; i < batchChunks && offset < request.size; ++i) {
            uint32_t n = request.size - offset;
            if (n > protocol::kChunkSize) n = protocol::kChunkSize;
            StoreBigEndian(n, batch + fill);
            fill += kLengthSize;
            Transform(request.data + offset, batch + fill, n);
            fill += n;
            offset += n;
        }
        if (fill > 0) slices[used++] = {batch, fill};
        bool last = offset == request.size;
        if (last) slices[used++] = {kTerminator, kLengthSize};
        if (!client.Send(slices, used)) return false;
        if (last) return true;
        used = 0;
    }
}

// Sends the command, the chunks and the terminator, in batches; false at the
// first send that fails, after which nothing more is sent.
bool SendStream(TcpClient& client, bool encrypt, const ScanRequest& request) {
    return encrypt ? SendTransformed(client, request) : SendDirect(client, request);
}

}  // namespace

void WriteFind(const ScanRequest& request, std::string_view threat, ScanResult* result) noexcept {
    CopyBounded(result->details, kDetailsNameSize, request.name);
    CopyBounded(result->details + kDetailsThreatOffset, kDetailsThreatSize, threat);
    result->infected = 1;
}

bool ConnectionPass(TcpClient& client, const ServerList& servers) {
    for (const ServerEntry& entry : servers) {
        if (client.Connect(entry.host.c_str(), entry.port, kScanConnectTimeoutMs)) return true;
    }
    WriteLogLinef(msg::kCouldNotConnect, client.LastError());
    return false;
}

RestartGate::Entry RestartGate::TryBegin(uint32_t notedGeneration) {
    if (busy_.exchange(true)) return Entry::kBusy;
    if (generation_.load() != notedGeneration) {
        busy_.store(false);
        return Entry::kDone;
    }
    return Entry::kRestart;
}

void RestartGate::End() {
    generation_.fetch_add(1);
    busy_.store(false);
}

namespace {
RestartGate g_restarts;
}  // namespace

uint32_t SystemCycleServices::TickCount() { return platform::TickCountMs(); }
void SystemCycleServices::Sleep(uint32_t ms) { platform::SleepMs(ms); }
bool SystemCycleServices::Pass(TcpClient& client) { return ConnectionPass(client, servers_); }
uint32_t SystemCycleServices::FindServiceProcess() { return LookForServiceProcess(); }
void SystemCycleServices::StopServiceProcess() { tolveav::StopServiceProcess(); }
void SystemCycleServices::StartServiceProcess() { tolveav::StartServiceProcess(baseDirectory_); }
RestartGate& SystemCycleServices::Restarts() { return g_restarts; }

namespace {

// One call's walk through the cycle. Periods are measured in whole seconds
// from a tick reading, with unsigned 32-bit arithmetic that stays right
// across the tick counter's wrap.
class Cycle {
public:
    Cycle(TcpClient& client, const ScannerSettings& settings, CycleServices& services)
        : client_(client), settings_(settings), services_(services), gate_(services.Restarts()) {}
    ~Cycle() { EndRestart(); }
    Cycle(const Cycle&) = delete;
    Cycle& operator=(const Cycle&) = delete;

    bool Run() {
        enum class State {
            kProcessCheck, kPass, kPeriodCheck, kRestartBegin, kOtherRestartWait,
            kEndWait, kEndCheck, kStartWait, kStartCheck,
        };
        callStart_ = services_.TickCount();
        periodStart_ = callStart_;
        periodLimit_ = static_cast<uint32_t>(settings_.connectwait);
        State state = State::kProcessCheck;
        for (;;) {
            switch (state) {
                case State::kProcessCheck:
                    noted_ = gate_.Generation();
                    if (SeenRunning()) {
                        state = State::kPass;
                    } else {
                        WriteLogLine(msg::kDaemonNotRunning);
                        state = State::kRestartBegin;
                    }
                    break;
                case State::kPass:
                    noted_ = gate_.Generation();
                    if (services_.Pass(client_)) return true;
                    state = State::kPeriodCheck;
                    break;
                case State::kPeriodCheck: {
                    uint32_t now = services_.TickCount();
                    if (PastBound(now)) return GiveUp();
                    if ((now - periodStart_) / 1000u <= periodLimit_) {
                        services_.Sleep(kWaitStepMs);
                        state = State::kPass;
                    } else {
                        state = State::kRestartBegin;
                    }
                    break;
                }
                case State::kRestartBegin: {
                    uint32_t now = services_.TickCount();
                    if (restarts_ == kMaxRestartsPerCall || PastBound(now)) return GiveUp();
                    ++restarts_;
                    periodStart_ = now;
                    periodLimit_ = static_cast<uint32_t>(settings_.startwait);
                    // Without `detectserver` the plug-in could see neither the
                    // service end nor when to start it again: it stops no
                    // service that it would not start again.
                    if (!settings_.autorestart || !settings_.detectserver) {
                        services_.Sleep(kRestartPauseMs);
                        state = State::kProcessCheck;
                        break;
                    }
                    switch (gate_.TryBegin(noted_)) {
                        case RestartGate::Entry::kRestart:
                            restarting_ = true;
                            WriteLogLine(msg::kRestarting);
                            services_.StopServiceProcess();
                            state = State::kEndWait;
                            break;
                        case RestartGate::Entry::kBusy:
                            state = State::kOtherRestartWait;
                            break;
                        case RestartGate::Entry::kDone:
                            state = State::kProcessCheck;
                            break;
                    }
                    break;
                }
                case State::kOtherRestartWait:
                    // Another call restarts the service: this one stops and
                    // starts nothing, and looks again once that restart has
                    // ended, whichever way. The other call's waits are bounded
                    // by `startwait`; this one's by the call's own bound.
                    if (!gate_.Busy()) {
                        state = State::kProcessCheck;
                        break;
                    }
                    WriteLogLine(msg::kWaitingForStart);
                    services_.Sleep(kWaitStepMs);
                    if (PastBound(services_.TickCount())) return GiveUp();
                    break;
                case State::kEndWait:
                    if (!SeenRunning()) {
                        state = State::kEndCheck;
                    } else if (WaitStep(msg::kWaitingForEnd, msg::kUnableToStop)) {
                        state = State::kEndCheck;
                    } else if (PastBound(services_.TickCount())) {
                        return GiveUp();
                    }
                    break;
                case State::kEndCheck:
                    if (SeenRunning()) return GiveUp();
                    services_.StartServiceProcess();
                    state = State::kStartWait;
                    break;
                case State::kStartWait:
                    if (SeenRunning()) {
                        state = State::kStartCheck;
                    } else if (WaitStep(msg::kWaitingForStart, msg::kUnableToStart)) {
                        state = State::kStartCheck;
                    } else if (PastBound(services_.TickCount())) {
                        return GiveUp();
                    }
                    break;
                case State::kStartCheck:
                    EndRestart();
                    if (!SeenRunning()) return GiveUp();
                    state = State::kProcessCheck;
                    break;
            }
        }
    }

private:
    // Every look asks afresh; with `detectserver` off the service always counts as running.
    bool SeenRunning() { return !settings_.detectserver || services_.FindServiceProcess() != 0; }

    // One 100 ms step of a wait; true when the wait has run past `startwait`
    // and gives up.
    bool WaitStep(const char* line, const char* giveUpLine) {
        WriteLogLine(line);
        uint32_t elapsed = (services_.TickCount() - periodStart_) / 1000u;
        services_.Sleep(kWaitStepMs);
        if (elapsed > static_cast<uint32_t>(settings_.startwait)) {
            WriteLogLine(giveUpLine);
            return true;
        }
        return false;
    }

    bool PastBound(uint32_t now) const { return now - callStart_ >= kMaxCallMs; }

    // Opens the gate again once this call's restart has ended, whichever way.
    void EndRestart() {
        if (!restarting_) return;
        restarting_ = false;
        gate_.End();
    }

    bool GiveUp() {
        EndRestart();
        WriteLogLine(msg::kPermanentError);
        return false;
    }

    TcpClient& client_;
    const ScannerSettings& settings_;
    CycleServices& services_;
    RestartGate& gate_;
    uint32_t callStart_ = 0;
    uint32_t periodStart_ = 0;
    uint32_t periodLimit_ = 0;
    int restarts_ = 0;
    uint32_t noted_ = 0;       // the gate's generation at the last look or pass
    bool restarting_ = false;  // this call holds the gate
};

}  // namespace

bool ObtainConnection(TcpClient& client, const ScannerSettings& settings, CycleServices& services) {
    return Cycle(client, settings, services).Run();
}

Judgement JudgeReply(std::string_view reply) {
    if (reply == protocol::kReplyClean || reply.empty()) return {Verdict::kClean, {}};
    if (!StartsWith(reply, protocol::kReplyPrefix)) return {Verdict::kUnexpected, {}};
    std::string_view rest = reply.substr(sizeof protocol::kReplyPrefix - 1);
    if (EndsWith(rest, protocol::kReplyFoundSuffix)) {
        return {Verdict::kFound, rest.substr(0, rest.size() - (sizeof protocol::kReplyFoundSuffix - 1))};
    }
    // The service could not scan the item ("stream: <reason> ERROR"): it was
    // not judged, so it must not pass as clean.
    if (EndsWith(rest, protocol::kReplyErrorSuffix)) return {Verdict::kUnexpected, {}};
    return {Verdict::kClean, {}};
}

int32_t StreamExchange(TcpClient& client, bool encrypt, const ScanRequest& request,
                       ScanResult* result, int32_t* errorCode) {
    client.SetReadIdleLimit(kIdleLimitMs);
    client.SetSendIdleLimit(kIdleLimitMs);
    WriteLogLinef(msg::kSendToServer, request.name);
    if (!SendStream(client, encrypt, request)) {
        client.Close(kCloseWaitMs);
        *errorCode = kErrorCommunicate;
        return 0;
    }
    WriteLogLinef(msg::kSentToServer, request.name);

    std::string reply;
    bool received = client.ReceiveUntilByte(0, reply, kMaxReplyLength);
    client.Close(kCloseWaitMs);
    WriteLogLinef(msg::kGotResponse, request.name, reply.c_str());
    // A reply that could not be read leaves the item unjudged: a failure, not
    // a clean verdict.
    if (!received) {
        *errorCode = kErrorCommunicate;
        return 0;
    }

    Judgement judgement = JudgeReply(reply);
    switch (judgement.verdict) {
        case Verdict::kClean:
            return 1;
        case Verdict::kFound:
            WriteFind(request, judgement.threat, result);
            return 1;
        case Verdict::kUnexpected:
            break;
    }
    WriteLogLinef(msg::kUnexpectedResponse, reply.c_str());
    *errorCode = kErrorReply;
    return 0;
}

int32_t ScanItem(const ScannerSettings& settings, const ScanRequest& request, ScanResult* result,
                 int32_t* errorCode, CycleServices& services) {
    TcpClient client;
    if (!ObtainConnection(client, settings, services)) {
        *errorCode = kErrorConnect;
        return 0;
    }
    return StreamExchange(client, settings.encrypt, request, result, errorCode);
}

std::vector<std::string> SplitVersionReply(std::string_view reply) {
    std::vector<std::string> parts;
    if (reply.empty()) return parts;
    parts.emplace_back();
    bool escaped = false;
    bool quoted = false;
    for (char c : reply) {
        if (escaped) {
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == '/') {
            parts.emplace_back();
            continue;
        }
        parts.back().push_back(c);
    }
    return parts;
}

std::string EngineText(std::string_view reply) {
    char text[kMessageSize];
    std::vector<std::string> parts = SplitVersionReply(reply);
    if (parts.size() == 3) {
        FormatBounded(text, sizeof text, msg::kEngineDatabase, parts[1].c_str(), parts[2].c_str());
    } else {
        std::string whole(reply);
        CopyBounded(text, sizeof text, whole.c_str());
    }
    return text;
}

void QueryVersion(const ServerList& servers, char* buffer, int32_t size) {
    // Nothing may be written into a buffer of size 0 or 1 (the version text
    // never uses the buffer's last byte).
    if (size <= 1) return;
    char engine[kMessageSize];
    CopyBounded(engine, sizeof engine, msg::kEngineUnknown);
    // Without an initialisation there is no server to ask.
    if (!servers.empty()) {
        TcpClient client;
        const ServerEntry& first = servers.front();
        if (client.Connect(first.host.c_str(), first.port, kVersionConnectTimeoutMs)) {
            client.SetReadIdleLimit(kIdleLimitMs);
            client.SetSendIdleLimit(kIdleLimitMs);
            if (client.Send(protocol::kVersion, sizeof protocol::kVersion)) {
                std::string reply;
                if (client.ReceiveUntilByte(0, reply, kMaxReplyLength)) {
                    CopyBounded(engine, sizeof engine, EngineText(reply).c_str());
                } else {
                    FormatBounded(engine, sizeof engine, msg::kEngineError, client.LastError());
                }
            }
            client.Close(kCloseWaitMs);
        }
    }
    WriteVersionText(engine, buffer, size);
}

void WriteVersionText(const char* engine, char* buffer, int32_t size) {
    if (size <= 1) return;
    FormatBounded(buffer, static_cast<size_t>(size) - 1, msg::kVersionText, kPluginVersion, engine);
}



}  // namespace tolveav
