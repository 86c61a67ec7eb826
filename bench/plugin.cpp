/*
 * Holds one loaded copy of the plug-in through the host library. Load remembers the library path
 * and base folder, so Configure can unload, reload, write tolveav.ini and call InitializeScanner
 * on a fresh copy. Scan sends one in-memory item through ScanFile. Any failure leaves its message
 * in error_.
 */
#include "plugin.h"

#include <cstdio>
#include <filesystem>

#include "textfile.h"

namespace tolveav::bench {

namespace fs = std::filesystem;

bool Plugin::Load(const std::string& library, const std::string& base) {
    path_ = library;
    base_ = base;
    loaded_ = library_.Load(library);
    if (!loaded_) error_ = "cannot load " + library + ": " + library_.error();
    return loaded_;
}

bool Plugin::Configure(const std::string& settings) {
    // Unloading first gives a fresh copy, so the new settings do not add their servers behind the
    // old ones.
    library_.Unload();
    loaded_ = false;
    if (!Load(path_, base_)) return false;
    // The file must be written before InitializeScanner, which is given base_ and reads its
    // settings from there.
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

bool Plugin::ConfigureAsWritten() {
    std::string settings = ReadText((fs::path(base_) / "tolveav.ini").string());
    // Drops the first line, the section header that Configure writes back. Without a newline, npos
    // + 1 wraps to 0 and the whole text is kept.
    return Configure(settings.substr(settings.find('\n') + 1));
}

bool Plugin::Scan(const unsigned char* data, size_t size) {
    ScanRequest request{};
    std::snprintf(request.name, sizeof request.name, "bench.eml");
    // The size is cut to 32 bits.
    request.size = static_cast<uint32_t>(size);
    request.data = data;
    char details[kDetailsSize] = {};
    ScanResult result{0, 0, details};
    int32_t errorCode = 0;
    int32_t done = library_.ScanFile(0, &request, &result, &errorCode, 0, 0);
    // A clean verdict needs done == 1 and infected == 0. Otherwise the threat's name is read from
    // details at kDetailsThreatOffset.
    if (done != 1 || result.infected != 0) {
        error_ = done != 1 ? "ScanFile failed with error " + std::to_string(errorCode)
                           : std::string("ScanFile found ") + (details + kDetailsThreatOffset);
        return false;
    }
    return true;
}

void Plugin::Close() {
    // Calls CloseScanner only when the last Load succeeded.
    if (loaded_) library_.CloseScanner();
}

std::string ServerSettings(uint16_t port, bool encrypt, bool detect) {
    return "servers=127.0.0.1:" + std::to_string(port) + "\nencrypt=" + (encrypt ? "1" : "0") +
           "\ndetectserver=" + (detect ? "1" : "0") + "\nautostart=0\nautorestart=0\n";
}

}  // namespace tolveav::bench
