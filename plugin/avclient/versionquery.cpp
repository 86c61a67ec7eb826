/*
 * Builds the host's version text. QueryVersion asks the first server over one connection and turns
 * the reply into an engine line with EngineText, which splits it with SplitVersionReply.
 * WriteVersionText then formats that line after the plug-in's own version. With no server, or a
 * failed connect or send, the line stays the unknown-engine message; a failed read gives the error
 * message with the client's last error.
 */
#include "avclient/versionquery.h"

#include "avclient/limits.h"
#include "boundedtext.h"
#include "messages.h"
#include "platform/tcpclient.h"
#include "protocol.h"

namespace tolveav {

using platform::TcpClient;

std::vector<std::string> SplitVersionReply(std::string_view reply) {
    std::vector<std::string> parts;
    if (reply.empty()) return parts;
    parts.emplace_back();
    bool escaped = false;
    bool quoted = false;
    // For example, a/"b/c"/d gives three parts: a, "b/c" and d. A trailing slash gives an empty
    // last part.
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
    // Only a reply of exactly three parts is reformatted, from its second and third parts; any
    // other reply is shown whole.
    if (parts.size() == 3) {
        FormatBounded(text, sizeof text, msg::kEngineDatabase, parts[1].c_str(), parts[2].c_str());
    } else {
        // Copied because a string_view need not end in a NUL, which CopyBounded's C string needs.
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
            // sizeof includes the command's closing NUL, so the NUL is sent too.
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
    // Checked again here because callers may reach this function directly.
    if (size <= 1) return;
    // The bound is size - 1, so the buffer's last byte is never written.
    FormatBounded(buffer, static_cast<size_t>(size) - 1, msg::kVersionText, kPluginVersion, engine);
}

}  // namespace tolveav
