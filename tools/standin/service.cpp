// tolveav.exe: a stand-in for the AV service, for tests and the demo. It
// speaks clamd's "zINSTREAM" and "zVERSION", finds two test signatures, and can
// misbehave on purpose so that the plug-in's error paths can be exercised.
// Settings come from tolveav.cfg in the working folder, then from key=value
// arguments; see Apply() for the keys.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol.h"
#include "settingsfile.h"
#include "sys/sockets.h"
#include "sys/system.h"

namespace {

namespace protocol = tolveav::protocol;
namespace sys = tolveav::sys;

enum class Mode { Normal, Silent, NoNul, NulOnly, Reset, NeverRead, Early, ByteThenSilence, Endless, Close };

struct Config {
    uint16_t port = 3313;
    std::string bind = "127.0.0.1";
    std::string portFile;
    unsigned long delayMs = 0;
    bool encrypt = false;
    std::string version = "TOLVEAV 0.9.1/27131/Sat Dec 12 08:00:00 2026";
    bool fixedReply = false;
    std::string reply;
    std::string record;
    Mode mode = Mode::Normal;
    std::string log;
};

// clamd refuses chunks above its stream limit the same way.
constexpr uint32_t kMaxChunk = 25u * 1024 * 1024;
constexpr char kSizeLimitReply[] = "INSTREAM size limit exceeded. ERROR";
constexpr char kUnknownReply[] = "UNKNOWN COMMAND";
constexpr size_t kMaxCommand = 1024;
constexpr size_t kBufferSize = 64 * 1024;

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

bool ParseNumber(const std::string& text, unsigned long max, unsigned long& out) {
    if (text.empty() || text.size() > 10) return false;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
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
        ok = value == "127.0.0.1" || value == "::1";
        config.bind = value;
    } else if (key == "portfile") {
        config.portFile = value;
    } else if (key == "delay") {
        ok = ParseNumber(value, 3600000, number);
        config.delayMs = number;
    } else if (key == "encrypt") {
        ok = value == "0" || value == "1";
        config.encrypt = value == "1";
    } else if (key == "version") {
        config.version = value;
    } else if (key == "reply") {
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

bool ApplyLine(Config& config, std::string line, std::string& error) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || line[0] == ';') return true;
    size_t equals = line.find('=');
    if (equals == std::string::npos) {
        error = "not key=value: " + line;
        return false;
    }
    return Apply(config, line.substr(0, equals), line.substr(equals + 1), error);
}

std::string EicarString() {
    // In two pieces, so that neither this source nor the program holds the
    // whole test string for a virus scanner on the developer's machine to find.
    std::string text = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
    text += "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    return text;
}

// Finds the test signatures anywhere in a stream fed piece by piece; keeps
// only the bytes a match could still need across the next boundary.
class Detector {
public:
    Detector() {
        signatures_.push_back({EicarString(), "Eicar-Test-Signature"});
        signatures_.push_back({"TOLVEAV-TEST-SIGNATURE", "Tolveav.Test.Signature"});
        for (const auto& signature : signatures_) keep_ = std::max(keep_, signature.text.size() - 1);
    }

    void Feed(const unsigned char* data, size_t size) {
        if (found_ != nullptr) return;
        window_.insert(window_.end(), data, data + size);
        size_t best = window_.size();
        for (const auto& signature : signatures_) {
            auto at = std::search(window_.begin(), window_.end(), signature.text.begin(),
                                  signature.text.end());
            size_t offset = static_cast<size_t>(at - window_.begin());
            if (at != window_.end() && offset < best) {
                best = offset;
                found_ = signature.name;
            }
        }
        if (window_.size() > keep_) window_.erase(window_.begin(), window_.end() - static_cast<std::ptrdiff_t>(keep_));
    }

    std::string Verdict() const {
        if (found_ == nullptr) return protocol::kReplyClean;
        return std::string(protocol::kReplyPrefix) + found_ + protocol::kReplyFoundSuffix;
    }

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

// Buffered reading from a connection that copies every byte it hands out to
// the record file, until recording stops.
class Reader {
public:
    Reader(const sys::Socket& socket, File record)
        : socket_(socket), buffer_(new unsigned char[kBufferSize]), record_(std::move(record)) {}

    // Up to max bytes, waiting for some when none are buffered; 0 when the
    // connection ended or broke.
    size_t Take(size_t max, const unsigned char*& data) {
        if (pos_ == end_) {
            long got = sys::Receive(socket_, buffer_.get(), kBufferSize);
            if (got <= 0) return 0;
            pos_ = 0;
            end_ = static_cast<size_t>(got);
        }
        size_t count = std::min(max, end_ - pos_);
        data = buffer_.get() + pos_;
        pos_ += count;
        total_ += count;
        if (record_) std::fwrite(data, 1, count, record_.get());
        return count;
    }

    bool ReadExact(unsigned char* out, size_t size) {
        while (size > 0) {
            const unsigned char* data = nullptr;
            size_t count = Take(size, data);
            if (count == 0) return false;
            std::memcpy(out, data, count);
            out += count;
            size -= count;
        }
        return true;
    }

    // Closes the record file, so that a test sees all of it.
    void StopRecording() { record_.reset(); }
    unsigned long long total() const { return total_; }

private:
    const sys::Socket& socket_;
    std::unique_ptr<unsigned char[]> buffer_;
    size_t pos_ = 0;
    size_t end_ = 0;
    unsigned long long total_ = 0;
    File record_;
};

std::string Printable(const std::string& text, size_t max) {
    std::string out;
    for (size_t i = 0; i < text.size() && i < max; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    if (text.size() > max) out += "...";
    return out;
}

std::mutex g_logMutex;

class Connection {
public:
    Connection(const Config& config, sys::Socket socket)
        : config_(config), socket_(std::move(socket)) {}

    void Run() {
        Serve();
        if (!config_.log.empty()) {
            std::lock_guard<std::mutex> lock(g_logMutex);
            File file(std::fopen(config_.log.c_str(), "ab"));
            if (file) {
                std::fprintf(file.get(), "command=%s bytes=%llu outcome=%s\n",
                             Printable(command_, 64).c_str(), reader_ ? reader_->total() : 0ULL,
                             Printable(outcome_, 200).c_str());
            }
        }
    }

private:
    enum class Stream { Complete, TooLarge, Broken, WasReset };

    void Serve() {
        if (config_.mode == Mode::Close) {
            outcome_ = "closed at once";
            return;
        }
        if (config_.mode == Mode::NeverRead) {
            outcome_ = "never read";
            sys::WaitPeerClosedWithoutReading(socket_);
            return;
        }
        File record;
        if (!config_.record.empty()) record.reset(std::fopen(config_.record.c_str(), "wb"));
        reader_.reset(new Reader(socket_, std::move(record)));

        bool terminated = false;
        if (!ReadCommand(terminated)) {
            outcome_ = "ended before the command";
            return;
        }
        std::string reply;
        if (terminated && command_ == protocol::kInstream) {
            if (config_.mode == Mode::Early) {
                std::string early = config_.fixedReply ? config_.reply : protocol::kReplyClean;
                sys::SendAll(socket_, early.c_str(), early.size() + 1);
            }
            Detector detector;
            switch (ReadStream(detector)) {
                case Stream::Broken:
                    outcome_ = "ended inside the stream";
                    return;
                case Stream::WasReset:
                    outcome_ = "reset";
                    return;
                case Stream::TooLarge:
                    reply = kSizeLimitReply;
                    break;
                case Stream::Complete:
                    reply = config_.fixedReply ? config_.reply : detector.Verdict();
                    break;
            }
        } else if (config_.mode == Mode::Reset) {
            reader_->StopRecording();
            sys::CloseWithReset(socket_);
            outcome_ = "reset";
            return;
        } else if (terminated && command_ == protocol::kVersion) {
            reply = config_.version;
        } else {
            reply = kUnknownReply;
        }
        reader_->StopRecording();
        outcome_ = reply;
        Answer(reply);
    }

    // The command up to its NUL; false when the connection ended first.
    // A command without a NUL in its first bytes counts as unknown.
    bool ReadCommand(bool& terminated) {
        while (command_.size() < kMaxCommand) {
            unsigned char c;
            if (!reader_->ReadExact(&c, 1)) return false;
            if (c == 0) {
                terminated = true;
                return true;
            }
            command_ += static_cast<char>(c);
        }
        return true;
    }

    Stream ReadStream(Detector& detector) {
        for (bool first = true;; first = false) {
            unsigned char prefix[4];
            if (!reader_->ReadExact(prefix, 4)) return Stream::Broken;
            uint32_t length = (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) |
                              (uint32_t{prefix[2]} << 8) | uint32_t{prefix[3]};
            if (length > kMaxChunk) return Stream::TooLarge;
            while (length > 0) {
                const unsigned char* data = nullptr;
                size_t count = reader_->Take(length, data);
                if (count == 0) return Stream::Broken;
                length -= static_cast<uint32_t>(count);
                if (config_.encrypt) {
                    unsigned char plain[4096];
                    for (size_t done = 0; done < count;) {
                        size_t part = std::min(count - done, sizeof plain);
                        for (size_t i = 0; i < part; ++i)
                            plain[i] = static_cast<unsigned char>(data[done + i] + protocol::kTransformValue);
                        detector.Feed(plain, part);
                        done += part;
                    }
                } else {
                    detector.Feed(data, count);
                }
            }
            if (first && config_.mode == Mode::Reset) {
                reader_->StopRecording();
                sys::CloseWithReset(socket_);
                return Stream::WasReset;
            }
            // The zero length that ends the stream has been read and recorded.
            if (prefix[0] == 0 && prefix[1] == 0 && prefix[2] == 0 && prefix[3] == 0) return Stream::Complete;
        }
    }

    void Answer(const std::string& reply) {
        switch (config_.mode) {
            case Mode::Normal:
                sys::SendAll(socket_, reply.c_str(), reply.size() + 1);
                break;
            case Mode::NoNul:
                sys::SendAll(socket_, reply.data(), reply.size());
                break;
            case Mode::NulOnly:
                sys::SendAll(socket_, "", 1);
                break;
            case Mode::Early:
                // The reply went out before the stream; only a command other
                // than zINSTREAM still gets its answer here.
                if (command_ != protocol::kInstream) sys::SendAll(socket_, reply.c_str(), reply.size() + 1);
                break;
            case Mode::Silent:
                DrainUntilClosed();
                return;
            case Mode::ByteThenSilence:
                sys::SendAll(socket_, reply.empty() ? "x" : reply.data(), 1);
                DrainUntilClosed();
                return;
            case Mode::Endless: {
                std::string text;
                for (char c : reply)
                    if (c != 0) text += c;
                if (text.empty()) text = "x";
                while (text.size() < 4096) text += text;
                while (sys::SendAll(socket_, text.data(), text.size())) {
                }
                return;
            }
            default:
                break;
        }
        EndGracefully();
    }

    void DrainUntilClosed() {
        unsigned char buffer[4096];
        while (sys::Receive(socket_, buffer, sizeof buffer) > 0) {
        }
    }

    // Closing with unread bytes queued would reset the connection and could
    // cost the client the reply, so the rest is read for a short while first.
    void EndGracefully() {
        sys::ShutdownSend(socket_);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        unsigned char buffer[4096];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            if (sys::Receive(socket_, buffer, sizeof buffer, static_cast<int>(left.count())) <= 0) return;
        }
    }

    const Config& config_;
    sys::Socket socket_;
    std::unique_ptr<Reader> reader_;
    std::string command_;
    std::string outcome_;
};

void Serve(const Config& config, sys::Socket socket) {
    // A failure on one connection (memory, say) must not end the service.
    try {
        Connection(config, std::move(socket)).Run();
    } catch (...) {
    }
}

bool WritePortFile(const std::string& path, uint16_t port) {
    std::string temporary = path + ".tmp";
    {
        File file(std::fopen(temporary.c_str(), "wb"));
        if (!file) return false;
        if (std::fprintf(file.get(), "%u\n", static_cast<unsigned>(port)) < 0) return false;
        if (std::fclose(file.release()) != 0) return false;
    }
    return sys::RenameReplacing(temporary, path);
}

}  // namespace

int main(int argc, char** argv) {
    static Config config;  // Shared with the connection threads for the process's life.
    std::string error;
    auto apply = [&error](const std::string& line) { return ApplyLine(config, line, error); };
    if (!tolveav::standin::ForEachSettingLine("tolveav.cfg", 64 * 1024, apply)) {
        std::fprintf(stderr, "tolveav: tolveav.cfg: %s\n", error.c_str());
        return 2;
    }
    for (int i = 1; i < argc; ++i) {
        if (!ApplyLine(config, argv[i], error)) {
            std::fprintf(stderr, "tolveav: %s\n", error.c_str());
            return 2;
        }
    }
    if (!sys::StartSockets(error)) {
        std::fprintf(stderr, "tolveav: %s\n", error.c_str());
        return 1;
    }
    if (config.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(config.delayMs));

    uint16_t port = 0;
    sys::Socket listener = sys::Listen(config.bind, config.port, port, error);
    if (!listener.valid()) {
        std::fprintf(stderr, "tolveav: %s\n", error.c_str());
        return 1;
    }
    if (!config.portFile.empty() && !WritePortFile(config.portFile, port)) {
        std::fprintf(stderr, "tolveav: cannot write the port file %s\n", config.portFile.c_str());
        return 1;
    }
    for (;;) {
        sys::Socket connection = sys::Accept(listener);
        if (!connection.valid()) {
            // Out of descriptors, for instance; try again shortly.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        try {
            std::thread(Serve, std::cref(config), std::move(connection)).detach();
        } catch (...) {
            // No thread: the connection closes when its socket goes.
        }
    }
}
