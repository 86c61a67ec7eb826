// The settings files of the stand-ins (tolveav.cfg, tolveavu.cfg in the
// working folder): one key=value line each, with LF or CR LF line ends.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace tolveav::standin {

// Hands each line of the file at path to apply, in order, cut to maxLine
// characters; stops at the first line that apply refuses and gives false.
// A missing file is no error: its settings are all optional.
bool ForEachSettingLine(const char* path, size_t maxLine, const std::function<bool(const std::string&)>& apply);

}  // namespace tolveav::standin
