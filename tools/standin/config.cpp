#include "config.h"

namespace tolveav::standin {
namespace {

bool ParseNumber(const std::string& text, unsigned long max, unsigned long& out) {
    // Empty text, more than ten characters or any non-digit, a sign included, is rejected.
    if (text.empty() || text.size() > 10) return false;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    // out is written only on success, so on failure the caller's variable keeps its earlier value.
    if (value > max) return false;
    out = value;
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Resolves \n, \r, \t, \\ and \xHH, so that a test can ask for any reply
// bytes from a settings line. Other backslashes stay as they are.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A lone backslash at the very end is copied as it is.
        if (c != '\\' || i + 1 == text.size()) {
            out += c;
            continue;
        }
        char next = text[i + 1];
        if (next == 'n') {
            out += '\n';
            ++i;
        } else if (next == 'r') {
            out += '\r';
            ++i;
        } else if (next == 't') {
            out += '\t';
            ++i;
        } else if (next == '\\') {
            out += '\\';
            ++i;
        } else if (next == 'x' && i + 2 < text.size() && HexDigit(text[i + 2]) >= 0) {
            int value = HexDigit(text[i + 2]);
            i += 2;
            if (i + 1 < text.size() && HexDigit(text[i + 1]) >= 0) {
                value = value * 16 + HexDigit(text[i + 1]);
                ++i;
            }
            out += static_cast<char>(value);
        } else {
            // Any other escape keeps its backslash, and the following character is copied on the
            // next pass.
            out += c;
        }
    }
    return out;
}

bool ParseMode(const std::string& text, Mode& mode) {
    static const struct {
        const char* name;
        Mode mode;
    } kModes[] = {{"normal", Mode::Normal},     {"silent", Mode::Silent},
                  {"nonul", Mode::NoNul},       {"nulonly", Mode::NulOnly},
                  {"reset", Mode::Reset},       {"neverread", Mode::NeverRead},
                  {"early", Mode::Early},       {"byte-then-silence", Mode::ByteThenSilence},
                  {"endless", Mode::Endless},   {"close", Mode::Close}};
    for (const auto& entry : kModes) {
        if (text == entry.name) {
            mode = entry.mode;
            return true;
        }
    }
    return false;
}

bool Apply(Config& config, const std::string& key, const std::string& value, std::string& error) {
    unsigned long number = 0;
    bool ok = true;
    if (key == "port") {
        ok = ParseNumber(value, 65535, number);
        config.port = static_cast<uint16_t>(number);
    } else if (key == "bind") {
        // Only the two loopback spellings pass, the same two that Listen accepts.
        ok = value == "127.0.0.1" || value == "::1";
        config.bind = value;
    } else if (key == "portfile") {
        config.portFile = value;
    } else if (key == "delay") {
        // At most 3600000 ms, one hour.
        ok = ParseNumber(value, 3600000, number);
        config.delayMs = number;
    } else if (key == "encrypt") {
        ok = value == "0" || value == "1";
        config.encrypt = value == "1";
    } else if (key == "version") {
        config.version = value;
    } else if (key == "reply") {
        // fixedReply makes this text replace the detector's verdict; an empty value still sets it.
        config.fixedReply = true;
        config.reply = Unescape(value);
    } else if (key == "record") {
        config.record = value;
    } else if (key == "mode") {
        ok = ParseMode(value, config.mode);
    } else if (key == "log") {
        config.log = value;
    } else {
        error = "unknown setting " + key;
        return false;
    }
    if (!ok) error = "bad value for " + key + ": " + value;
    return ok;
}

}  // namespace

bool ApplyLine(Config& config, std::string line, std::string& error) {
    // A trailing CR is dropped, so files with CRLF line endings parse the same.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || line[0] == ';') return true;
    size_t equals = line.find('=');
    if (equals == std::string::npos) {
        error = "not key=value: " + line;
        return false;
    }
    // The split is at the first '=', so the value may itself contain '='; nothing is trimmed, so
    // "port = 1" names the unknown key "port ".
    return Apply(config, line.substr(0, equals), line.substr(equals + 1), error);
}

}  // namespace tolveav::standin
