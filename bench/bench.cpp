// The bench's own setup: the plug-in and the sink that every figure uses,
// the stand-in service that some share, and the rows of figures that could
// not be measured.
#include "bench.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "measure.h"
#include "textfile.h"

namespace tolveav::bench {

namespace fs = std::filesystem;

// Creates the base folder, loads the plug-in with it and starts the sink, stopping at the first
// failure; Fail then records a NOT MEASURED row under that step's name and sets failed_.
bool Bench::Prepare() {
    base_ = (work_ / "base").string();
    fs::create_directories(base_);
    if (!plugin_.Load(options_.library, base_)) return Fail("loading the plug-in", plugin_.error());
    if (!sink_.Start()) return Fail("starting the sink", "no loopback listener");
    return true;
}

void Bench::Finish() {
    sink_.Stop();
    plugin_.Close();
}

bool Bench::StartStandin() {
    if (standinPort_ != 0) return true;
    fs::path folder = work_ / "standin";
    fs::create_directories(folder);
    std::string portFile = (folder / "port").string();
    if (!standin_.Start(options_.standin, {"port=0", "portfile=" + portFile}, folder.string(),
                        (folder / "output").string())) {
        standinError_ = standin_.error();
        return false;
    }
    // Polls the port file up to 200 times, 50 ms apart, about ten seconds in all; a missing or
    // half-written file reads as 0 through atoi, which keeps the loop going.
    for (int i = 0; i < 200 && standinPort_ == 0; ++i) {
        standinPort_ = static_cast<uint16_t>(std::atoi(ReadText(portFile).c_str()));
        if (standinPort_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The child's captured output goes into the error, so the failing row shows why it never wrote
    // a port.
    if (standinPort_ == 0) standinError_ = "the stand-in service did not start: " + ReadText((folder / "output").string());
    return standinPort_ != 0;
}

void Bench::StopStandin() { standin_.Kill(); }

bool Bench::Fail(const std::string& what, const std::string& why) {
    Row row;
    row.figure = what;
    return Fail(row, why);
}

// Progress gets the whole reason, the row's note only its first 200 characters; row is a copy, so
// the caller's row stays as it was.
bool Bench::Fail(Row row, const std::string& why) {
    Progress("%s: %s", row.figure.c_str(), why.c_str());
    row.note = "NOT MEASURED: " + why.substr(0, 200);
    rows_.push_back(row);
    failed_ = true;
    return false;
}

}  // namespace tolveav::bench
