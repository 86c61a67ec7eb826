// This process and the system on POSIX systems (Linux): /proc for the open
// descriptors, the memory and the processor, dlopen for shared libraries.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "sys/system.h"

namespace tolveav::sys {
namespace {

// A value of /proc/self/status in bytes, e.g. "VmHWM:  1234 kB".
uint64_t StatusValue(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    size_t keyLength = std::strlen(key);
    while (std::getline(status, line)) {
        if (line.compare(0, keyLength, key) == 0 && line.size() > keyLength && line[keyLength] == ':') {
            return std::strtoull(line.c_str() + keyLength + 1, nullptr, 10) * 1024u;
        }
    }
    return 0;
}

}  // namespace

bool RenameReplacing(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

bool CanAppendTo(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// /proc/version takes no write from anyone, root included.
UnwritableFile::UnwritableFile(const std::string&) : path_("/proc/version") {}

UnwritableFile::~UnwritableFile() = default;

const char kFullDevice[] = "/dev/full";
// glibc drops a buffer whose flush failed.
const bool kCloseReportsFailedWrites = false;
const char kTextLineEnd[] = "\n";

bool SharedLibrary::Open(const std::string& path, std::string& error) {
    Close();
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) error = dlerror();
    return handle_ != nullptr;
}

void SharedLibrary::Close() {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = nullptr;
}

void* SharedLibrary::Resolve(const char* name) const { return handle_ != nullptr ? dlsym(handle_, name) : nullptr; }

const bool kDecoratedExportNames = false;

// The entries of /proc/self/fd, less the one that the listing itself holds
// open.
int OpenHandleCount() {
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(listing);
    return count - 1;
}

// glibc's threads hold no descriptor.
void SettleThreadRuntime() {}

uint64_t ResidentBytes() { return StatusValue("VmRSS"); }
uint64_t PeakResidentBytes() { return StatusValue("VmHWM"); }

std::string MachineDescription() {
    std::string model = "unknown processor";
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.compare(0, 10, "model name") == 0) {
            size_t colon = line.find(':');
            if (colon != std::string::npos) model = line.substr(line.find_first_not_of(" \t", colon + 1));
            break;
        }
    }
    utsname names{};
    uname(&names);
    cpu_set_t usable;
    CPU_ZERO(&usable);
    int processors = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 0;
    char text[512];
    std::snprintf(text, sizeof text, "nproc %d, %s, %s %s", processors, model.c_str(), names.sysname,
                  names.release);
    return text;
}

}  // namespace tolveav::sys
