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
    search.plugin = Median(searchTimes);
    search.reference = smallScanMedian_;
    search.referenceName = "1 KiB scan, median";
    search.ratio = smallScanMedian_ > 0 ? search.plugin / smallScanMedian_ : 0;
    search.note = std::to_string(processes) + " processes; " +
                  (found != 0 ? "found a tolveav.exe, id " + std::to_string(found) : std::string("none found"));
    search.measured = true;
    rows_.push_back(search);

    Row walk;
    walk.figure = "process search, full walk, per process";
    walk.unit = "us";
    walk.plugin = Median(walkTimes) * perProcess;
    walk.reference = Median(listTimes) * perProcess;
    walk.referenceName = "listing alone";
    walk.ratio = walk.plugin / walk.reference;
    walk.note = "full walk " + Number(Median(walkTimes)) + " us for " + std::to_string(processes);
    walk.measured = true;
    rows_.push_back(walk);
    return true;
}

// A scan with `detectserver` on, as the defaults run every scan, against
// the same scan with it off, in turn: two copies of the plug-in, each
// with its own settings, against the same sink. Needs a tolveav.exe
// running, which the look then finds.
bool Bench::DetectingScans() {
    constexpr size_t kSize = 1024;
    int scans = options_.quick ? 200 : 1000;
    Progress("small items with detectserver on and off: %d scans per side", scans);
    auto item = MakeItem(kSize, 3);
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
    std::vector<double> onTimes;
    std::vector<double> offTimes;
    for (int i = 0; i < 100; ++i) {
        if (!detecting.Scan(item.get(), kSize)) return Fail("detecting scans", detecting.error());
        if (!plugin_.Scan(item.get(), kSize)) return Fail("detecting scans", plugin_.error());
    }
    for (int i = 0; i < scans; ++i) {
        Clock::time_point start = Clock::now();
        if (!detecting.Scan(item.get(), kSize)) return Fail("detecting scans", detecting.error());
        Clock::time_point middle = Clock::now();
        if (!plugin_.Scan(item.get(), kSize)) return Fail("detecting scans", plugin_.error());
        onTimes.push_back(Micros(start, middle));
        offTimes.push_back(Micros(middle, Clock::now()));
    }
    detecting.Close();
    Row row;
    row.figure = "small item 1 KiB, detectserver on, median";
    row.unit = "us";
    row.plugin = Median(onTimes);
    row.reference = Median(offTimes);
    row.referenceName = "detectserver off";
    row.ratio = row.plugin / row.reference;
    row.goal = "<= 1.30";
    row.met = row.ratio <= 1.3;
    row.note = std::to_string(sys::CountProcesses()) + " processes; slowest " + Number(Max(onTimes)) +
               " us (off " + Number(Max(offTimes)) + ")";
    row.measured = true;
    rows_.push_back(row);
    return true;
}

}  // namespace tolveav::bench
