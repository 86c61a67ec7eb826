#include "hostfixture.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>

#include "standin.h"

namespace tolveav::test {

std::string g_libraryPath;

const std::string& LibraryPath() { return g_libraryPath; }

void PluginTest::Reload() {
    ASSERT_FALSE(g_libraryPath.empty()) << "run with --library=PATH";
    if (plugin.CloseScanner != nullptr) plugin.CloseScanner();
    plugin.Unload();
    static std::atomic<int> copies{0};
    std::filesystem::path source(g_libraryPath);
    std::string copy = dir.file("plugin" + std::to_string(copies++) + source.extension().string());
    std::filesystem::copy_file(source, copy);
    ASSERT_TRUE(plugin.Load(copy)) << plugin.error();
}

void PluginTest::SetUp() {
    Reload();
    base = dir.file("base");
    std::filesystem::create_directory(base);
    memset(shortName, 'X', sizeof shortName);
    memset(displayName, 'X', sizeof displayName);
}

void PluginTest::TearDown() {
    if (plugin.CloseScanner != nullptr) plugin.CloseScanner();
    plugin.Unload();
}

int32_t PluginTest::Initialize(int32_t version) {
    return plugin.InitializeScanner(version, shortName, displayName, &outValue, base.c_str());
}

void PluginTest::EnableDefaultLog() { WriteFile(base + "/tolveav.log", ""); }

void PluginTest::WriteSettings(const std::string& body) {
    WriteFile(base + "/tolveav.ini", "[tolveav]\n" + body);
}

ScanRequest PluginTest::Request(const std::vector<unsigned char>& data, const std::string& name) {
    ScanRequest request{};
    memcpy(request.name, name.data(), std::min(name.size(), sizeof request.name - 1));
    request.size = static_cast<uint32_t>(data.size());
    request.data = data.data();
    return request;
}

PluginTest::Scanned PluginTest::Scan(const std::string& bytes, const std::string& name) {
    std::vector<unsigned char> data(bytes.begin(), bytes.end());
    ScanRequest request = Request(data, name);
    std::string details(kDetailsSize, 'D');
    ScanResult result{55, 66, &details[0]};
    Scanned scanned{};
    scanned.error = 77;
    scanned.result = plugin.ScanFile(0, &request, &result, &scanned.error, 0, 0);
    scanned.reserved = result.reserved;
    scanned.infected = result.infected;
    scanned.details = details;
    scanned.name = details.substr(0, details.find('\0'));
    size_t threatEnd = details.find('\0', kDetailsThreatOffset);
    scanned.threat = details.substr(kDetailsThreatOffset, threatEnd == std::string::npos ? std::string::npos
                                                                                        : threatEnd - kDetailsThreatOffset);
    scanned.dataUnchanged = std::string(data.begin(), data.end()) == bytes;
    return scanned;
}

std::vector<std::string> PluginTest::LogMessages() { return LogMessagesIn(base + "/tolveav.log"); }

}  // namespace tolveav::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--library=", 0) == 0) tolveav::test::g_libraryPath = arg.substr(10);
        if (arg.rfind("--standin-dir=", 0) == 0) tolveav::test::SetStandinDir(arg.substr(14));
    }
    return RUN_ALL_TESTS();
}
