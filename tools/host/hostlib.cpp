/*
 * Loads the plug-in and fills HostLibrary's thirteen function pointers from a fixed name table,
 * taking the decorated or the upper-case export name by platform. Load first unloads any earlier
 * library, then opens the new one and resolves every name in table order. A name that does not
 * resolve writes error_ and unloads again.
 */
#include "hostlib.h"

namespace tolveav::host {

const HostLibrary::Name HostLibrary::kNames[13] = {
    {"INITIALIZESCANNER", "_InitializeScanner@20"},
    {"CLOSESCANNER", "_CloseScanner@0"},
    {"INITIALIZEINSTANCE", "_InitializeInstance@4"},
    {"CLOSEINSTANCE", "_CloseInstance@4"},
    {"ISFATALERROR", "_IsFatalError@4"},
    {"GETERRORTEXT", "_GetErrorText@12"},
    {"SCANFILE", "_ScanFile@24"},
    {"DOUPDATE", "_DoUpdate@16"},
    {"DOSIMPLEUPDATE", "_DoSimpleUpdate@8"},
    {"UNLOADSCANNER", "_UnloadScanner@0"},
    {"RELOADSCANNER", "_ReloadScanner@0"},
    {"PROCESSWINDOWSMESSAGE", "_ProcessWindowsMessage@12"},
    {"GETVERSIONDETAILS", "_GetVersionDetails@8"},
};

bool HostLibrary::Load(const std::string& path) {
    Unload();
    if (!library_.Open(path, error_)) return false;
    if (!ResolveAll()) {
        Unload();
        return false;
    }
    return true;
}

void HostLibrary::Unload() { library_.Close(); }

bool HostLibrary::ResolveAll() {
    // The order here must match kNames entry by entry, or one function's address would land in
    // another's pointer.
    void** slots[13] = {
        reinterpret_cast<void**>(&InitializeScanner), reinterpret_cast<void**>(&CloseScanner),
        reinterpret_cast<void**>(&InitializeInstance), reinterpret_cast<void**>(&CloseInstance),
        reinterpret_cast<void**>(&IsFatalError),      reinterpret_cast<void**>(&GetErrorText),
        reinterpret_cast<void**>(&ScanFile),          reinterpret_cast<void**>(&DoUpdate),
        reinterpret_cast<void**>(&DoSimpleUpdate),    reinterpret_cast<void**>(&UnloadScanner),
        reinterpret_cast<void**>(&ReloadScanner),     reinterpret_cast<void**>(&ProcessWindowsMessage),
        reinterpret_cast<void**>(&GetVersionDetails),
    };
    for (int i = 0; i < 13; ++i) {
        // For example, i = 6 looks up "_ScanFile@24" where decorated names apply, and "SCANFILE"
        // elsewhere.
        const char* name = sys::kDecoratedExportNames ? kNames[i].decorated : kNames[i].upper;
        *slots[i] = Resolve(name);
        // The first missing name ends the loop, and error_ names it.
        if (*slots[i] == nullptr) {
            error_ = std::string("missing export ") + name;
            return false;
        }
    }
    return true;
}

}  // namespace tolveav::host
