// The stand-in service's signatures: the standard EICAR test string and the
// project's harmless marker.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tolveav::standin {

// Finds the test signatures anywhere in a stream fed piece by piece; keeps
// only the bytes a match could still need across the next boundary.
class Detector {
public:
    Detector();

    void Feed(const unsigned char* data, size_t size);

    // The reply for the stream fed so far: clean, or the first find.
    std::string Verdict() const;

private:
    struct Signature {
        std::string text;
        const char* name;
    };
    std::vector<Signature> signatures_;
    size_t keep_ = 0;
    std::vector<unsigned char> window_;
    const char* found_ = nullptr;
};

}  // namespace tolveav::standin
