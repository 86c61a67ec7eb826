// The bench: its options, and the figures that it measures, each family of
// them in a file of its own (scans.cpp, search.cpp, memory.cpp,
// concurrency.cpp, endtoend.cpp). Each figure appends its rows to the table;
// one that cannot be measured appends a row that says why.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin.h"
#include "sink.h"
#include "sys/processes.h"
#include "table.h"

#ifndef TOLVEAV_BENCH_LIBRARY
#define TOLVEAV_BENCH_LIBRARY ""
#endif
#ifndef TOLVEAV_BENCH_STANDIN
#define TOLVEAV_BENCH_STANDIN ""
#endif

namespace tolveav::bench {

struct Options {
    bool quick = false;
    std::string library = TOLVEAV_BENCH_LIBRARY;
    std::string standin = TOLVEAV_BENCH_STANDIN;
    std::string only;  // comma-separated figure names; empty: all
};

class Bench {
public:
    Bench(const Options& options, const std::filesystem::path& work) : options_(options), work_(work) {}

    // Loads the plug-in and starts the sink; false when either failed.
    bool Prepare();
    void Finish();

    // The figures. Each appends its rows; false when it could not be measured.
    bool LargeItems();
    bool SmallItems();
    bool ProcessSearch();
    bool DetectingScans();
    bool Memory();
    bool EndToEnd();
    bool Concurrency();

    // The stand-in service, which the concurrency and detect figures share.
    bool StartStandin();
    void StopStandin();

    const std::vector<Row>& rows() const { return rows_; }
    bool failed() const { return failed_; }

private:
    // The small item of the small-item, detect and concurrency figures, and
    // how many scans the first two time on each side.
    static constexpr size_t kSmallItem = 1024;
    int SmallItemScans() const { return options_.quick ? 200 : 1000; }
    static constexpr int kConcurrentThreads = 16;

    bool ConcurrentRates(uint16_t port, Row& row);
    bool Fail(const std::string& what, const std::string& why);
    bool Fail(Row row, const std::string& why);

    const Options& options_;
    std::filesystem::path work_;
    std::string base_;
    Plugin plugin_;
    Sink sink_;
    sys::Child standin_;
    uint16_t standinPort_ = 0;
    std::string standinError_;
    double smallScanMedian_ = 0;
    std::vector<Row> rows_;
    bool failed_ = false;
};

// The bench's own children, started by the memory and clamd figures; each
// takes the command line as main has it, writes its result to the file
// named last, and gives the exit status.
int ChildMemory(char** argv);
int ChildScan(char** argv);

}  // namespace tolveav::bench
