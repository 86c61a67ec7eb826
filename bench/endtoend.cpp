// The plug-in against the reference client, both through a real clamd, and
// the bench's child that scans a file as a host process would.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "items.h"
#include "measure.h"
#include "sys/processes.h"
#include "sys/sockets.h"
#include "textfile.h"

namespace tolveav::bench {

namespace fs = std::filesystem;

// The same file through clamd, as the plug-in's time against the
// reference client's: ScanFile timed inside the bench (the item in
// memory, as the mail server holds it) against clamdscan --stream timed
// as a child process from start to exit. For information, the plug-in
// also as a whole process of the bench's own (start, load the library,
// read the file into memory, scan), timed like clamdscan.
bool Bench::EndToEnd() {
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

    inside.Measured(Median(inProcessTimes) / 1000, Median(clientTimes) / 1000);
    inside.met = inside.ratio <= 1.05;
    inside.note = "ScanFile inside the bench; clamdscan a child process, start to exit";
    rows_.push_back(inside);
    row.Measured(Median(hostTimes) / 1000, inside.reference);
    row.note = "a host process: start, load, read the file, ScanFile (" + Number(Median(insideTimes) / 1000) +
               " ms of it)";
    rows_.push_back(row);
    return true;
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
    if (!plugin.ConfigureAsWritten()) {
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

}  // namespace tolveav::bench
