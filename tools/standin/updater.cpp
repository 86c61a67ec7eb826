// tolveavu.exe: a stand-in for the AV service's update program. It notes each
// run in a marker file, runs for a set time and exits with a set code, so that
// tests can count runs and check how its result is handled. Settings come from
// tolveavu.cfg in the working folder, then from key=value arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "file.h"
#include "settingsfile.h"

namespace {

struct Config {
    long exitCode = 0;
    unsigned long sleepMs = 0;
    std::string marker;
};

using tolveav::standin::File;

bool ParseLong(const std::string& text, long min, long max, long& out) {
    if (text.empty() || text.size() > 11) return false;
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || value < min || value > max) return false;
    out = value;
    return true;
}

bool ApplyLine(Config& config, std::string line, std::string& error) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || line[0] == ';') return true;
    size_t equals = line.find('=');
    std::string key = line.substr(0, equals);
    std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
    long number = 0;
    bool ok = true;
    if (key == "exit") {
        ok = ParseLong(value, -2147483647L - 1, 2147483647L, number);
        config.exitCode = number;
    } else if (key == "sleep") {
        ok = ParseLong(value, 0, 3600000, number);
        config.sleepMs = static_cast<unsigned long>(number);
    } else if (key == "marker") {
        config.marker = value;
    } else {
        // Whatever else a caller passes is not the stand-in's business.
        std::fprintf(stderr, "tolveavu: ignoring %s\n", line.c_str());
    }
    if (!ok) error = "bad value: " + line;
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    Config config;
    std::string error;
    bool ok = tolveav::standin::ForEachSettingLine(
        "tolveavu.cfg", 4096, [&](const std::string& line) { return ApplyLine(config, line, error); });
    for (int i = 1; ok && i < argc; ++i) ok = ApplyLine(config, argv[i], error);
    if (!ok) {
        std::fprintf(stderr, "tolveavu: %s\n", error.c_str());
        return 2;
    }
    if (!config.marker.empty()) {
        File file(std::fopen(config.marker.c_str(), "ab"));
        if (file) std::fputs("ran\n", file.get());
    }
    if (config.sleepMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(config.sleepMs));
    return static_cast<int>(config.exitCode);
}
