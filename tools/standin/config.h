// The stand-in service's settings: what tolveav.cfg and the arguments set,
// and how their lines are read.
#pragma once

#include <cstdint>
#include <string>

namespace tolveav::standin {

// How the service answers: as clamd does, or in one of the ways that a
// client must survive (see answer.cpp).
enum class Mode { Normal, Silent, NoNul, NulOnly, Reset, NeverRead, Early, ByteThenSilence, Endless, Close };

struct Config {
    uint16_t port = 3313;
    std::string bind = "127.0.0.1";
    std::string portFile;
    unsigned long delayMs = 0;
    bool encrypt = false;
    std::string version = "TOLVEAV 0.9.1/27131/Sat Dec 12 08:00:00 2026";
    bool fixedReply = false;
    std::string reply;
    std::string record;
    Mode mode = Mode::Normal;
    std::string log;
};

// Applies one key=value line; a CR at its end, an empty line and a comment
// line (# or ;) change nothing. False, with error saying why, for an unknown
// key or a bad value. The keys: port, bind (127.0.0.1 or ::1), portfile,
// delay (ms before listening), encrypt, version, reply (with \n, \r, \t,
// \\ and \xHH), record, mode, log.
bool ApplyLine(Config& config, std::string line, std::string& error);

}  // namespace tolveav::standin
