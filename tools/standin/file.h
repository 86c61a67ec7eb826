// A C file that closes itself when it goes, for the stand-ins' records,
// logs, port files and markers.
#pragma once

#include <cstdio>
#include <memory>

namespace tolveav::standin {

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

}  // namespace tolveav::standin
