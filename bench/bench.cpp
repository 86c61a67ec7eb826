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
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "avservice.h"
#include "hostlib.h"
#include "platform/process.h"
#include "protocol.h"
#include "sys/processes.h"
#include "sys/sockets.h"
#include "sys/system.h"

#ifndef TOLVEAV_BENCH_LIBRARY
#define TOLVEAV_BENCH_LIBRARY ""
#endif
#ifndef TOLVEAV_BENCH_STANDIN
#define TOLVEAV_BENCH_STANDIN ""
#endif

namespace tolveav::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using host::HostLibrary;

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kChunk = protocol::kChunkSize;
const unsigned char kTerminator[4] = {0, 0, 0, 0};
const unsigned char kFullChunkLength[4] = {0, 0, kChunk >> 8 & 0xFF, kChunk & 0xFF};

double Micros(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::micro>(to - from).count();
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()))];
}

double Max(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

void Progress(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Progress(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::fputs("tolveav_bench: ", stderr);
    std::vfprintf(stderr, format, arguments);
    std::fputc('\n', stderr);
    va_end(arguments);
}

void StoreBigEndian(uint32_t value, unsigned char* cell) {
    cell[0] = static_cast<unsigned char>(value >> 24);
    cell[1] = static_cast<unsigned char>(value >> 16);
    cell[2] = static_cast<unsigned char>(value >> 8);
    cell[3] = static_cast<unsigned char>(value);
}

// An item of pseudo-random bytes, every page written, so that it is resident
// before anything is timed and a scanner finds nothing in it.
std::unique_ptr<unsigned char[]> MakeItem(size_t size, uint64_t seed) {
    std::unique_ptr<unsigned char[]> item(new (std::nothrow) unsigned char[size]);
    if (!item) return item;
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(item.get() + i, &state, 8);
    }
    for (; i < size; ++i) item[i] = static_cast<unsigned char>(i);
    return item;
}

std::unique_ptr<unsigned char[]> Transformed(const unsigned char* data, size_t size) {
    std::unique_ptr<unsigned char[]> copy(new unsigned char[size]);
    for (size_t i = 0; i < size; ++i) copy[i] = static_cast<unsigned char>(data[i] - protocol::kTransformValue);
    return copy;
}

bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    return static_cast<bool>(file.flush());
}

std::string ReadText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Reads up to the reply's NUL byte; false when the connection ends first.
bool ReadReply(const sys::Socket& socket, std::string* reply = nullptr) {
    char block[256];
    for (;;) {
        long got = sys::Receive(socket, block, sizeof block);
        if (got <= 0) return false;
        const void* end = std::memchr(block, 0, static_cast<size_t>(got));
        size_t before = end ? static_cast<size_t>(static_cast<const char*>(end) - block) : static_cast<size_t>(got);
        if (reply != nullptr) reply->append(block, before);
        if (end != nullptr) return true;
    }
}

// ---------------------------------------------------------------------------
// The sink: an AV service that reads the stream in large blocks, follows the
// lengths to the terminator without looking at the bytes, and answers
// "stream: OK". Both the plug-in and the raw senders go to it. For the
// sequential figures one thread serves one connection after the other; for
// concurrency a pool of threads waits in accept.

class Sink {
public:
    ~Sink() { Stop(); }

    // workers threads accept connections in turn; one serves them strictly
    // one after the other.
    bool Start(int workers = 1) {
        std::string ignored;
        listener_ = sys::Listen("127.0.0.1", 0, port_, ignored, {256});
        if (!listener_.valid()) return false;
        for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { Loop(); });
        return true;
    }

    void Stop() {
        if (threads_.empty()) return;
        stopping_ = true;
        // Each connection wakes one accept.
        for (size_t i = 0; i < threads_.size(); ++i) sys::Connect(port_);
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }

    uint16_t port() const { return port_; }
    uint64_t streams() const { return streams_; }

private:
    static constexpr size_t kBlock = kMiB;

    void Loop() {
        std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBlock]);
        for (;;) {
            sys::Socket connection = sys::Accept(listener_);
            if (stopping_) return;
            if (connection.valid()) Serve(connection, buffer.get());
        }
    }

    void Serve(const sys::Socket& connection, unsigned char* buffer) {
        enum class Phase { kCommand, kLength, kPayload, kDone };
        Phase phase = Phase::kCommand;
        size_t commandLength = 0;
        unsigned char cell[4];
        size_t cellFill = 0;
        uint32_t payloadLeft = 0;
        while (phase != Phase::kDone) {
            long got = sys::Receive(connection, buffer, kBlock);
            if (got <= 0) return;
            size_t size = static_cast<size_t>(got);
            for (size_t i = 0; i < size && phase != Phase::kDone;) {
                if (phase == Phase::kCommand) {
                    const void* nul = std::memchr(buffer + i, 0, size - i);
                    if (nul == nullptr) {
                        commandLength += size - i;
                        if (commandLength > 1024) return;
                        i = size;
                    } else {
                        i = static_cast<size_t>(static_cast<const unsigned char*>(nul) - buffer) + 1;
                        phase = Phase::kLength;
                    }
                } else if (phase == Phase::kLength) {
                    cell[cellFill++] = buffer[i++];
                    if (cellFill == 4) {
                        cellFill = 0;
                        payloadLeft = uint32_t{cell[0]} << 24 | uint32_t{cell[1]} << 16 |
                                      uint32_t{cell[2]} << 8 | uint32_t{cell[3]};
                        phase = payloadLeft == 0 ? Phase::kDone : Phase::kPayload;
                    }
                } else {
                    size_t take = std::min<size_t>(payloadLeft, size - i);
                    i += take;
                    payloadLeft -= static_cast<uint32_t>(take);
                    if (payloadLeft == 0) phase = Phase::kLength;
                }
            }
        }
        ++streams_;
        static const char kReply[] = "stream: OK";
        sys::Piece reply{kReply, sizeof kReply};
        sys::SendGathered(connection, &reply, 1);
        sys::ShutdownSend(connection);
        while (sys::Receive(connection, buffer, kBlock) > 0) {
        }
    }

    sys::Socket listener_;
    uint16_t port_ = 0;
    std::vector<std::thread> threads_;
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> streams_{0};
};

// ---------------------------------------------------------------------------
// The raw clients, the references: nothing but the wire bytes.

// Streams an item as the plug-in must (8 KiB chunks behind their lengths) in
// 1 MiB writes: each a writev of length cells and pointers into the item.
bool RawStream(uint16_t port, const unsigned char* data, size_t size) {
    constexpr size_t kChunksPerWrite = kMiB / kChunk;
    sys::Socket socket = sys::Connect(port);
    if (!socket.valid()) return false;
    std::vector<sys::Piece> pieces;
    pieces.reserve(2 * kChunksPerWrite + 2);
    pieces.push_back({protocol::kInstream, sizeof protocol::kInstream});
    unsigned char lastLength[4];
    size_t chunks = 0;
    for (size_t offset = 0; offset < size;) {
        size_t n = std::min(kChunk, size - offset);
        const unsigned char* length = kFullChunkLength;
        if (n != kChunk) {
            StoreBigEndian(static_cast<uint32_t>(n), lastLength);
            length = lastLength;
        }
        pieces.push_back({length, 4});
        pieces.push_back({data + offset, n});
        offset += n;
        if (offset == size) pieces.push_back({kTerminator, 4});
        if (++chunks == kChunksPerWrite || offset == size) {
            if (!sys::SendGathered(socket, pieces.data(), pieces.size())) return false;
            pieces.clear();
            chunks = 0;
        }
    }
    return ReadReply(socket);
}

// The whole stream of a small item, as one block of bytes.
std::string StreamBytes(const unsigned char* data, size_t size) {
    std::string bytes(protocol::kInstream, sizeof protocol::kInstream);
    for (size_t offset = 0; offset < size;) {
        size_t n = std::min(kChunk, size - offset);
        unsigned char length[4];
        StoreBigEndian(static_cast<uint32_t>(n), length);
        bytes.append(reinterpret_cast<const char*>(length), 4);
        bytes.append(reinterpret_cast<const char*>(data + offset), n);
        offset += n;
    }
    bytes.append(reinterpret_cast<const char*>(kTerminator), 4);
    return bytes;
}

// A minimal client: connect, send, read the reply, close.
bool RawExchange(uint16_t port, const std::string& stream) {
    sys::Socket socket = sys::Connect(port);
    if (!socket.valid()) return false;
    sys::Piece piece{stream.data(), stream.size()};
    return sys::SendGathered(socket, &piece, 1) && ReadReply(socket);
}

// ---------------------------------------------------------------------------
// The plug-in, loaded as the mail server loads it.

class Plugin {
public:
    bool Load(const std::string& library, const std::string& base) {
        path_ = library;
        base_ = base;
        loaded_ = library_.Load(library);
        if (!loaded_) error_ = "cannot load " + library + ": " + library_.error();
        return loaded_;
    }

    // Rewrites tolveav.ini in the base folder and initialises a fresh copy
    // of the plug-in with it, as a restarted mail server would: a second
    // initialisation of the same copy adds its servers behind the first
    // one's. No log: no logfile key and no tolveav.log in the base folder.
    bool Configure(const std::string& settings) {
        library_.Unload();
        loaded_ = false;
        if (!Load(path_, base_)) return false;
        if (!WriteText((fs::path(base_) / "tolveav.ini").string(), "[tolveav]\n" + settings)) {
            error_ = "cannot write the settings";
            return false;
        }
        char shortName[kShortNameSize];
        char displayName[kDisplayNameSize];
        int32_t outValue = 0;
        int32_t result = library_.InitializeScanner(kInterfaceVersion, shortName, displayName, &outValue, base_.c_str());
        if (result != 0) {
            error_ = "InitializeScanner gave " + std::to_string(result);
            return false;
        }
        return true;
    }

    // One ScanFile; true for a clean verdict.
    bool Scan(const unsigned char* data, size_t size) {
        ScanRequest request{};
        std::snprintf(request.name, sizeof request.name, "bench.eml");
        request.size = static_cast<uint32_t>(size);
        request.data = data;
        char details[kDetailsSize] = {};
        ScanResult result{0, 0, details};
        int32_t errorCode = 0;
        int32_t done = library_.ScanFile(0, &request, &result, &errorCode, 0, 0);
        if (done != 1 || result.infected != 0) {
            error_ = done != 1 ? "ScanFile failed with error " + std::to_string(errorCode)
                               : std::string("ScanFile found ") + (details + kDetailsThreatOffset);
            return false;
        }
        return true;
    }

    void Close() {
        if (loaded_) library_.CloseScanner();
    }
    const std::string& error() const { return error_; }

private:
    HostLibrary library_;
    bool loaded_ = false;
    std::string path_;
    std::string base_;
    std::string error_;
};

std::string ServerSettings(uint16_t port, bool encrypt = false, bool detect = false) {
    return "servers=127.0.0.1:" + std::to_string(port) + "\nencrypt=" + (encrypt ? "1" : "0") +
           "\ndetectserver=" + (detect ? "1" : "0") + "\nautostart=0\nautorestart=0\n";
}

// ---------------------------------------------------------------------------
// The table.

struct Row {
    std::string figure;
    std::string unit;
    double plugin = 0;
    double reference = 0;
    std::string referenceName;
    double ratio = 0;
    std::string goal;  // empty: none
    int met = -1;      // -1: no goal, 0: missed, 1: met
    std::string note;
    bool measured = false;
};

std::string Number(double value) {
    char text[32];
    double magnitude = value < 0 ? -value : value;
    std::snprintf(text, sizeof text, magnitude >= 1000 ? "%.0f" : magnitude >= 10 ? "%.1f" : "%.2f", value);
    return text;
}

void PrintTable(const std::vector<Row>& rows) {
    std::printf("%-46s %-6s %10s %10s  %-22s %6s  %-10s %-4s %s\n", "figure", "unit", "plug-in", "reference",
                "(reference is)", "ratio", "goal", "met", "note");
    for (const Row& row : rows) {
        if (!row.measured) {
            std::printf("%-46s %-6s %10s %10s  %-22s %6s  %-10s %-4s %s\n", row.figure.c_str(), row.unit.c_str(),
                        "-", "-", row.referenceName.c_str(), "-", row.goal.c_str(), "-", row.note.c_str());
            continue;
        }
        const char* met = row.met < 0 ? "" : row.met ? "yes" : "NO";
        // A reference that was not measured in this run (see --only) shows as a dash.
        bool referenced = row.reference > 0;
        std::printf("%-46s %-6s %10s %10s  %-22s %6s  %-10s %-4s %s\n", row.figure.c_str(), row.unit.c_str(),
                    Number(row.plugin).c_str(), referenced ? Number(row.reference).c_str() : "-",
                    row.referenceName.c_str(), referenced ? Number(row.ratio).c_str() : "-", row.goal.c_str(), met,
                    row.note.c_str());
    }
}

struct Options {
    bool quick = false;
    std::string library = TOLVEAV_BENCH_LIBRARY;
    std::string standin = TOLVEAV_BENCH_STANDIN;
    std::string only;  // comma-separated figure names; empty: all
};

// ---------------------------------------------------------------------------
// The figures. Each appends its rows; false when it could not be measured.

class Bench {
public:
    Bench(const Options& options, const fs::path& work) : options_(options), work_(work) {}

    bool Prepare() {
        base_ = (work_ / "base").string();
        fs::create_directories(base_);
        if (!plugin_.Load(options_.library, base_)) return Fail("loading the plug-in", plugin_.error());
        if (!sink_.Start()) return Fail("starting the sink", "no loopback listener");
        return true;
    }

    void Finish() {
        sink_.Stop();
        plugin_.Close();
    }

    bool LargeItems() {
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

    bool SmallItems() {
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

    // The search as every scan with the default settings pays it, and a full
    // walk over every process (which no early find can shorten), per process,
    // against listing the processes alone.
    bool ProcessSearch() {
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
    bool DetectingScans() {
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

    // Peak resident memory of a child that holds the item and scans it once.
    bool Memory() {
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
            row.plugin = peak / kMiB;
            row.reference = before / kMiB;
            row.ratio = peak / before;
            double extra = (peak - before) / kMiB;
            row.met = extra < 1.0;
            row.note = "peak - before = " + Number(extra * 1024) + " KiB; item " + std::to_string(size / kMiB) + " MiB";
            row.measured = true;
            rows_.push_back(row);
        }
        return true;
    }

    // The same file through clamd, as the plug-in's time against the
    // reference client's: ScanFile timed inside the bench (the item in
    // memory, as the mail server holds it) against clamdscan --stream timed
    // as a child process from start to exit. For information, the plug-in
    // also as a whole process of the bench's own (start, load the library,
    // read the file into memory, scan), timed like clamdscan.
    bool EndToEnd() {
        size_t size = (options_.quick ? 8 : 64) * kMiB;
        int runs = options_.quick ? 2 : 7;
        Row inside;
        inside.figure = "clamd, " + std::to_string(size / kMiB) + " MiB file, ScanFile";
        inside.unit = "ms";
        inside.referenceName = "clamdscan --stream";
        inside.goal = "<= 1.05";
        Row row;
        row.figure = "clamd, " + std::to_string(size / kMiB) + " MiB file, whole processes";
        row.unit = "ms";
        row.referenceName = "clamdscan --stream";
        if (!sys::kRunsDebianPrograms) {
            row.note = inside.note = "clamd is a Debian program: not measured here";
            rows_.push_back(inside);
            rows_.push_back(row);
            return true;
        }
        std::string clamd = sys::FindProgram("clamd");
        std::string clamdscan = sys::FindProgram("clamdscan");
        if (clamd.empty() || clamdscan.empty()) return Fail(inside, "clamd or clamdscan not installed");
        Progress("end to end: clamd, a %u MiB file, %d runs per side", static_cast<unsigned>(size / kMiB), runs);

        fs::path folder = work_ / "clamd";
        fs::create_directories(folder / "db");
        // One signature (EICAR's whole-file hash) is all that clamd needs to start.
        WriteText((folder / "db" / "bench.hdb").string(), "44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test-Signature\n");
        uint16_t port = 0;
        {
            std::string ignored;
            sys::Socket probe = sys::Listen("127.0.0.1", 0, port, ignored);
            if (!probe.valid()) return Fail(inside, "no free port");
        }
        std::string conf = (folder / "clamd.conf").string();
        WriteText(conf, "Foreground yes\nTCPSocket " + std::to_string(port) + "\nTCPAddr 127.0.0.1\n" +
                            "DatabaseDirectory " + (folder / "db").string() + "\nLogFile " +
                            (folder / "clamd.log").string() +
                            "\nStreamMaxLength 128M\nMaxFileSize 128M\nMaxScanSize 128M\n");
        sys::Child service;
        if (!service.Start(clamd, {"-c", conf}, "", (folder / "clamd.out").string())) return Fail(inside, service.error());
        Clock::time_point started = Clock::now();
        bool listening = false;
        while (!listening && service.IsRunning() && Micros(started, Clock::now()) < 60e6) {
            listening = sys::Connect(port).valid();
            if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!listening) return Fail(inside, "clamd did not listen: " + ReadText((folder / "clamd.out").string()));
        Progress("clamd listens after %.1f s", Micros(started, Clock::now()) / 1e6);

        auto item = MakeItem(size, 4);
        std::string file = (folder / "item.bin").string();
        {
            std::ofstream out(file, std::ios::binary);
            out.write(reinterpret_cast<const char*>(item.get()), static_cast<std::streamsize>(size));
            if (!out) return Fail(inside, "cannot write the item file");
        }
        std::string base = (folder / "base").string();
        fs::create_directories(base);
        WriteText((fs::path(base) / "tolveav.ini").string(), "[tolveav]\n" + ServerSettings(port));
        if (!plugin_.Configure(ServerSettings(port))) return Fail(inside, plugin_.error());

        std::string result = (folder / "scan-result").string();
        auto hostRun = [&](double& insideMicros) {
            sys::Child child;
            Clock::time_point start = Clock::now();
            if (!child.Start(sys::SelfPath(), {"child-scan", options_.library, base, file, result})) return -1.0;
            if (child.Wait(600000) != 0) return -1.0;
            double micros = Micros(start, Clock::now());
            insideMicros = std::atof(ReadText(result).c_str());
            return micros;
        };
        auto clientRun = [&] {
            sys::Child child;
            Clock::time_point start = Clock::now();
            if (!child.Start(clamdscan, {"--stream", "--no-summary", "--config-file=" + conf, file}, "",
                             (folder / "clamdscan.out").string())) {
                return -1.0;
            }
            if (child.Wait(600000) != 0) return -1.0;
            return Micros(start, Clock::now());
        };
        std::vector<double> hostTimes;
        std::vector<double> insideTimes;
        std::vector<double> clientTimes;
        std::vector<double> inProcessTimes;
        double ignored = 0;
        // The first scan of each kind warms clamd and the file cache.
        if (hostRun(ignored) < 0) return Fail(inside, "the plug-in's host process failed: " + ReadText(result));
        if (clientRun() < 0) return Fail(inside, "clamdscan failed: " + ReadText((folder / "clamdscan.out").string()));
        for (int run = 0; run < runs; ++run) {
            double insideMicros = 0;
            double hostMicros = hostRun(insideMicros);
            double clientMicros = clientRun();
            Clock::time_point start = Clock::now();
            bool scanned = plugin_.Scan(item.get(), size);
            double inProcess = Micros(start, Clock::now());
            if (hostMicros < 0 || clientMicros < 0 || !scanned) {
                return Fail(inside, "a run failed: " + ReadText(result) + ReadText((folder / "clamdscan.out").string()) +
                                     plugin_.error());
            }
            hostTimes.push_back(hostMicros);
            insideTimes.push_back(insideMicros);
            clientTimes.push_back(clientMicros);
            inProcessTimes.push_back(inProcess);
        }
        service.Kill();
        fs::remove(file);

        inside.plugin = Median(inProcessTimes) / 1000;
        inside.reference = Median(clientTimes) / 1000;
        inside.ratio = inside.plugin / inside.reference;
        inside.met = inside.ratio <= 1.05;
        inside.note = "ScanFile inside the bench; clamdscan a child process, start to exit";
        inside.measured = true;
        rows_.push_back(inside);
        row.plugin = Median(hostTimes) / 1000;
        row.reference = inside.reference;
        row.ratio = row.plugin / row.reference;
        row.note = "a host process: start, load, read the file, ScanFile (" + Number(Median(insideTimes) / 1000) +
                   " ms of it)";
        row.measured = true;
        rows_.push_back(row);
        return true;
    }

    // Many host threads at once against a multi-threaded service: the
    // stand-in (a new thread for every connection), and the bench's own sink
    // with a thread for each host thread, which shows the plug-in's side alone.
    bool Concurrency() {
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

    static constexpr int kConcurrentThreads = 16;

    // Exchanges per second of `threads` threads doing `each` exchanges at
    // once; negative when any failed.
    static double Rate(int threads, int each, const std::function<bool()>& exchange) {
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

    // One thread's scan rate, then that of kConcurrentThreads at once; the
    // same for raw clients, which show what the machine allows.
    bool ConcurrentRates(uint16_t port, Row& row) {
        constexpr size_t kSize = 1024;
        int single = options_.quick ? 1000 : 2000;
        int perThread = options_.quick ? 200 : 500;
        Progress("concurrency: 1 thread x %d scans, then %d threads x %d scans", single, kConcurrentThreads,
                 perThread);
        auto item = MakeItem(kSize, 5);
        std::string stream = StreamBytes(item.get(), kSize);
        if (!plugin_.Configure(ServerSettings(port))) return Fail(row, plugin_.error());
        auto scan = [&] { return plugin_.Scan(item.get(), kSize); };
        auto raw = [&] { return RawExchange(port, stream); };
        if (Rate(1, 50, scan) < 0 || Rate(1, 50, raw) < 0) return Fail(row, "warming up: " + plugin_.error());
        double singleRate = Rate(1, single, scan);
        double manyRate = Rate(kConcurrentThreads, perThread, scan);
        double rawSingle = Rate(1, single, raw);
        double rawMany = Rate(kConcurrentThreads, perThread, raw);
        if (singleRate < 0 || manyRate < 0) return Fail(row, "scans failed: " + plugin_.error());
        if (rawSingle < 0 || rawMany < 0) return Fail(row, "raw exchanges failed");
        row.plugin = manyRate;
        row.reference = singleRate;
        row.ratio = manyRate / singleRate;
        row.met = row.ratio >= 4;
        row.note = "raw clients " + Number(rawMany) + " vs " + Number(rawSingle) + " (" + Number(rawMany / rawSingle) +
                   "); ";
        row.measured = true;
        return true;
    }

    bool StartStandin() {
        if (standinPort_ != 0) return true;
        fs::path folder = work_ / "standin";
        fs::create_directories(folder);
        std::string portFile = (folder / "port").string();
        if (!standin_.Start(options_.standin, {"port=0", "portfile=" + portFile}, folder.string(),
                            (folder / "output").string())) {
            standinError_ = standin_.error();
            return false;
        }
        for (int i = 0; i < 200 && standinPort_ == 0; ++i) {
            standinPort_ = static_cast<uint16_t>(std::atoi(ReadText(portFile).c_str()));
            if (standinPort_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (standinPort_ == 0) standinError_ = "the stand-in service did not start: " + ReadText((folder / "output").string());
        return standinPort_ != 0;
    }

    void StopStandin() { standin_.Kill(); }

    const std::vector<Row>& rows() const { return rows_; }
    bool failed() const { return failed_; }

private:
    bool Fail(const std::string& what, const std::string& why) {
        Row row;
        row.figure = what;
        return Fail(row, why);
    }

    bool Fail(Row row, const std::string& why) {
        Progress("%s: %s", row.figure.c_str(), why.c_str());
        row.note = "NOT MEASURED: " + why.substr(0, 200);
        rows_.push_back(row);
        failed_ = true;
        return false;
    }

    const Options& options_;
    fs::path work_;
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

// ---------------------------------------------------------------------------
// The children.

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
    // Settings come from the base folder that the parent wrote.
    std::string settings = ReadText((fs::path(argv[3]) / "tolveav.ini").string());
    settings = settings.substr(settings.find('\n') + 1);
    if (!plugin.Configure(settings)) {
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

// child-scan LIBRARY BASE FILE RESULT: what a host does with a file: loads
// the plug-in, reads the file, scans it; writes the scan's own microseconds.
int ChildScan(char** argv) {
    std::string result = argv[5];
    Plugin plugin;
    if (!plugin.Load(argv[2], argv[3])) {
        WriteText(result, plugin.error());
        return 1;
    }
    std::string settings = ReadText((fs::path(argv[3]) / "tolveav.ini").string());
    settings = settings.substr(settings.find('\n') + 1);
    if (!plugin.Configure(settings)) {
        WriteText(result, plugin.error());
        return 1;
    }
    // The whole file in one read into memory of its size, as a host that
    // holds a message for scanning has it.
    std::error_code error;
    size_t size = static_cast<size_t>(fs::file_size(argv[4], error));
    std::unique_ptr<unsigned char[]> bytes(new (std::nothrow) unsigned char[size + 1]);
    FILE* file = std::fopen(argv[4], "rb");
    bool read = !error && bytes && file != nullptr && std::fread(bytes.get(), 1, size, file) == size;
    if (file != nullptr) std::fclose(file);
    if (!read) {
        WriteText(result, std::string("cannot read ") + argv[4]);
        return 1;
    }
    Clock::time_point start = Clock::now();
    if (!plugin.Scan(bytes.get(), size)) {
        WriteText(result, plugin.error());
        return 1;
    }
    WriteText(result, Number(Micros(start, Clock::now())) + "\n");
    return 0;
}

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
