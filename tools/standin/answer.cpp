// How the stand-in service answers: as clamd does, with the reply and its
// NUL and an orderly end, or in one of the ways asked for that a client must
// survive: no NUL, a NUL alone, the reply before the stream, silence, one
// byte then silence, or a reply that never ends. (Closing at once, never
// reading and a reset come before any answer, in connection.cpp.)
#include <chrono>
#include <string>

#include "connection.h"
#include "protocol.h"

namespace tolveav::standin {

void Connection::Answer(const std::string& reply) {
    switch (config_.mode) {
        case Mode::Normal:
            sys::SendAll(socket_, reply.c_str(), reply.size() + 1);
            break;
        case Mode::NoNul:
            sys::SendAll(socket_, reply.data(), reply.size());
            break;
        case Mode::NulOnly:
            sys::SendAll(socket_, "", 1);
            break;
        case Mode::Early:
            // The reply went out before the stream; only a command other
            // than zINSTREAM still gets its answer here.
            if (command_ != protocol::kInstream) sys::SendAll(socket_, reply.c_str(), reply.size() + 1);
            break;
        case Mode::Silent:
            DrainUntilClosed();
            return;
        case Mode::ByteThenSilence:
            sys::SendAll(socket_, reply.empty() ? "x" : reply.data(), 1);
            DrainUntilClosed();
            return;
        case Mode::Endless: {
            std::string text;
            for (char c : reply)
                if (c != 0) text += c;
            if (text.empty()) text = "x";
            while (text.size() < 4096) text += text;
            while (sys::SendAll(socket_, text.data(), text.size())) {
            }
            return;
        }
        default:
            break;
    }
    EndGracefully();
}

void Connection::DrainUntilClosed() {
    unsigned char buffer[4096];
    while (sys::Receive(socket_, buffer, sizeof buffer) > 0) {
    }
}

// Closing with unread bytes queued would reset the connection and could
// cost the client the reply, so the rest is read for a short while first.
void Connection::EndGracefully() {
    sys::ShutdownSend(socket_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    unsigned char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        if (sys::Receive(socket_, buffer, sizeof buffer, static_cast<int>(left.count())) <= 0) return;
    }
}

}  // namespace tolveav::standin
