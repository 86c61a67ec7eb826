// Loading the native library with dlopen.
#include <dlfcn.h>

#include "hostlib.h"

namespace tolveav::host {

void* HostLibrary::OpenLibrary(const std::string& path) {
    // RTLD_NOW resolves every symbol at load time, so a missing one fails here; RTLD_LOCAL keeps
    // this library's symbols out of later loads.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) error_ = dlerror();
    return handle;
}

void HostLibrary::CloseLibrary() { dlclose(handle_); }

void* HostLibrary::Resolve(const char* name) const {
    // With no library loaded this gives nullptr without calling dlsym.
    return handle_ != nullptr ? dlsym(handle_, name) : nullptr;
}

}  // namespace tolveav::host
