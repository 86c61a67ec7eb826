/*
 * Gives tests scratch folders that delete themselves, whole-file reads and writes, log files read
 * back as bare messages, and a repeatable byte source. Each TempDir gets a new name from a random
 * number and a counter kept for the whole process.
 */
#include "testsupport.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <stdexcept>

namespace tolveav::test {

TempDir::TempDir() {
    // The counter differs for each TempDir even if random_device repeats a value; create_directory
    // returning false means the name exists, so up to 100 names are tried.
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = base / ("tolveav-test-" + std::to_string(random()) + "-" +
                                 std::to_string(counter++));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Errors are ignored so the destructor never throws, and a folder that cannot be removed stays
    // behind.
    std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    // The stream is checked once after writing, so a failed open and a failed write both throw.
    if (!file) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened reads as empty, the same as an empty file.
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

std::vector<std::string> LogMessagesIn(const std::string& path) {
    // The stamp is a four-digit year, a one- or two-digit month and day, and a time with a one- or
    // two-digit hour, followed by ": ".
    static const std::regex stamp(R"(^\d{4}/\d{1,2}/\d{1,2} \d{1,2}:\d{2}:\d{2}: )");
    std::string text = ReadFile(path);
    std::vector<std::string> messages;
    size_t start = 0;
    // A last line without a line feed is still taken, and a final line feed adds no empty message,
    // because start then equals the size.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::smatch match;
        if (std::regex_search(line, match, stamp)) line = match.suffix();
        else line = "(no time stamp) " + line;
        messages.push_back(line);
        start = end + 1;
    }
    return messages;
}

std::string PseudoRandomBytes(size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t x = seed;
    for (char& c : bytes) {
        // A linear congruential step modulo 2^32; each byte is taken from bits 16 to 23 of the
        // state, so seed 0 gives x = 12345 and a first byte of 0.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return bytes;
}

}  // namespace tolveav::test
