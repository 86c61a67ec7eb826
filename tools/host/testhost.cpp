// A small stand-in for the mail server: loads the plug-in, fills the host
// records and drives the exports from its command line.
//
//   testhost LIBRARY BASEDIR COMMAND...
//
//   init [VERSION]     InitializeScanner (interface version 1 by default)
//   scan FILE          ScanFile with the file's bytes
//   version [SIZE]     GetVersionDetails into a buffer of SIZE bytes (1024)
//   update             DoSimpleUpdate
//   errortext CODE [SIZE]
//   fatal CODE         IsFatalError
//   close              CloseScanner
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hostlib.h"

namespace {

using tolveav::ScanRequest;
using tolveav::ScanResult;
using tolveav::host::HostLibrary;

int Usage() {
    fprintf(stderr,
            "usage: testhost LIBRARY BASEDIR COMMAND...\n"
            "commands: init [VERSION] | scan FILE | version [SIZE] | update |\n"
            "          errortext CODE [SIZE] | fatal CODE | close\n");
    // Exit status 2 marks a usage error, apart from 1 for a failed load or a failed scan.
    return 2;
}

// Prints text with control characters shown as escapes, on one line.
void PrintEscaped(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        // A newline shows as \n and any other byte below 0x20 as \xHH, so a reply stays on one
        // line; bytes from 0x7F up pass through unchanged.
        if (*p == '\n') fputs("\\n", stdout);
        else if (static_cast<unsigned char>(*p) < 0x20) printf("\\x%02x", static_cast<unsigned char>(*p));
        else putchar(*p);
    }
}

bool Scan(HostLibrary& library, const char* path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        printf("scan %s: cannot read the file\n", path);
        return false;
    }
    // The extra parentheses around the first iterator keep this from parsing as a function
    // declaration; the whole file is read into memory.
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
    ScanRequest request{};
    // snprintf cuts a long path to fit name and always leaves it NUL-terminated.
    snprintf(request.name, sizeof request.name, "%s", path);
    request.size = static_cast<uint32_t>(bytes.size());
    request.data = bytes.data();
    char details[tolveav::kDetailsSize] = {};
    // The details buffer starts zeroed, so a library that writes nothing still leaves an empty,
    // terminated threat text.
    ScanResult result{0, 0, details};
    int32_t error = 0;
    // Zero from ScanFile means the scan failed, and error then holds the code given to
    // GetErrorText and IsFatalError.
    int32_t done = library.ScanFile(0, &request, &result, &error, 0, 0);
    printf("scan %s: ", path);
    if (done == 0) {
        char text[256];
        library.GetErrorText(static_cast<uint32_t>(error), text, sizeof text);
        printf("failed, error %d%s: %s\n", error, library.IsFatalError(error) ? " (fatal)" : "", text);
    } else if (result.infected) {
        printf("infected: ");
        // The threat name starts at kDetailsThreatOffset inside details, not at its first byte.
        PrintEscaped(details + tolveav::kDetailsThreatOffset);
        printf("\n");
    } else {
        printf("clean\n");
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // A library, a base directory and at least one command are required.
    if (argc < 4) return Usage();
    HostLibrary library;
    if (!library.Load(argv[1])) {
        fprintf(stderr, "testhost: %s\n", library.error().c_str());
        return 1;
    }
    const char* baseDirectory = argv[2];
    int status = 0;
    for (int i = 3; i < argc; ++i) {
        std::string command = argv[i];
        // next consumes the following argument by advancing i, or yields fallback when none is
        // left.
        auto next = [&](const char* fallback) { return i + 1 < argc ? argv[++i] : fallback; };
        if (command == "init") {
            // The next argument counts as a version only if it starts with a digit, or a minus and
            // then a digit: "init -1 close" passes -1, while "init close" passes 1 and leaves
            // close as the next command.
            int32_t version = (i + 1 < argc && isdigit(static_cast<unsigned char>(argv[i + 1][argv[i + 1][0] == '-'])))
                                  ? atoi(next("1"))
                                  : 1;
            char shortName[tolveav::kShortNameSize] = {};
            char displayName[tolveav::kDisplayNameSize] = {};
            // Starts at -1, so the output shows whether the library wrote the value.
            int32_t outValue = -1;
            int32_t result = library.InitializeScanner(version, shortName, displayName, &outValue, baseDirectory);
            printf("init: result %d, short name \"%s\", display name \"%s\", out-value %d\n", result,
                   shortName, displayName, outValue);
        } else if (command == "scan") {
            if (i + 1 >= argc) return Usage();
            if (!Scan(library, next(""))) status = 1;
        } else if (command == "version") {
            // Only a leading digit makes the argument a size, so "-5" is not taken as a size and
            // is read as the next command.
            int size = (i + 1 < argc && isdigit(static_cast<unsigned char>(argv[i + 1][0]))) ? atoi(next("1024")) : 1024;
            // The byte beyond size stays NUL, so the text is still terminated if the library fills
            // all size bytes without a terminator.
            std::vector<char> buffer(static_cast<size_t>(size) + 1, '\0');
            library.GetVersionDetails(buffer.data(), size);
            printf("version: ");
            PrintEscaped(buffer.data());
            printf("\n");
        } else if (command == "update") {
            char title[tolveav::kUpdateTitleSize] = {};
            char message[tolveav::kUpdateMessageSize] = {};
            int32_t result = library.DoSimpleUpdate(title, message);
            if (result == 1) printf("update: done\n");
            else printf("update: failed: %s: %s\n", title, message);
        } else if (command == "errortext") {
            if (i + 1 >= argc) return Usage();
            // strtoul reads decimal, and text that is not a number gives code 0.
            auto code = static_cast<uint32_t>(strtoul(next("0"), nullptr, 10));
            int size = (i + 1 < argc && isdigit(static_cast<unsigned char>(argv[i + 1][0]))) ? atoi(next("256")) : 256;
            std::vector<char> buffer(static_cast<size_t>(size) + 1, '\0');
            library.GetErrorText(code, buffer.data(), size);
            printf("errortext %lu: %s\n", static_cast<unsigned long>(code), buffer.data());
        } else if (command == "fatal") {
            if (i + 1 >= argc) return Usage();
            auto code = static_cast<uint32_t>(strtoul(next("0"), nullptr, 10));
            printf("fatal %lu: %d\n", static_cast<unsigned long>(code), library.IsFatalError(code));
        } else if (command == "close") {
            printf("close: result %d\n", library.CloseScanner());
        } else {
            return Usage();
        }
        // Flushing after each command gets its line out even if a later command ends the process.
        fflush(stdout);
    }
    // 1 when any scan could not read its file, otherwise 0.
    return status;
}
