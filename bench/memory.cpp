// The memory that a scan costs, measured in a child of the bench's own that
// holds the item and scans it once.
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "bench.h"
#include "items.h"
#include "measure.h"
#include "sys/system.h"
#include "textfile.h"

namespace tolveav::bench {

namespace fs = std::filesystem;

// Peak resident memory of a child that holds the item and scans it once.
bool Bench::Memory() {
    size_t size = (options_.quick ? 64 : 1024) * kMiB;
    for (bool encrypt : {false, true}) {
        Progress("memory: a %u MiB scan in a child, encrypt %s", static_cast<unsigned>(size / kMiB),
                 encrypt ? "on" : "off");
        Row row;
        row.figure = "memory, " + std::to_string(size / kMiB) + " MiB scan, encrypt " + (encrypt ? "on" : "off");
        row.unit = "MiB";
        row.referenceName = "before the scan";
        row.goal = "< +1 MiB";
        std::string base = (work_ / ("memory-base-" + std::to_string(encrypt))).string();
        fs::create_directories(base);
        WriteText((fs::path(base) / "tolveav.ini").string(), "[tolveav]\n" + ServerSettings(sink_.port(), encrypt));
        std::string result = (work_ / "memory-result").string();
        fs::remove(result);
        sys::Child child;
        if (!child.Start(sys::SelfPath(), {"child-memory", options_.library, base, std::to_string(size), result})) {
            return Fail(row, child.error());
        }
        int code = child.Wait(300000);
        std::istringstream fields(ReadText(result));
        double before = 0;
        double peak = 0;
        fields >> before >> peak;
        if (code != 0 || !fields) return Fail(row, "the child failed (" + std::to_string(code) + "): " + ReadText(result));
        row.Measured(peak / kMiB, before / kMiB);
        double extra = (peak - before) / kMiB;
        row.met = extra < 1.0;
        row.note = "peak - before = " + Number(extra * 1024) + " KiB; item " + std::to_string(size / kMiB) + " MiB";
        rows_.push_back(row);
    }
    return true;
}

// child-memory LIBRARY BASE SIZE RESULT: scans an item of SIZE bytes once and
// writes the resident bytes before the scan (item held) and the peak after.
int ChildMemory(char** argv) {
    std::string result = argv[5];
    size_t size = static_cast<size_t>(std::strtoull(argv[4], nullptr, 10));
    Plugin plugin;
    if (!plugin.Load(argv[2], argv[3])) {
        WriteText(result, plugin.error());
        return 1;
    }
    auto item = MakeItem(size, 6);
    if (!item) {
        WriteText(result, "no memory for the item");
        return 1;
    }
    if (!plugin.ConfigureAsWritten()) {
        WriteText(result, plugin.error());
        return 1;
    }
    uint64_t before = sys::ResidentBytes();
    bool scanned = plugin.Scan(item.get(), size);
    uint64_t peak = sys::PeakResidentBytes();
    if (!scanned) {
        WriteText(result, plugin.error());
        return 1;
    }
    WriteText(result, std::to_string(before) + " " + std::to_string(peak) + "\n");
    return 0;
}

}  // namespace tolveav::bench
