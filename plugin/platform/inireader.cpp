#include "inireader.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace tolveav::platform {
namespace {

// Longest line kept; the rest of a longer line is read and dropped, so that
// memory stays bounded whatever the file holds.
constexpr size_t kMaxLine = 64 * 1024;
// GetPrivateProfileIntA reads the value into a buffer of 30 characters.
constexpr uint32_t kIntBufferSize = 30;

bool IsBlank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x1a; }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Names compare as C strings: a NUL byte in the file ends the name.
bool NamesEqual(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && a[i] != '\0'; ++i) {
        if (b[i] == '\0' || LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return b[i] == '\0';
}

std::string Trim(const std::string& text, size_t begin, size_t end) {
    while (begin < end && IsBlank(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && IsBlank(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

struct FileCloser {
    void operator()(FILE* file) const { fclose(file); }
};

// Reads the next line into line (cut at kMaxLine); false at the end of the file.
bool ReadLine(FILE* file, std::string& line) {
    line.clear();
    int c;
    while ((c = getc(file)) != EOF && (c == '\n' || c == '\r')) {
    }
    if (c == EOF) return false;
    do {
        if (line.size() < kMaxLine) line.push_back(static_cast<char>(c));
    } while ((c = getc(file)) != EOF && c != '\n' && c != '\r');
    return true;
}

}  // namespace

std::optional<std::string> FindIniValue(const char* path, const char* section, const char* key) {
    std::unique_ptr<FILE, FileCloser> file(fopen(path, "rb"));
    if (!file) return std::nullopt;

    static const char kUtf8Bom[] = "\xEF\xBB\xBF";
    char bom[3];
    if (fread(bom, 1, 3, file.get()) != 3 || memcmp(bom, kUtf8Bom, 3) != 0) rewind(file.get());

    bool inSection = false;
    std::string raw;
    while (ReadLine(file.get(), raw)) {
        std::string line = Trim(raw, 0, raw.size());
        if (line.empty()) continue;
        if (line[0] == '[') {
            size_t close = line.rfind(']');
            if (close != std::string::npos) {
                // Only the first section of the name counts.
                if (inSection) return std::nullopt;
                inSection = NamesEqual(line.substr(1, close - 1), section);
                continue;
            }
        }
        if (!inSection) continue;
        size_t equals = line.find('=');
        std::string name = Trim(line, 0, equals == std::string::npos ? line.size() : equals);
        if (!NamesEqual(name, key)) continue;
        if (equals == std::string::npos) return std::nullopt;
        std::string value = Trim(line, equals + 1, line.size());
        // The Win32 reader works on C strings: a NUL byte ends the value.
        value.resize(strnlen(value.c_str(), value.size()));
        return value;
    }
    return std::nullopt;
}

uint32_t CopyIniValue(const std::string& value, char* buffer, uint32_t size) {
    if (size == 0) return 0;
    const char* text = value.c_str();
    size_t length = value.size();
    bool quoted = false;
    if (length >= 2 && (text[0] == '"' || text[0] == '\'') && text[length - 1] == text[0]) {
        quoted = true;
        ++text;
        --length;
    }
    size_t copied = length < size - 1 ? length : size - 1;
    memcpy(buffer, text, copied);
    buffer[copied] = '\0';
    // As in the Win32 reader, the closing quote is dropped from the copy
    // whenever the buffer's size reaches the unquoted text's length.
    if (quoted && size >= length && copied > 0) buffer[--copied] = '\0';
    return static_cast<uint32_t>(copied);
}

int32_t ReadIniInt(const char* path, const char* section, const char* key, int32_t fallback) {
    std::optional<std::string> value = FindIniValue(path, section, key);
    if (!value) return fallback;
    char text[kIntBufferSize];
    if (CopyIniValue(*value, text, sizeof text) == 0) return fallback;
    const char* p = text;
    while (*p != '\0' && static_cast<unsigned char>(*p) <= ' ') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Like the Win32 reader, a "0x", "0o" or "0b" prefix (lower case) picks
    // base 16, 8 or 2.
    uint32_t base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'o' || p[1] == 'b')) {
        base = p[1] == 'x' ? 16 : p[1] == 'o' ? 8 : 2;
        p += 2;
    }
    uint32_t total = 0;
    for (;; ++p) {
        uint32_t digit;
        if (*p >= '0' && *p <= '9') digit = static_cast<uint32_t>(*p - '0');
        else if (*p >= 'a' && *p <= 'z') digit = static_cast<uint32_t>(*p - 'a' + 10);
        else if (*p >= 'A' && *p <= 'Z') digit = static_cast<uint32_t>(*p - 'A' + 10);
        else break;
        if (digit >= base) break;
        total = total * base + digit;
    }
    return static_cast<int32_t>(negative ? 0u - total : total);
}

}  // namespace tolveav::platform
