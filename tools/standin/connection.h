// One connection to the stand-in service: the command, the stream of
// zINSTREAM with its signatures found across chunk boundaries, and the
// answer, as clamd gives it or misbehaving as the settings ask
// (answer.cpp). A line per connection goes to the log file, if one is set.
#pragma once

#include <memory>
#include <string>

#include "config.h"
#include "detector.h"
#include "reader.h"
#include "sys/sockets.h"

namespace tolveav::standin {

class Connection {
public:
    Connection(const Config& config, sys::Socket socket) : config_(config), socket_(std::move(socket)) {}

    void Run();

private:
    enum class Stream { Complete, TooLarge, Broken, WasReset };

    void Serve();
    // The command up to its NUL; false when the connection ended first.
    // A command without a NUL in its first bytes counts as unknown.
    bool ReadCommand(bool& terminated);
    Stream ReadStream(Detector& detector);

    // In answer.cpp.
    void Answer(const std::string& reply);
    void DrainUntilClosed();
    void EndGracefully();

    const Config& config_;
    sys::Socket socket_;
    std::unique_ptr<Reader> reader_;
    std::string command_;
    std::string outcome_;
};

}  // namespace tolveav::standin
