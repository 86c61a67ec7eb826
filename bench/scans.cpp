// The plug-in's scans against the raw clients on the bench's sink: large
// items for throughput, small ones for the time of a whole exchange.
#include <algorithm>
#include <string>
#include <vector>

#include "bench.h"
#include "items.h"
#include "measure.h"
#include "rawclient.h"

namespace tolveav::bench {

// Compares throughput for each encrypt setting. The plug-in scans the plain item, while the raw
// sender sends the bytes the plug-in puts on the wire, transformed when encrypt is on, so both
// sides move the same bytes. It returns false after the first Fail.
bool Bench::LargeItems() {
    size_t size = (options_.quick ? 32 : 256) * kMiB;
    int runs = options_.quick ? 3 : 15;
    Progress("large items: %u MiB, %d runs per side", static_cast<unsigned>(size / kMiB), runs);
    auto item = MakeItem(size, 1);
    if (!item) return Fail("large items", "no memory for the item");
    for (bool encrypt : {false, true}) {
        if (!plugin_.Configure(ServerSettings(sink_.port(), encrypt))) return Fail("large items", plugin_.error());
        // The transformed copy is made before timing starts, so its cost falls on neither side.
        auto transformed = encrypt ? Transformed(item.get(), size) : nullptr;
        const unsigned char* wire = encrypt ? transformed.get() : item.get();
        Side scan{[&] { return plugin_.Scan(item.get(), size); }, {}};
        Side raw{[&] { return RawStream(sink_.port(), wire, size); }, {}};
        // Warm both paths, then alternate them so that drift hits both alike.
        if (Side* failed = TimeInTurn(scan, raw, 1, runs)) {
            return Fail("large items", failed == &scan ? plugin_.error() : "the raw sender failed");
        }
        const std::vector<double>& pluginTimes = scan.micros;
        const std::vector<double>& rawTimes = raw.micros;
        Row row;
        // The fastest run of each side: on a shared machine other load only
        // ever slows a run down, so the best is the steadiest estimate.
        row.figure = std::string("large item ") + std::to_string(size / kMiB) + " MiB, encrypt " +
                     (encrypt ? "on" : "off") + ", best of " + std::to_string(runs);
        row.unit = "MB/s";
        // Bytes per microsecond equal MB/s: 256 MiB in 200000 us is about 1342 MB/s. The first
        // value is the plug-in's and the second is the raw sender's.
        row.Measured(size / *std::min_element(pluginTimes.begin(), pluginTimes.end()),
                     size / *std::min_element(rawTimes.begin(), rawTimes.end()));
        row.referenceName = "raw 1 MiB writev";
        double goal = encrypt ? 0.6 : 0.8;
        row.goal = ">= " + Number(goal);
        row.met = row.ratio >= goal;
        row.note = "medians " + Number(size / Median(pluginTimes)) + " vs " + Number(size / Median(rawTimes));
        rows_.push_back(row);
    }
    return true;
}

// Times a whole 1 KiB exchange. Here the raw client goes first in each turn, after 100 untimed
// warm-up pairs.
bool Bench::SmallItems() {
    int scans = SmallItemScans();
    Progress("small items: %d scans of 1 KiB per side", scans);
    auto item = MakeItem(kSmallItem, 2);
    // The stream is framed once, before timing, so the raw side times only connect, send and read.
    std::string stream = StreamBytes(item.get(), kSmallItem);
    if (!plugin_.Configure(ServerSettings(sink_.port()))) return Fail("small items", plugin_.error());
    Side raw{[&] { return RawExchange(sink_.port(), stream); }, {}};
    Side scan{[&] { return plugin_.Scan(item.get(), kSmallItem); }, {}};
    if (Side* failed = TimeInTurn(raw, scan, 100, scans)) {
        return Fail("small items", failed == &scan ? plugin_.error() : "the raw client failed");
    }
    const std::vector<double>& pluginTimes = scan.micros;
    const std::vector<double>& rawTimes = raw.micros;
    // Kept because ProcessSearch uses this median as its reference.
    smallScanMedian_ = Median(pluginTimes);
    Row median;
    median.figure = "small item 1 KiB, median of " + std::to_string(scans);
    median.unit = "us";
    median.Measured(smallScanMedian_, Median(rawTimes));
    median.referenceName = "raw connect-send-read";
    median.goal = "<= 1.30";
    median.met = median.ratio <= 1.3;
    median.note = "detectserver off, no log";
    rows_.push_back(median);

    Row max;
    max.figure = "small item 1 KiB, slowest of " + std::to_string(scans);
    max.unit = "us";
    max.Measured(Max(pluginTimes), Max(rawTimes));
    max.referenceName = "raw connect-send-read";
    max.goal = "<= 5000 us";
    // This goal is an absolute bound on the plug-in's slowest scan, not a ratio.
    max.met = max.plugin <= 5000;
    auto above = [](const std::vector<double>& times) {
        // Counts scans strictly above 5000 us, the same bound the goal uses.
        return std::to_string(std::count_if(times.begin(), times.end(), [](double t) { return t > 5000; }));
    };
    max.note = above(pluginTimes) + " scans above 5 ms (raw " + above(rawTimes) + "); 99th percentile " +
               Number(Percentile(pluginTimes, 0.99)) + " us (raw " + Number(Percentile(rawTimes, 0.99)) + ")";
    rows_.push_back(max);
    return true;
}

}  // namespace tolveav::bench
