#include "hostfixture.h"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <regex>

namespace tolveav::test {

std::string g_libraryPath;

const std::string& LibraryPath() { return g_libraryPath; }

void PluginTest::SetUp() {
    ASSERT_FALSE(g_libraryPath.empty()) << "run with --library=PATH";
    static std::atomic<int> copies{0};
    std::filesystem::path source(g_libraryPath);
    std::string copy = dir.file("plugin" + std::to_string(copies++) + source.extension().string());
    std::filesystem::copy_file(source, copy);
    ASSERT_TRUE(plugin.Load(copy)) << plugin.error();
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

std::vector<std::string> PluginTest::LogMessages() {
    static const std::regex stamp(R"(^\d{4}/\d{1,2}/\d{1,2} \d{1,2}:\d{2}:\d{2}: )");
    std::string text = ReadFile(base + "/tolveav.log");
    std::vector<std::string> messages;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::smatch match;
        if (std::regex_search(line, match, stamp)) line = match.suffix();
        else line = "(no time stamp) " + line;
        messages.push_back(line);
        start = end + 1;
    }
    return messages;
}

}  // namespace tolveav::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg.rfind("--library=", 0) == 0) tolveav::test::g_libraryPath = arg.substr(10);
    }
    return RUN_ALL_TESTS();
}
