#include "avclient.h"

#include <cstring>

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

void StoreBigEndian(uint32_t value, unsigned char (&cell)[4]) {
    cell[0] = static_cast<unsigned char>(value >> 24);
    cell[1] = static_cast<unsigned char>(value >> 16);
    cell[2] = static_cast<unsigned char>(value >> 8);
    cell[3] = static_cast<unsigned char>(value);
}

// Sends the command, the chunks and the terminator; false at the first send
// that fails.
bool SendStream(TcpClient& client, bool encrypt, const ScanRequest& request) {
    if (!client.Send(protocol::kInstream, sizeof protocol::kInstream)) return false;
    unsigned char chunk[protocol::kChunkSize];
    unsigned char length[4];
    for (uint32_t offset = 0; offset < request.size;) {
        uint32_t n = request.size - offset;
        if (n > protocol::kChunkSize) n = protocol::kChunkSize;
        // The transform works on a copy: the host's bytes are never written.
        memcpy(chunk, request.data + offset, n);
        if (encrypt) {
            for (uint32_t i = 0; i < n; ++i) chunk[i] = static_cast<unsigned char>(chunk[i] - protocol::kTransformValue);
        }
        StoreBigEndian(n, length);
        const TcpClient::Slice slices[] = {{length, sizeof length}, {chunk, n}};
        if (!client.Send(slices, 2)) return false;
        offset += n;
    }
    static const unsigned char kTerminator[4] = {0, 0, 0, 0};
    return client.Send(kTerminator, sizeof kTerminator);
}

void WriteFind(const ScanRequest& request, std::string_view threat, ScanResult* result) {
    result->infected = 1;
    CopyBounded(result->details, kDetailsNameSize, request.name);
    std::string name(threat);
    CopyBounded(result->details + kDetailsThreatOffset, kDetailsThreatSize, name.c_str());
}

}  // namespace

bool ConnectionPass(TcpClient& client, const ServerList& servers) {
    for (const ServerEntry& entry : servers) {
        if (client.Connect(entry.host.c_str(), entry.port, kScanConnectTimeoutMs)) return true;
    }
    WriteLogLinef(msg::kCouldNotConnect, client.LastError());
    return false;
}

uint32_t SystemCycleServices::TickCount() { return platform::TickCountMs(); }
void SystemCycleServices::Sleep(uint32_t ms) { platform::SleepMs(ms); }
bool SystemCycleServices::Pass(TcpClient& client) { return ConnectionPass(client, servers_); }
uint32_t SystemCycleServices::FindServiceProcess() { return tolveav::FindServiceProcess(); }
void SystemCycleServices::StopServiceProcess() { tolveav::StopServiceProcess(); }
void SystemCycleServices::StartServiceProcess() { tolveav::StartServiceProcess(baseDirectory_); }

namespace {

// One call's walk through the cycle. Periods are measured in whole seconds
// from a tick reading, with unsigned 32-bit arithmetic that stays right
// across the tick counter's wrap.
class Cycle {
public:
    Cycle(TcpClient& client, const ScannerSettings& settings, CycleServices& services)
        : client_(client), settings_(settings), services_(services) {}

    bool Run() {
        enum class State { kProcessCheck, kPass, kPeriodCheck, kRestartBegin, kEndWait, kEndCheck, kStartWait, kStartCheck };
        callStart_ = services_.TickCount();
        periodStart_ = callStart_;
        periodLimit_ = static_cast<uint32_t>(settings_.connectwait);
        State state = State::kProcessCheck;
        for (;;) {
            switch (state) {
                case State::kProcessCheck:
                    if (SeenRunning()) {
                        state = State::kPass;
                    } else {
                        WriteLogLine(msg::kDaemonNotRunning);
                        state = State::kRestartBegin;
                    }
                    break;
                case State::kPass:
                    if (services_.Pass(client_)) return true;
                    state = State::kPeriodCheck;
                    break;
                case State::kPeriodCheck: {
                    uint32_t now = services_.TickCount();
                    if (PastBound(now)) return GiveUp();
                    state = (now - periodStart_) / 1000u <= periodLimit_ ? State::kPass : State::kRestartBegin;
                    break;
                }
                case State::kRestartBegin: {
                    uint32_t now = services_.TickCount();
                    if (restarts_ == kMaxRestartsPerCall || PastBound(now)) return GiveUp();
                    ++restarts_;
                    periodStart_ = now;
                    periodLimit_ = static_cast<uint32_t>(settings_.startwait);
                    if (!settings_.autorestart) {
                        services_.Sleep(kRestartPauseMs);
                        state = State::kProcessCheck;
                    } else {
                        WriteLogLine(msg::kRestarting);
                        services_.StopServiceProcess();
                        state = State::kEndWait;
                    }
                    break;
                }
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

    bool GiveUp() {
        WriteLogLine(msg::kPermanentError);
        return false;
    }

    TcpClient& client_;
    const ScannerSettings& settings_;
    CycleServices& services_;
    uint32_t callStart_ = 0;
    uint32_t periodStart_ = 0;
    uint32_t periodLimit_ = 0;
    int restarts_ = 0;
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
    FormatBounded(buffer, static_cast<size_t>(size) - 1, msg::kVersionText, kPluginVersion, engine);
}



}  // namespace tolveav
