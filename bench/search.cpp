// What the look for the AV service costs: the search itself, and a scan
// with detectserver on against one with it off.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "avservice.h"
#include "bench.h"
#include "items.h"
#include "measure.h"
#include "platform/process.h"

namespace tolveav::bench {

namespace fs = std::filesystem;

// The search as every scan with the default settings pays it, and a full
// walk over every process (which no early find can shorten), per process,
// against listing the processes alone.
bool Bench::ProcessSearch() {
    int calls = options_.quick ? 50 : 300;
    Progress("process search: %d calls", calls);
    auto never = [](const char* path) { return IsServiceImage(path) && false; };
    std::vector<double> searchTimes;
    std::vector<double> walkTimes;
    std::vector<double> listTimes;
    uint32_t found = 0;
    uint32_t processes = sys::CountProcesses();
    for (int i = 0; i < calls; ++i) {
        Clock::time_point start = Clock::now();
        found = FindServiceProcess();
        Clock::time_point searched = Clock::now();
        platform::FindProcess(never);
        Clock::time_point walked = Clock::now();
        sys::CountProcesses();
        Clock::time_point listed = Clock::now();
        searchTimes.push_back(Micros(start, searched));
        walkTimes.push_back(Micros(searched, walked));
        listTimes.push_back(Micros(walked, listed));
    }
    double perProcess = 1.0 / std::max<uint32_t>(processes, 1);
    Row search;
    search.figure = "process search, one FindServiceProcess";
    search.unit = "us";
    search.Measured(Median(searchTimes), smallScanMedian_);
    search.referenceName = "1 KiB scan, median";
    search.note = std::to_string(processes) + " processes; " +
                  (found != 0 ? "found a tolveav.exe, id " + std::to_string(found) : std::string("none found"));
    rows_.push_back(search);

    Row walk;
    walk.figure = "process search, full walk, per process";
    walk.unit = "us";
    walk.Measured(Median(walkTimes) * perProcess, Median(listTimes) * perProcess);
    walk.referenceName = "listing alone";
    walk.note = "full walk " + Number(Median(walkTimes)) + " us for " + std::to_string(processes);
    rows_.push_back(walk);
    return true;
}

// A scan with `detectserver` on, as the defaults run every scan, against
// the same scan with it off, in turn: two copies of the plug-in, each
// with its own settings, against the same sink. Needs a tolveav.exe
// running, which the look then finds.
bool Bench::DetectingScans() {
    int scans = SmallItemScans();
    Progress("small items with detectserver on and off: %d scans per side", scans);
    auto item = MakeItem(kSmallItem, 3);
    fs::path folder = work_ / "detect";
    fs::create_directories(folder);
    fs::path library(options_.library);
    fs::path copy = folder / ("plugin" + library.extension().string());
    std::error_code error;
    fs::copy_file(library, copy, fs::copy_options::overwrite_existing, error);
    if (error) return Fail("detecting scans", "cannot copy the plug-in: " + error.message());
    Plugin detecting;
    if (!detecting.Load(copy.string(), folder.string()) ||
        !detecting.Configure(ServerSettings(sink_.port(), false, true))) {
        return Fail("detecting scans", detecting.error());
    }
    if (!plugin_.Configure(ServerSettings(sink_.port()))) return Fail("detecting scans", plugin_.error());
    Side on{[&] { return detecting.Scan(item.get(), kSmallItem); }, {}};
    Side off{[&] { return plugin_.Scan(item.get(), kSmallItem); }, {}};
    if (Side* failed = TimeInTurn(on, off, 100, scans)) {
        return Fail("detecting scans", failed == &on ? detecting.error() : plugin_.error());
    }
    detecting.Close();
    const std::vector<double>& onTimes = on.micros;
    const std::vector<double>& offTimes = off.micros;
    Row row;
    row.figure = "small item 1 KiB, detectserver on, median";
    row.unit = "us";
    row.Measured(Median(onTimes), Median(offTimes));
    row.referenceName = "detectserver off";
    row.goal = "<= 1.30";
    row.met = row.ratio <= 1.3;
    row.note = std::to_string(sys::CountProcesses()) + " processes; slowest " + Number(Max(onTimes)) +
               " us (off " + Number(Max(offTimes)) + ")";
    rows_.push_back(row);
    return true;
}

}  // namespace tolveav::bench
