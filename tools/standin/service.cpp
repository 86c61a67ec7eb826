// tolveav.exe: a stand-in for the AV service, for tests and the demo. It
// speaks clamd's "zINSTREAM" and "zVERSION", finds two test signatures, and can
// misbehave on purpose so that the plug-in's error paths can be exercised.
// Settings come from tolveav.cfg in the working folder, then from key=value
// arguments; config.h names the keys. This file listens and hands each
// connection to a thread of its own (connection.cpp).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "config.h"
#include "connection.h"
#include "file.h"
#include "settingsfile.h"
#include "sys/sockets.h"
#include "sys/system.h"

namespace {

namespace standin = tolveav::standin;
namespace sys = tolveav::sys;

void Serve(const standin::Config& config, sys::Socket socket) {
    // A failure on one connection (memory, say) must not end the service.
    try {
        standin::Connection(config, std::move(socket)).Run();
    } catch (...) {
    }
}

bool WritePortFile(const std::string& path, uint16_t port) {
    std::string temporary = path + ".tmp";
    {
        standin::File file(std::fopen(temporary.c_str(), "wb"));
        if (!file) return false;
        if (std::fprintf(file.get(), "%u\n", static_cast<unsigned>(port)) < 0) return false;
        if (std::fclose(file.release()) != 0) return false;
    }
    return sys::RenameReplacing(temporary, path);
}

}  // namespace

int main(int argc, char** argv) {
    static standin::Config config;  // Shared with the connection threads for the process's life.
    std::string error;
    auto apply = [&error](const std::string& line) { return standin::ApplyLine(config, line, error); };
    if (!standin::ForEachSettingLine("tolveav.cfg", 64 * 1024, apply)) {
        std::fprintf(stderr, "tolveav: tolveav.cfg: %s\n", error.c_str());
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        if (!standin::ApplyLine(config, argv[i], error)) {
            std::fprintf(stderr, "tolveav: %s\n", error.c_str());
            return 2;
        }
    }
    if (!sys::StartSockets(error)) {
        std::fprintf(stderr, "tolveav: %s\n", error.c_str());
        return 1;
    }
    if (config.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(config.delayMs));

    uint16_t port = 0;
    sys::Socket listener = sys::Listen(config.bind, config.port, port, error);
    if (!listener.valid()) {
        std::fprintf(stderr, "tolveav: %s\n", error.c_str());
        return 1;
    }
    if (!config.portFile.empty() && !WritePortFile(config.portFile, port)) {
        std::fprintf(stderr, "tolveav: cannot write the port file %s\n", config.portFile.c_str());
        return 1;
    }
    for (;;) {
        sys::Socket connection = sys::Accept(listener);
        if (!connection.valid()) {
            // Out of descriptors, for instance; try again shortly.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        try {
            std::thread(Serve, std::cref(config), std::move(connection)).detach();
        } catch (...) {
            // No thread: the connection closes when its socket goes.
        }
    }
}
