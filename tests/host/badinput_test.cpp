// Bad settings and bad host input through the loaded plug-in, one table:
// each row gets the behaviour that the README describes (values cut,
// defaults, no log, nothing written) and never a crash or an overrun. Each
// row loads its own copy of the plug-in, so that the rows, some of which wait
// out the retry cycle for seconds, run side by side.
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hostfixture.h"
#include "standin.h"
#include "sys/processes.h"
#include "sys/system.h"

namespace tolveav::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int32_t kNotCalled = INT32_MAX;
constexpr size_t kGuardSize = 64;

// What a row sets up and where its effects show.
struct Context {
    std::string folder;        // the row's own scratch folder
    uint16_t port = 0;         // a running service
    std::string base;          // the base folder handed to the plug-in
    std::string log;           // the row's log file, or "": not looked at
    std::string absent;        // a path that must not exist afterwards, or ""
    std::unique_ptr<sys::Child> lateService;
    std::unique_ptr<sys::UnwritableFile> unwritable;
    std::string setupError;  // why the row could not be set up, or ""

    // A settings file whose first keys are `first`; the rest point the
    // plug-in at the running service and the row's log, with the process
    // supervision off.
    std::string Ini(const std::string& first = "") const {
        return "[tolveav]\n" + first + "servers=127.0.0.1:" + std::to_string(port) +
               "\ndetectserver=0\nautostart=0\nautorestart=0\nlogfile=" + log + "\n";
    }
    void WriteIni(const std::string& content) const { WriteFile(base + "/tolveav.ini", content); }
    // A service that begins to listen only after delayMs.
    uint16_t StartLateService(uint32_t delayMs) {
        StandinService probe;
        if (!probe.Start()) {
            setupError = probe.error();
            return 0;
        }
        uint16_t freePort = probe.port();
        probe.Stop();
        lateService = std::make_unique<sys::Child>();
        if (!lateService->Start(StandinServicePath(),
                                {"port=" + std::to_string(freePort), "delay=" + std::to_string(delayMs)})) {
            setupError = lateService->error();
        }
        return freePort;
    }
};

enum class Item {
    kNone,            // no scan
    kSmall,           // "x" named item.eml
    kNameWithoutNul,  // a find whose 256-byte name field holds no NUL
};

struct Row {
    const char* what;
    std::function<void(Context&)> setup;
    int32_t version;
    int32_t init;
    Item item;
    int32_t scan;            // ScanFile's result
    int32_t error;           // 77: untouched
    double minSeconds;       // the scan takes at least this long
    std::string logged;      // the start of a message in ctx.log; "": the log holds nothing
    int32_t close;           // CloseScanner's result
    int32_t bufferSize;      // for GetErrorText and GetVersionDetails, or kNotCalled
};

// One copy of the plug-in with a process-wide state of its own.
class Instance {
public:
    explicit Instance(const std::string& folder) {
        std::string copy = folder + "/plugin" + fs::path(LibraryPath()).extension().string();
        fs::copy_file(LibraryPath(), copy);
        loaded_ = plugin.Load(copy);
    }
    bool loaded() const { return loaded_; }
    host::HostLibrary plugin;

private:
    bool loaded_ = false;
};

// A failure of a row, found on the row's thread.
template <typename T>
void ExpectEq(ThreadFailures& failures, const Row& row, const char* what, const T& got, const T& want) {
    if (got == want) return;
    std::ostringstream text;
    text << row.what << ": " << what << " is " << got << ", not " << want;
    failures.Add(text.str());
}

// Bytes with every value, NUL, CR and LF included, as a damaged file holds
// them. The first byte is no byte-order mark.
std::string Garbage(size_t size) {
    std::string bytes = PseudoRandomBytes(size, 2024);
    bytes[0] = '\x01';
    return bytes;
}

void RunRow(const Row& row, Context& ctx, ThreadFailures& failures) {
    // A row whose service is missing would wait for it as long as its waits say.
    if (!ctx.setupError.empty()) {
        failures.Add(std::string(row.what) + ": " + ctx.setupError);
        return;
    }
    Instance instance(ctx.folder);
    if (!instance.loaded()) {
        failures.Add(std::string(row.what) + ": " + instance.plugin.error());
        return;
    }
    host::HostLibrary& plugin = instance.plugin;
    char shortName[kShortNameSize];
    char displayName[kDisplayNameSize];
    int32_t outValue = -1;
    ExpectEq(failures, row, "InitializeScanner", plugin.InitializeScanner(row.version, shortName, displayName,
                                                                         &outValue, ctx.base.c_str()),
                      row.init);

    if (row.item != Item::kNone) {
        std::string bytes = row.item == Item::kSmall ? "x" : std::string("y") + kTestSignature;
        ScanRequest request{};
        if (row.item == Item::kSmall) strcpy(request.name, "item.eml");
        else memset(request.name, 'n', sizeof request.name);
        request.size = static_cast<uint32_t>(bytes.size());
        request.data = reinterpret_cast<const unsigned char*>(bytes.data());
        std::string details(kDetailsSize + kGuardSize, 'D');
        ScanResult result{55, 66, &details[0]};
        int32_t error = 77;
        Clock::time_point start = Clock::now();
        int32_t scanned = plugin.ScanFile(0, &request, &result, &error, 0, 0);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        ExpectEq(failures, row, "ScanFile", scanned, row.scan);
        ExpectEq(failures, row, "the error code", error, row.error);
        if (seconds < row.minSeconds) failures.Add(std::string(row.what) + ": the scan ended too soon");
        if (row.item == Item::kNameWithoutNul) {
            ExpectEq(failures, row, "the item's name in the details", std::string(details.c_str()),
                              std::string(255, 'n'));
        }
        ExpectEq(failures, row, "the bytes after the details buffer", details.substr(kDetailsSize),
                          std::string(kGuardSize, 'D'));
    }

    if (row.bufferSize != kNotCalled) {
        std::string buffer(kGuardSize, 'X');
        plugin.GetErrorText(1001, &buffer[0], row.bufferSize);
        ExpectEq(failures, row, "the error text's buffer", buffer, std::string(kGuardSize, 'X'));
        plugin.GetVersionDetails(&buffer[0], row.bufferSize);
        ExpectEq(failures, row, "the version text's buffer", buffer, std::string(kGuardSize, 'X'));
    }

    ExpectEq(failures, row, "CloseScanner", plugin.CloseScanner(), row.close);
    if (!ctx.log.empty()) {
        std::vector<std::string> messages = LogMessagesIn(ctx.log);
        if (row.logged.empty()) {
            ExpectEq(failures, row, "the log's line count", messages.size(), size_t{0});
        } else {
            bool found = false;
            for (const std::string& message : messages) found = found || message.rfind(row.logged, 0) == 0;
            if (!found) failures.Add(std::string(row.what) + ": the log holds no \"" + row.logged + "\"");
        }
    }
    if (!ctx.absent.empty() && Exists(ctx.absent)) {
        failures.Add(std::string(row.what) + ": " + ctx.absent + " exists");
    }
}

class BadInput : public PluginTest {};

TEST_F(BadInput, SettingsAndHostInputGetTheirDefinedBehaviour) {
    StandinService service;
    ASSERT_TRUE(service.Start()) << service.error();
    const std::string port = std::to_string(service.port());
    // The cycle's shortest settings, for rows that never connect: about 4 s
    // of passes, then error 1001.
    const std::string giveUpSoon = "connectwait=0\nstartwait=0\n";

    // A value whose first 999 characters end exactly with a reachable
    // endpoint: one more character would spoil its port. The long first host
    // is refused without a lookup.
    std::string longServers = std::string(999 - 11 - port.size(), 'h') + " 127.0.0.1:" + port;
    longServers += std::string(1200 - longServers.size(), '9');

    // Where the C runtime reports the failed writes at the close (msvcrt),
    // the close fails; glibc drops the buffer whose flush failed, so there
    // the close succeeds. Windows itself has no such device (Wine reaches
    // Linux's): there the log cannot open, and the close has nothing to
    // report.
    const std::string fullDevice = sys::kFullDevice;
    const int32_t fullDeviceClose = sys::kCloseReportsFailedWrites && sys::CanAppendTo(fullDevice) ? -1 : 0;

    const Row rows[] = {
        {"servers of 1,200 characters",
         [&](Context& c) { c.WriteIni(c.Ini("servers=" + longServers + "\n")); }, 1, 0, Item::kSmall,
         1, 77, 0, "Scan file - item.eml got response stream: OK", 0, kNotCalled},
        // Quoted, as blanks around a value are dropped.
        {"servers of 999 spaces",
         [&](Context& c) { c.WriteIni(c.Ini("servers=\"" + std::string(999, ' ') + "\"\n" + giveUpSoon)); }, 1, 0,
         Item::kSmall, 0, 1001, 0, "Couldn't connect to tolveav process - resolve \"\": no host name given", 0,
         kNotCalled},
        {"a port above 65535",
         [&](Context& c) { c.WriteIni(c.Ini("servers=127.0.0.1:70000\n" + giveUpSoon)); }, 1, 0, Item::kSmall, 0,
         1001, 0, "Couldn't connect to tolveav process - connect 127.0.0.1:4464: ", 0, kNotCalled},
        {"a negative port",
         [&](Context& c) { c.WriteIni(c.Ini("servers=127.0.0.1:-1\n" + giveUpSoon)); }, 1, 0, Item::kSmall, 0,
         1001, 0, "Couldn't connect to tolveav process - connect 127.0.0.1:65535: ", 0, kNotCalled},
        // Waits count as unsigned seconds: negative and huge ones keep the
        // passes going until the service comes, rather than ending them.
        {"negative waits",
         [&](Context& c) {
             c.log.clear();
             uint16_t late = c.StartLateService(3000);
             c.WriteIni("[tolveav]\nservers=127.0.0.1:" + std::to_string(late) +
                        "\nconnectwait=-1\nstartwait=-1\ndetectserver=0\nautostart=0\nautorestart=0\n");
         },
         1, 0, Item::kSmall, 1, 77, 1.0, "", 0, kNotCalled},
        {"huge waits",
         [&](Context& c) {
             c.log.clear();
             uint16_t late = c.StartLateService(3000);
             c.WriteIni("[tolveav]\nservers=127.0.0.1:" + std::to_string(late) +
                        "\nconnectwait=99999999999\nstartwait=2147483647\ndetectserver=0\nautostart=0\n"
                        "autorestart=0\n");
         },
         1, 0, Item::kSmall, 1, 77, 1.0, "", 0, kNotCalled},
        {"binary garbage around the section",
         [&](Context& c) { c.WriteIni(Garbage(3000) + "\n" + c.Ini() + Garbage(3000) + "\n"); }, 1, 0,
         Item::kSmall, 1, 77, 0, "Scan file - item.eml got response stream: OK", 0, kNotCalled},
        // Every user, an administrator too, may read a file that permissions
        // close, so a folder in the file's place stands for an unreadable
        // file: it exists, so tolve.ini is not consulted, and it yields no
        // key, so the defaults hold (the default log opens).
        {"an unreadable settings file",
         [&](Context& c) {
             fs::create_directory(c.base + "/tolveav.ini");
             c.absent = c.log;
             WriteFile(c.base + "/tolve.ini", c.Ini());
             c.log = c.base + "/tolveav.log";
             WriteFile(c.log, "");
         },
         2, 1, Item::kNone, 0, 0, 0, "API version mismatch 2 != 1", 0, kNotCalled},
        {"no settings file",
         [&](Context& c) {
             c.log = c.base + "/tolveav.log";
             WriteFile(c.log, "");
         },
         2, 1, Item::kNone, 0, 0, 0, "API version mismatch 2 != 1", 0, kNotCalled},
        // Only the first 259 characters of the base folder count; the
        // settings path, cut to 259 as well, is then those characters, here
        // a file that holds the settings.
        {"a base folder of 300 characters",
         [&](Context& c) {
             std::string cut = c.folder + "/" + std::string(259 - c.folder.size() - 1, 's');
             WriteFile(cut, c.Ini());
             c.base = cut + "/" + std::string(300 - cut.size() - 1, 'b');
         },
         1, 0, Item::kSmall, 1, 77, 0, "Scan file - item.eml got response stream: OK", 0, kNotCalled},
        {"a log path that is a folder",
         [&](Context& c) {
             fs::create_directory(c.log);
             c.WriteIni(c.Ini());
             c.log.clear();
         },
         1, 0, Item::kSmall, 1, 77, 0, "", 0, kNotCalled},
        // No process may append to it, not even an administrator's.
        {"an unwritable log",
         [&](Context& c) {
             c.unwritable = std::make_unique<sys::UnwritableFile>(c.log);
             bool ownFile = c.unwritable->path() == c.log;
             c.log = c.unwritable->path();
             c.WriteIni(c.Ini());
             // A file of the system's that stands in holds lines of its own.
             if (!ownFile) c.log.clear();
         },
         1, 0, Item::kSmall, 1, 77, 0, "", 0, kNotCalled},
        {"a log on a full device",
         [&](Context& c) {
             c.log = fullDevice;
             c.WriteIni(c.Ini());
             c.log.clear();
         },
         1, 0, Item::kSmall, 1, 77, 0, "", fullDeviceClose, kNotCalled},
        {"an item name without its NUL", [&](Context& c) { c.WriteIni(c.Ini()); }, 1, 0, Item::kNameWithoutNul,
         1, 77, 0, "Scan file - " + std::string(100, 'n') + " - 23", 0, kNotCalled},
        // Sizes 0, 1 and small negative ones are in exports_test and
        // version_test; the most negative size is no huge one either.
        {"host buffers of the most negative size", [&](Context& c) { c.WriteIni(c.Ini()); }, 1, 0, Item::kNone, 0,
         0, 0, "", 0, INT32_MIN},
    };

    ThreadFailures failures;
    std::vector<std::unique_ptr<Context>> contexts;
    std::vector<std::thread> threads;
    int index = 0;
    for (const Row& row : rows) {
        auto ctx = std::make_unique<Context>();
        ctx->folder = dir.file("row" + std::to_string(index++));
        fs::create_directories(ctx->folder);
        ctx->port = service.port();
        ctx->base = ctx->folder + "/base";
        fs::create_directories(ctx->base);
        ctx->log = ctx->folder + "/row.log";
        row.setup(*ctx);
        threads.emplace_back(RunRow, std::cref(row), std::ref(*ctx), std::ref(failures));
        contexts.push_back(std::move(ctx));
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& failure : failures.list()) ADD_FAILURE() << failure;
}

}  // namespace
}  // namespace tolveav::test
