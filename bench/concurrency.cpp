// Many host threads at once against multi-threaded services, each rate
// against that of one thread.
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "items.h"
#include "measure.h"
#include "rawclient.h"

namespace tolveav::bench {
namespace {

// Exchanges per second of `threads` threads doing `each` exchanges at
// once; negative when any failed.
double Rate(int threads, int each, const std::function<bool()>& exchange) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            ++ready;
            while (!go) std::this_thread::yield();
            for (int i = 0; i < each; ++i) {
                if (!exchange()) ++failures;
            }
        });
    }
    while (ready < threads) std::this_thread::yield();
    Clock::time_point start = Clock::now();
    go = true;
    for (std::thread& worker : workers) worker.join();
    double rate = threads * each / (Micros(start, Clock::now()) / 1e6);
    return failures == 0 ? rate : -1;
}

}  // namespace

// Many host threads at once against a multi-threaded service: the
// stand-in (a new thread for every connection), and the bench's own sink
// with a thread for each host thread, which shows the plug-in's side alone.
bool Bench::Concurrency() {
    Row row;
    row.figure = "concurrency, 16 threads x 1 KiB, stand-in";
    row.unit = "scan/s";
    row.referenceName = "one thread";
    row.goal = ">= 4";
    if (!StartStandin()) return Fail(row, standinError_);
    if (!ConcurrentRates(standinPort_, row)) return false;
    row.note += "the stand-in, a thread per connection";
    rows_.push_back(row);

    Row pooled = row;
    pooled.figure = "concurrency, 16 threads x 1 KiB, pooled sink";
    pooled.note.clear();
    Sink sink;
    if (!sink.Start(kConcurrentThreads)) return Fail(pooled, "no loopback listener");
    if (!ConcurrentRates(sink.port(), pooled)) return false;
    pooled.note += "the bench's sink, 16 threads in accept";
    rows_.push_back(pooled);
    return true;
}

// One thread's scan rate, then that of kConcurrentThreads at once; the
// same for raw clients, which show what the machine allows.
bool Bench::ConcurrentRates(uint16_t port, Row& row) {
    int single = options_.quick ? 1000 : 2000;
    int perThread = options_.quick ? 200 : 500;
    Progress("concurrency: 1 thread x %d scans, then %d threads x %d scans", single, kConcurrentThreads,
             perThread);
    auto item = MakeItem(kSmallItem, 5);
    std::string stream = StreamBytes(item.get(), kSmallItem);
    if (!plugin_.Configure(ServerSettings(port))) return Fail(row, plugin_.error());
    auto scan = [&] { return plugin_.Scan(item.get(), kSmallItem); };
    auto raw = [&] { return RawExchange(port, stream); };
    if (Rate(1, 50, scan) < 0 || Rate(1, 50, raw) < 0) return Fail(row, "warming up: " + plugin_.error());
    double singleRate = Rate(1, single, scan);
    double manyRate = Rate(kConcurrentThreads, perThread, scan);
    double rawSingle = Rate(1, single, raw);
    double rawMany = Rate(kConcurrentThreads, perThread, raw);
    if (singleRate < 0 || manyRate < 0) return Fail(row, "scans failed: " + plugin_.error());
    if (rawSingle < 0 || rawMany < 0) return Fail(row, "raw exchanges failed");
    row.Measured(manyRate, singleRate);
    row.met = row.ratio >= 4;
    row.note = "raw clients " + Number(rawMany) + " vs " + Number(rawSingle) + " (" + Number(rawMany / rawSingle) +
               "); ";
    return true;
}

}  // namespace tolveav::bench
