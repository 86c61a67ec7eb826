// The plug-in as the bench holds it: loaded through the test host's library
// as the mail server loads it, set up afresh for each figure, scanning items
// that must come back clean.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "hostlib.h"

namespace tolveav::bench {

class Plugin {
public:
    bool Load(const std::string& library, const std::string& base);

    // Rewrites tolveav.ini in the base folder and initialises a fresh copy
    // of the plug-in with it, as a restarted mail server would: a second
    // initialisation of the same copy adds its servers behind the first
    // one's. No log: no logfile key and no tolveav.log in the base folder.
    bool Configure(const std::string& settings);

    // Configure() with the settings that tolveav.ini in the base folder holds
    // already: a child of the bench's own finds them there, written by the
    // bench.
    bool ConfigureAsWritten();

    // One ScanFile; true for a clean verdict.
    bool Scan(const unsigned char* data, size_t size);

    void Close();
    const std::string& error() const { return error_; }

private:
    host::HostLibrary library_;
    bool loaded_ = false;
    std::string path_;
    std::string base_;
    std::string error_;
};

// The settings of a plug-in that scans through the service at
// 127.0.0.1:port, with the service's supervision off.
std::string ServerSettings(uint16_t port, bool encrypt = false, bool detect = false);

}  // namespace tolveav::bench
