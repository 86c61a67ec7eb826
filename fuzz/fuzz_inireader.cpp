// The settings file of any content through the profile reader: every key of
// the settings as initialisation reads them, and one looked-up value copied
// into a buffer of a fuzzed size. The input is the file; its last bytes also
// choose the key and the size.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzzcheck.h"
#include "platform/inireader.h"
#include "settings.h"

namespace {

using namespace tolveav;
using tolveav::fuzz::Check;

bool IsBlank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x1a; }

// A base folder of this process's own, holding the settings file; removed
// when the run ends.
struct ScratchFolder {
    ScratchFolder()
        : path((std::filesystem::temp_directory_path() / ("tolveav-fuzz-ini-" + std::to_string(getpid()))).string()) {
        std::filesystem::create_directories(path);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

const std::string& BaseFolder() {
    static const ScratchFolder folder;
    return folder.path;
}

void WriteSettingsFile(const std::string& path, const std::string& content) {
    FILE* file = std::fopen(path.c_str(), "wb");
    Check(file != nullptr, "cannot write the settings file", path);
    std::fwrite(content.data(), 1, content.size(), file);
    std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const kSections[] = {"tolveav", "TolveAV", "other", ""};
    static const char* const kKeys[] = {"servers", "SERVERS", "logfile", "startwait", "key", ";x", ""};
    FuzzedDataProvider input(data, size);
    const char* section = input.PickValueInArray(kSections);
    const char* key = input.PickValueInArray(kKeys);
    auto bufferSize = input.ConsumeIntegralInRange<uint32_t>(0, 1100);
    std::string content = input.ConsumeRemainingBytesAsString();

    const std::string path = BaseFolder() + "/tolveav.ini";
    WriteSettingsFile(path, content);

    // Initialisation's reads, and the server list built from them.
    ScannerSettings settings;
    char logfile[kPathSize];
    LoadScannerSettings(BaseFolder().c_str(), settings, logfile);
    std::string servers(settings.servers);
    Check(servers.size() < kMessageSize && std::string(logfile).size() < kPathSize, "a value overran its buffer");
    ServerList list;
    BuildServerList(settings.servers, list);
    size_t spaces = 0;
    for (char c : servers) spaces += c == ' ';
    Check(list.size() == spaces + 1, "server entries", servers);

    // One lookup: the raw value holds no NUL and starts with no blank. (It may
    // end with one: as in Windows' reader, blanks are dropped from the line
    // before a NUL byte cuts the value.)
    std::optional<std::string> value = platform::FindIniValue(path.c_str(), section, key);
    if (value) {
        Check(value->find('\0') == std::string::npos, "NUL byte in a value");
        Check(value->empty() || !IsBlank(static_cast<unsigned char>(value->front())), "blank before a value",
              *value);
    }

    // Its copy into a buffer of exactly bufferSize bytes: a prefix of the
    // value (after an opening quote), terminated, within the buffer.
    std::string text = value ? *value : std::string("fallback");
    tolveav::fuzz::ExactBuffer buffer(bufferSize, '#');
    uint32_t copied = platform::CopyIniValue(text, buffer.data(), bufferSize);
    if (bufferSize == 0) {
        Check(copied == 0, "a copy into no buffer");
    } else {
        Check(copied < bufferSize && buffer.data()[copied] == '\0', "copy not terminated within the buffer");
        bool quoted = text.size() >= 2 && (text[0] == '"' || text[0] == '\'') && text.back() == text[0];
        std::string unquoted = quoted ? text.substr(1) : text;
        Check(std::string(buffer.data(), copied) == unquoted.substr(0, copied), "copy is no prefix of the value",
              text);
        Check(copied + 2 >= bufferSize || buffer.UntouchedFrom(copied + 2, '#'), "copy wrote past its text");
    }

    // The number reading works on the same value; only its bounds matter here.
    int32_t number = platform::ReadIniInt(path.c_str(), section, key, 77);
    if (!value || value->empty()) Check(number == 77, "a missing value gave no fallback");
    return 0;
}
