// POSIX: the entries of /proc/self/fd, less the one that the listing itself
// holds open; the zombies among the processes in /proc.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "handlecount.h"

namespace tolveav::test {

int OpenHandleCount() {
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr) return -1;
    int count = 0;
    while (const struct dirent* entry = readdir(listing)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(listing);
    return count - 1;
}

int UncollectedChildCount() {
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return -1;
    int count = 0;
    while (const struct dirent* entry = readdir(processes)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        FILE* stat = std::fopen(("/proc/" + std::string(entry->d_name) + "/stat").c_str(), "r");
        if (stat == nullptr) continue;
        char line[512] = "";
        bool read = std::fgets(line, sizeof line, stat) != nullptr;
        std::fclose(stat);
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        const char* end = read ? std::strrchr(line, ')') : nullptr;
        char state = 0;
        long parent = 0;
        if (end != nullptr && std::sscanf(end + 1, " %c %ld", &state, &parent) == 2 && state == 'Z' &&
            parent == static_cast<long>(getpid())) {
            ++count;
        }
    }
    closedir(processes);
    return count;
}

}  // namespace tolveav::test
