// Loads the plug-in the way the mail server does and resolves its functions:
// by the decorated names on Windows, by the upper-case names elsewhere.
#pragma once

#include <string>

#include "exports.h"
#include "sys/system.h"

namespace tolveav::host {

class HostLibrary {
public:
    HostLibrary() = default;
    HostLibrary(const HostLibrary&) = delete;
    HostLibrary& operator=(const HostLibrary&) = delete;

    // Loads the library and resolves all thirteen functions; false, with a
    // reason in error(), when the load or any name fails.
    bool Load(const std::string& path);
    void Unload();
    const std::string& error() const { return error_; }

    // Any exported name, or nullptr.
    void* Resolve(const char* name) const { return library_.Resolve(name); }

    decltype(&::InitializeScanner) InitializeScanner = nullptr;
    decltype(&::CloseScanner) CloseScanner = nullptr;
    decltype(&::InitializeInstance) InitializeInstance = nullptr;
    decltype(&::CloseInstance) CloseInstance = nullptr;
    decltype(&::IsFatalError) IsFatalError = nullptr;
    decltype(&::GetErrorText) GetErrorText = nullptr;
    decltype(&::ScanFile) ScanFile = nullptr;
    decltype(&::DoUpdate) DoUpdate = nullptr;
    decltype(&::DoSimpleUpdate) DoSimpleUpdate = nullptr;
    decltype(&::UnloadScanner) UnloadScanner = nullptr;
    decltype(&::ReloadScanner) ReloadScanner = nullptr;
    decltype(&::ProcessWindowsMessage) ProcessWindowsMessage = nullptr;
    decltype(&::GetVersionDetails) GetVersionDetails = nullptr;

    // Both names of each function; a host looks them up by the decorated
    // ones where sys::kDecoratedExportNames holds, by the upper-case ones
    // elsewhere.
    struct Name {
        const char* upper;      // e.g. SCANFILE
        const char* decorated;  // e.g. _ScanFile@24
    };
    static const Name kNames[13];

private:
    bool ResolveAll();

    sys::SharedLibrary library_;
    std::string error_;
};

}  // namespace tolveav::host
