// tolveav_bench: holds the plug-in, loaded through the host interface as the
// mail server loads it, against the loopback limit and the reference client.
// It starts every peer it needs on 127.0.0.1 and stops it again, measures
// each figure beside a reference taken in the same run, and prints one table.
// Figures are printed, never judged: the exit status is 1 only when a figure
// could not be measured at all.
//
//   tolveav_bench [--quick] [--only=NAME,...] [--library=PATH] [--standin=PATH]
//
// --quick uses smaller items and fewer scans, so that CI can run it in well
// under a minute; --only runs some of the figures (large, small, search,
// memory, concurrency, detect, clamd). The two child-* commands are the bench's own children.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "bench.h"
#include "measure.h"
#include "sys/sockets.h"
#include "sys/system.h"

namespace tolveav::bench {
namespace {

namespace fs = std::filesystem;

int Usage() {
    std::fprintf(stderr,
                 "usage: tolveav_bench [--quick] [--only=NAME,...] [--library=PATH] [--standin=PATH]\n"
                 "names: large, small, search, memory, concurrency, detect, clamd\n");
    return 2;
}

int Main(int argc, char** argv) {
    std::string startError;
    if (!sys::StartSockets(startError)) {
        std::fprintf(stderr, "tolveav_bench: the system's sockets could not be started\n");
        return 1;
    }
    if (argc == 6 && std::strcmp(argv[1], "child-memory") == 0) return ChildMemory(argv);
    if (argc == 6 && std::strcmp(argv[1], "child-scan") == 0) return ChildScan(argv);
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--quick") {
            options.quick = true;
        } else if (argument.rfind("--library=", 0) == 0) {
            options.library = argument.substr(10);
        } else if (argument.rfind("--only=", 0) == 0) {
            options.only = argument.substr(7);
        } else if (argument.rfind("--standin=", 0) == 0) {
            options.standin = argument.substr(10);
        } else {
            return Usage();
        }
    }
    fs::path work = fs::temp_directory_path() / ("tolveav-bench-" + std::to_string(
                                                     std::chrono::steady_clock::now().time_since_epoch().count()));
    std::error_code ignored;
    fs::create_directories(work, ignored);
    Clock::time_point start = Clock::now();
    std::vector<Row> rows;
    bool failed = false;
    {
        Bench bench(options, work);
        if (bench.Prepare()) {
            auto wanted = [&](const char* name) {
                return options.only.empty() || ("," + options.only + ",").find(std::string(",") + name + ",") !=
                                                   std::string::npos;
            };
            if (wanted("large")) bench.LargeItems();
            if (wanted("small")) bench.SmallItems();
            if (wanted("search")) bench.ProcessSearch();
            if (wanted("memory")) bench.Memory();
            if (wanted("concurrency")) bench.Concurrency();
            // With the stand-in running, a tolveav.exe is there to be found.
            if (wanted("detect") && bench.StartStandin()) bench.DetectingScans();
            bench.StopStandin();
            if (wanted("clamd")) bench.EndToEnd();
        }
        bench.Finish();
        rows = bench.rows();
        failed = bench.failed();
    }
    fs::remove_all(work, ignored);
    std::printf("tolveav_bench%s: %s\n", options.quick ? " --quick" : "", sys::MachineDescription().c_str());
    std::printf("library %s\n\n", options.library.c_str());
    PrintTable(rows);
    std::printf("\n%.1f s in all. Ratios are plug-in / reference; the goals are printed, never enforced.\n",
                Micros(start, Clock::now()) / 1e6);
    return failed ? 1 : 0;
}

}  // namespace
}  // namespace tolveav::bench

int main(int argc, char** argv) { return tolveav::bench::Main(argc, argv); }
