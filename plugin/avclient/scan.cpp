/*
 * Scans one item for the host. ScanItem gets a connected client from the retry and restart cycle,
 * then StreamExchange sends the item, reads the service's NUL-ended reply and closes the
 * connection. JudgeReply then sorts the reply: a clean or found verdict returns 1, with WriteFind
 * filling the result for a find. A failed connection, send or read, or an unexpected reply,
 * returns 0 with errorCode set to the matching error. Once a connection is obtained, it is closed
 * on every path.
 */
#include "avclient/scan.h"

#include <string>

#include "avclient/limits.h"
#include "avclient/stream.h"
#include "boundedtext.h"
#include "messages.h"
#include "protocol.h"
#include "scanlog.h"

namespace tolveav {
namespace {

using platform::TcpClient;
using scanlog::WriteLogLinef;

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

void WriteFind(const ScanRequest& request, std::string_view threat, ScanResult* result) noexcept {
    CopyBounded(result->details, kDetailsNameSize, request.name);
    CopyBounded(result->details + kDetailsThreatOffset, kDetailsThreatSize, threat);
    result->infected = 1;
}

Judgement JudgeReply(std::string_view reply) {
    // The exact clean reply and an empty reply both count as clean; any other reply must begin
    // with the prefix to be judged at all.
    if (reply == protocol::kReplyClean || reply.empty()) return {Verdict::kClean, {}};
    if (!StartsWith(reply, protocol::kReplyPrefix)) return {Verdict::kUnexpected, {}};
    // sizeof counts the constant's closing NUL, hence the - 1 here and for the suffix below.
    std::string_view rest = reply.substr(sizeof protocol::kReplyPrefix - 1);
    if (EndsWith(rest, protocol::kReplyFoundSuffix)) {
        // The threat is a view into reply, so it is only valid while the caller's string lives.
        return {Verdict::kFound, rest.substr(0, rest.size() - (sizeof protocol::kReplyFoundSuffix - 1))};
    }
    // The service could not scan the item ("stream: <reason> ERROR"): it was
    // not judged, so it must not pass as clean.
    if (EndsWith(rest, protocol::kReplyErrorSuffix)) return {Verdict::kUnexpected, {}};
    // Text after the prefix that ends in neither suffix is taken as clean.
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
    // Reads up to the NUL byte, at most kMaxReplyLength bytes; the connection is closed before the
    // reply is judged.
    bool received = client.ReceiveUntilByte(0, reply, kMaxReplyLength);
    client.Close(kCloseWaitMs);
    // Logged even when the read failed, with whatever part of the reply arrived.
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
            // reply is still alive here, so the threat view it backs is valid for the copy.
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
    // The cycle has already logged the permanent error; only the error code is left to set.
    if (!ObtainConnection(client, settings, services)) {
        *errorCode = kErrorConnect;
        return 0;
    }
    return StreamExchange(client, settings.encrypt, request, result, errorCode);
}

}  // namespace tolveav
