// Helpers shared by the tests of both builds: scratch folders and files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "sys/system.h"

namespace tolveav::test {

// Line end that the log's text-mode stream writes on this platform.
inline const char* const kLineEnd = sys::kTextLineEnd;

// A fresh folder under the system's temporary folder, removed with its
// content when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The folder, or a file in it, as text in this platform's form.
    std::string str() const { return path_.string(); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

void WriteFile(const std::string& path, const std::string& content);
// The file's bytes, or an empty text when it cannot be read.
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

// The messages of a log file without their time stamps, one per line; a line
// without a stamp (the rest of a message that held a line feed) is marked
// "(no time stamp) ".
std::vector<std::string> LogMessagesIn(const std::string& path);

// Repeatable bytes of every value, from a linear congruential sequence.
std::string PseudoRandomBytes(size_t size, uint32_t seed);

// What went wrong on worker threads, collected for the test's own thread.
class ThreadFailures {
public:
    void Add(const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex_);
        list_.push_back(what);
    }
    std::vector<std::string> list() {
        std::lock_guard<std::mutex> lock(mutex_);
        return list_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> list_;
};

}  // namespace tolveav::test
