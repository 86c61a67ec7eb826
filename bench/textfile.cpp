/*
 * Reads and writes whole files in binary mode, so line endings pass unchanged.
 */
#include "textfile.h"

#include <fstream>
#include <sstream>

namespace tolveav::bench {

bool WriteText(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    return static_cast<bool>(file.flush());
}

std::string ReadText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    // An unopened file inserts nothing, leaving the text empty.
    text << file.rdbuf();
    return text.str();
}

}  // namespace tolveav::bench
