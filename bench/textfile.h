// The bench's small text files: the plug-in's settings, the results that
// its children write, the stand-in's port file.
#pragma once

#include <string>

namespace tolveav::bench {

// Writes the whole file anew; false when it could not.
bool WriteText(const std::string& path, const std::string& text);
// The file's text, or an empty text when it cannot be read.
std::string ReadText(const std::string& path);

}  // namespace tolveav::bench
