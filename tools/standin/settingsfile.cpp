/*
 * Reads the file a byte at a time, handing apply each LF-ended line; bytes past maxLine are
 * dropped.
 */
#include "settingsfile.h"

#include <cstdio>

namespace tolveav::standin {

bool ForEachSettingLine(const char* path, size_t maxLine, const std::function<bool(const std::string&)>& apply) {
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return true;
    std::string line;
    bool ok = true;
    int c;
    while (ok && (c = std::fgetc(file)) != EOF) {
        if (c == '\n') {
            ok = apply(line);
            line.clear();
        } else if (line.size() < maxLine) {
            line += static_cast<char>(c);
        }
    }
    std::fclose(file);
    // The text after the last LF is applied too, empty when the file ends with LF.
    return ok && apply(line);
}

}  // namespace tolveav::standin
