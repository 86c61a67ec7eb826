// Loading tolveav.dll with LoadLibrary, as the mail server does.
#include <windows.h>

#include "hostlib.h"

namespace tolveav::host {

void* HostLibrary::OpenLibrary(const std::string& path) {
    HMODULE module = LoadLibraryA(path.c_str());
    // GetLastError is read in the same statement, before another call can replace the code; the
    // path goes into the text with it.
    if (module == nullptr) error_ = "LoadLibrary " + path + " failed, error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(module);
}

void HostLibrary::CloseLibrary() { FreeLibrary(reinterpret_cast<HMODULE>(handle_)); }

void* HostLibrary::Resolve(const char* name) const {
    if (handle_ == nullptr) return nullptr;
    // GetProcAddress returns a function pointer type, so it is cast to void* to match the POSIX
    // result.
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
}

}  // namespace tolveav::host
