// Helpers shared by the fuzz targets: host buffers of an exact size, whose
// neighbouring bytes are AddressSanitizer's redzones, and a check that stops
// the run with a message when a property does not hold.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace tolveav::fuzz {

// Ends the run as a finding: libFuzzer keeps the input that caused it.
[[noreturn]] inline void Fail(const char* what, const std::string& detail = "") {
    std::fprintf(stderr, "fuzz check failed: %s %s\n", what, detail.c_str());
    std::abort();
}

inline void Check(bool holds, const char* what, const std::string& detail = "") {
    if (!holds) Fail(what, detail);
}

// A heap buffer of exactly `size` bytes filled with `fill`: a read or write
// one byte outside it is an AddressSanitizer report.
class ExactBuffer {
public:
    ExactBuffer(size_t size, char fill) : size_(size), bytes_(new char[size]) {
        memset(bytes_.get(), fill, size);
    }
    char* data() { return bytes_.get(); }
    size_t size() const { return size_; }
    // True when bytes [from, size) all still hold `fill`.
    bool UntouchedFrom(size_t from, char fill) const {
        for (size_t i = from; i < size_; ++i) {
            if (bytes_[i] != fill) return false;
        }
        return true;
    }

private:
    size_t size_;
    std::unique_ptr<char[]> bytes_;
};

// The text of a C string held in a std::string: up to its first NUL.
inline std::string CText(const std::string& text) { return std::string(text.c_str()); }

}  // namespace tolveav::fuzz
