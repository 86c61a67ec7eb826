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

bool Bench::LargeItems() {
    size_t size = (options_.quick ? 32 : 256) * kMiB;
    int runs = options_.quick ? 3 : 15;
    Progress("large items: %u MiB, %d runs per side", static_cast<unsigned>(size / kMiB), runs);
    auto item = MakeItem(size, 1);
    if (!item) return Fail("large items", "no memory for the item");
    for (bool encrypt : {false, true}) {
        if (!plugin_.Configure(ServerSettings(sink_.port(), encrypt))) return Fail("large items", plugin_.error());
        auto transformed = encrypt ? Transformed(item.get(), size) : nullptr;
        const unsigned char* wire = encrypt ? transformed.get() : item.get();
        std::vector<double> pluginTimes;
        std::vector<double> rawTimes;
        // Warm both paths, then alternate them so that drift hits both alike.
        if (!plugin_.Scan(item.get(), size)) return Fail("large items", plugin_.error());
        if (!RawStream(sink_.port(), wire, size)) return Fail("large items", "the raw sender failed");
        for (int run = 0; run < runs; ++run) {
            Clock::time_point start = Clock::now();
            if (!plugin_.Scan(item.get(), size)) return Fail("large items", plugin_.error());
            Clock::time_point middle = Clock::now();
            if (!RawStream(sink_.port(), wire, size)) return Fail("large items", "the raw sender failed");
            Clock::time_point end = Clock::now();
            pluginTimes.push_back(Micros(start, middle));
            rawTimes.push_back(Micros(middle, end));
        }
        Row row;
        // The fastest run of each side: on a shared machine other load only
        // ever slows a run down, so the best is the steadiest estimate.
        row.figure = std::string("large item ") + std::to_string(size / kMiB) + " MiB, encrypt " +
                     (encrypt ? "on" : "off") + ", best of " + std::to_string(runs);
        row.unit = "MB/s";
        row.plugin = size / *std::min_element(pluginTimes.begin(), pluginTimes.end());
        row.reference = size / *std::min_element(rawTimes.begin(), rawTimes.end());
        row.referenceName = "raw 1 MiB writev";
        row.ratio = row.plugin / row.reference;
        double goal = encrypt ? 0.6 : 0.8;
        row.goal = ">= " + Number(goal);
        row.met = row.ratio >= goal;
        row.note = "medians " + Number(size / Median(pluginTimes)) + " vs " + Number(size / Median(rawTimes));
        row.measured = true;
        rows_.push_back(row);
    }
    return true;
}

bool Bench::SmallItems() {
    constexpr size_t kSize = 1024;
    int scans = options_.quick ? 200 : 1000;
    Progress("small items: %d scans of 1 KiB per side", scans);
    auto item = MakeItem(kSize, 2);
    std::string stream = StreamBytes(item.get(), kSize);
    if (!plugin_.Configure(ServerSettings(sink_.port()))) return Fail("small items", plugin_.error());
    std::vector<double> pluginTimes;
    std::vector<double> rawTimes;
    for (int i = 0; i < 100; ++i) {
        if (!plugin_.Scan(item.get(), kSize)) return Fail("small items", plugin_.error());
        if (!RawExchange(sink_.port(), stream)) return Fail("small items", "the raw client failed");
    }
    // One of each in turn, so that drift in the machine's load hits both alike.
    for (int i = 0; i < scans; ++i) {
        Clock::time_point start = Clock::now();
        if (!RawExchange(sink_.port(), stream)) return Fail("small items", "the raw client failed");
        Clock::time_point middle = Clock::now();
        if (!plugin_.Scan(item.get(), kSize)) return Fail("small items", plugin_.error());
        pluginTimes.push_back(Micros(middle, Clock::now()));
        rawTimes.push_back(Micros(start, middle));
    }
    smallScanMedian_ = Median(pluginTimes);
    Row median;
    median.figure = "small item 1 KiB, median of " + std::to_string(scans);
    median.unit = "us";
    median.plugin = smallScanMedian_;
    median.reference = Median(rawTimes);
    median.referenceName = "raw connect-send-read";
    median.ratio = median.plugin / median.reference;
    median.goal = "<= 1.30";
    median.met = median.ratio <= 1.3;
    median.note = "detectserver off, no log";
    median.measured = true;
    rows_.push_back(median);

    Row max;
    max.figure = "small item 1 KiB, slowest of " + std::to_string(scans);
    max.unit = "us";
    max.plugin = Max(pluginTimes);
    max.reference = Max(rawTimes);
    max.referenceName = "raw connect-send-read";
    max.ratio = max.plugin / max.reference;
    max.goal = "<= 5000 us";
    max.met = max.plugin <= 5000;
    auto above = [](const std::vector<double>& times) {
        return std::to_string(std::count_if(times.begin(), times.end(), [](double t) { return t > 5000; }));
    };
    max.note = above(pluginTimes) + " scans above 5 ms (raw " + above(rawTimes) + "); 99th percentile " +
               Number(Percentile(pluginTimes, 0.99)) + " us (raw " + Number(Percentile(rawTimes, 0.99)) + ")";
    max.measured = true;
    rows_.push_back(max);
    return true;
}

}  // namespace tolveav::bench
